// The JSON API: the access-token check, the analytics hook, and one route
// table that maps exact paths to their handlers.
#include <array>

#include "api/http_api.h"
#include "base/heap.h"
#include "http/texts.h"
#include "http/writer.h"

namespace lumra::api {
namespace {

enum Methods : unsigned { kGet = 1, kPost = 2, kPut = 4, kAny = kGet | kPost | kPut };

unsigned MethodBit(const std::string& method) {
  if (method == "GET") return kGet;
  if (method == "POST") return kPost;
  if (method == "PUT") return kPut;
  return 0;
}

}  // namespace

void HttpApi::handleAPI(net::Conn& conn, const http::HttpRequest& req) {
  if (req.path.size() >= 10 && req.path.starts_with("/api/auth/")) {
    return handleAuthAPI(conn, req);
  }
  if (access_.requiresAccessToken(conn.is_private(), req)) return conn.Write(http::kEmpty401);
  analytics_.trackAnalyticsUserAgent(req.Header("user-agent"), "api");

  using Handler = void (*)(HttpApi&, net::Conn&, const http::HttpRequest&);
  struct Route {
    std::string_view path;
    unsigned methods;
    Handler handler;
  };
  static const std::array<Route, 8> kRoutes = {{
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
         http::writeJSON(c, s.status_(r.Header("host")));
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

void HttpApi::WriteTokenDocument(net::Conn& conn) {
  nlohmann::json doc = nlohmann::json::object();
  doc["locked"] = access_.locked();
  doc["token"] = access_.accessTokenValue();
  http::writeJSON(conn, doc);
}

// Accounts are not part of this build yet: after the same access-token check
// as the rest of the API, every "/api/auth/" path is a path without a route.
void HttpApi::handleAuthAPI(net::Conn& conn, const http::HttpRequest& req) {
  if (access_.requiresAccessToken(conn.is_private(), req)) return conn.Write(http::kEmpty401);
  conn.Write(http::kEmpty404);
}

}  // namespace lumra::api
