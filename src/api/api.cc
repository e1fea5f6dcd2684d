// The JSON API: the access-token check, the analytics hook, and one route
// table that maps exact paths to their handlers.
#include <array>

#include "analytics/texts.h"
#include "api/delete_request.h"
#include "api/http_api.h"
#include "api/texts.h"
#include "base/heap.h"
#include "base/strings.h"
#include "base/url.h"
#include "http/texts.h"
#include "http/writer.h"

namespace lumra::api {
namespace {

// The longest command the API's command endpoint takes, in bytes.
constexpr size_t kMaxAPICommandBytes = 65'536;

enum Methods : unsigned { kGet = 1, kPost = 2, kPut = 4, kAny = kGet | kPost | kPut };

unsigned MethodBit(const std::string& method) {
  if (method == "GET") return kGet;
  if (method == "POST") return kPost;
  if (method == "PUT") return kPut;
  return 0;
}

// The acknowledgement of a stop or a deletion: {"ok":true}.
void WriteAcknowledgement(net::Conn& conn) {
  nlohmann::json doc = nlohmann::json::object();
  doc[std::string(kAcknowledgementKey)] = true;
  http::writeJSON(conn, doc);
}

}  // namespace

void HttpApi::handleAPI(net::Conn& conn, const http::HttpRequest& req) {
  if (req.path.size() >= 10 && req.path.starts_with("/api/auth/")) {
    return handleAuthAPI(conn, req);
  }
  if (access_.requiresAccessToken(conn.is_private(), req)) return conn.Write(http::kEmpty401);
  analytics_.trackAnalyticsUserAgent(
      analytics::normalizeAnalyticsUserAgent(req.Header("user-agent")), analytics::kSourceAPI);

  using Handler = void (*)(HttpApi&, net::Conn&, const http::HttpRequest&);
  struct Route {
    std::string_view path;
    unsigned methods;
    Handler handler;
  };
  static const std::array<Route, 13> kRoutes = {{
      {"/api/logs", kGet,
       [](HttpApi& s, net::Conn& c, const http::HttpRequest&) { s.writeLogs(c); }},
      {"/api/token", kGet,
       [](HttpApi& s, net::Conn& c, const http::HttpRequest&) { s.WriteTokenDocument(c); }},
      {"/api/token/regenerate", kPost,
       [](HttpApi& s, net::Conn& c, const http::HttpRequest&) {
         if (!s.access_.regenerateAccessToken().ok()) return c.Write(http::kEmpty400);
         s.WriteTokenDocument(c);
       }},
      {"/api/config", kGet | kPost,
       [](HttpApi& s, net::Conn& c, const http::HttpRequest& r) {
         if (r.method == "POST" && !s.settings_.updateConfig(r.body).ok())
           return c.Write(http::kEmpty400);
         http::writeJSON(c, s.settings_.apiConfig());
       }},
      {"/api/status", kAny,
       [](HttpApi& s, net::Conn& c, const http::HttpRequest& r) {
         http::writeJSON(c, s.sources_.status(r.Header("host")));
       }},
      {"/api/command", kGet,
       [](HttpApi& s, net::Conn& c, const http::HttpRequest& r) { s.handleCommandAPI(c, r); }},
      {"/api/scheduled", kGet,
       [](HttpApi& s, net::Conn& c, const http::HttpRequest& r) {
         http::WriteJSONBody(
             c, s.sources_.scheduled(library::ClientConn{c.is_private()}, r.Header("host")));
       }},
      {"/api/recordings", kGet,
       [](HttpApi& s, net::Conn& c, const http::HttpRequest& r) {
         size_t reply_bytes = 0;
         {
           const std::string body = s.catalogue_.ListRecordingsTextForAPI(
               library::ClientConn{c.is_private()}, r.Header("host"));
           http::WriteJSONBody(c, body);
           reply_bytes = body.size();
         }
         TrimHeapAfterReply(reply_bytes);
       }},
      {"/api/record/stop", kPost,
       [](HttpApi& s, net::Conn& c, const http::HttpRequest&) {
         s.sources_.stop_recording();
         WriteAcknowledgement(c);
       }},
      {"/api/recordings/delete", kPost,
       [](HttpApi& s, net::Conn& c, const http::HttpRequest& r) {
         s.handleDeleteRecordingAPI(c, r);
       }},
      // The body is not read.
      {"/api/recordings/delete-all", kPost,
       [](HttpApi& s, net::Conn& c, const http::HttpRequest&) {
         if (!s.catalogue_.deleteAllRecordings()) return c.Write(http::kEmpty500);
         WriteAcknowledgement(c);
       }},
      // User playlists are not kept by this server: both paths answer as a
      // path without a route, whatever the method.
      {"/api/playlists", kAny,
       [](HttpApi&, net::Conn& c, const http::HttpRequest&) { c.Write(http::kEmpty404); }},
      {"/api/playlists/delete", kAny,
       [](HttpApi&, net::Conn& c, const http::HttpRequest&) { c.Write(http::kEmpty404); }},
  }};
  for (const Route& route : kRoutes) {
    if (route.path != req.path) continue;
    if ((route.methods & MethodBit(req.method)) == 0) return conn.Write(http::kEmpty405);
    return route.handler(*this, conn, req);
  }
  conn.Write(http::kEmpty404);
}

// One line command carried over HTTP: the first "cmd" query parameter,
// trimmed, runs through the line protocol's executor and its reply is the
// plain-text body. The line protocol's token word is not looked for here:
// the request passed the HTTP access-token check instead.
void HttpApi::handleCommandAPI(net::Conn& conn, const http::HttpRequest& req) {
  const std::optional<Url> target = ParseRequestTarget(req.target);
  if (!target) return conn.Write(http::kEmpty400);
  std::string cmd;
  if (target->has_query) http::QueryValue(target->raw_query, "cmd", &cmd);
  const std::string_view command = TrimSpace(cmd);
  if (command.empty() || command.size() > kMaxAPICommandBytes) {
    return conn.Write(http::kEmpty400);
  }
  const std::string reply =
      sources_.command(library::ClientConn{conn.is_private()}, command, req.Header("user-agent"));
  http::writeHTTPText(conn, reply);
}

// The deletion of one recording named by the body: the empty 400 response
// when the body names none, the empty 404 response when the deletion fails
// (a reference outside the recordings directory, a file that cannot be
// removed); a recording that is already gone counts as deleted.
void HttpApi::handleDeleteRecordingAPI(net::Conn& conn, const http::HttpRequest& req) {
  const std::string name = DeleteRequestName(req.body);
  if (name.empty()) return conn.Write(http::kEmpty400);
  if (!catalogue_.deleteRecording(name).ok()) return conn.Write(http::kEmpty404);
  WriteAcknowledgement(conn);
}

void HttpApi::WriteTokenDocument(net::Conn& conn) {
  nlohmann::json doc = nlohmann::json::object();
  doc["locked"] = access_.locked();
  doc["token"] = access_.accessTokenValue();
  http::writeJSON(conn, doc);
}

}  // namespace lumra::api
