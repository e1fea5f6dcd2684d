// The account endpoints under "/api/auth/": the login status, the setup
// (and later change) of the account, login and logout. Every method that
// reaches the API is treated alike. The access-token check comes first, as
// for the rest of the API; nothing here is reported to analytics.
#include <nlohmann/json.hpp>

#include "api/http_api.h"
#include "auth/account.h"
#include "base/strings.h"
#include "http/texts.h"
#include "http/writer.h"

namespace lumra::api {
namespace {

// The header that carries a session token, and the members of the answers.
constexpr std::string_view kSessionHeader = "x-lumra-ui";
constexpr std::string_view kKeyEnabled = "enabled";
constexpr std::string_view kKeyToken = "token";
constexpr std::string_view kKeyOk = "ok";

void WriteMember(net::Conn& conn, std::string_view key, nlohmann::json value) {
  nlohmann::json doc = nlohmann::json::object();
  doc[std::string(key)] = std::move(value);
  http::writeJSON(conn, doc);
}

std::string SessionToken(const http::HttpRequest& req) {
  return std::string(TrimSpace(req.Header(std::string(kSessionHeader))));
}

}  // namespace

void HttpApi::handleAuthAPI(net::Conn& conn, const http::HttpRequest& req) {
  if (access_.requiresAccessToken(conn.is_private(), req)) return conn.Write(http::kEmpty401);
  const std::string& path = req.path;

  if (path == "/api/auth/status") return WriteMember(conn, kKeyEnabled, auth_.authEnabled());

  if (path == "/api/auth/login") {
    if (!auth_.authEnabled()) return conn.Write(http::kEmpty400);
    // A locked-out address learns nothing, not even whether its body is
    // well formed.
    if (auth_.LoginLockedOut(conn.client_ip())) return conn.Write(http::kEmpty401);
    Result<auth::authPayload> payload = auth::parseAuthPayload(req.body);
    if (!payload) return conn.Write(http::kEmpty400);
    Result<std::string> token = auth_.login(conn.client_ip(), payload->Username, payload->Password);
    if (!token) {
      const bool refused = token.error().code() == StatusCode::kPermissionDenied;
      return conn.Write(refused ? http::kEmpty401 : http::kEmpty500);
    }
    return WriteMember(conn, kKeyToken, *token);
  }

  if (path == "/api/auth/setup") {
    // Before the first setup no session is asked for.
    std::string session;
    if (auth_.authEnabled()) {
      session = SessionToken(req);
      if (!auth_.validAuthToken(session)) return conn.Write(http::kEmpty401);
    }
    Result<auth::authPayload> payload = auth::parseAuthPayload(req.body);
    if (!payload) return conn.Write(http::kEmpty400);
    if (!auth_.setAuth(payload->Username, payload->Password, session).ok()) {
      return conn.Write(http::kEmpty400);
    }
    return WriteMember(conn, kKeyOk, true);
  }

  if (path == "/api/auth/logout") {
    auth_.revokeAuthToken(SessionToken(req));
    return WriteMember(conn, kKeyOk, true);
  }

  conn.Write(http::kEmpty404);
}

}  // namespace lumra::api
