// The JSON API: the access-token check, the analytics hook, and one route
// table that maps exact paths to their handlers.
#include <array>

#include "net/texts.h"
#include "net/writer.h"
#include "server/server.h"

namespace lumra::server {
namespace {

enum Methods : unsigned { kGet = 1, kPost = 2, kPut = 4, kAny = kGet | kPost | kPut };

unsigned MethodBit(const std::string& method) {
  if (method == "GET") return kGet;
  if (method == "POST") return kPost;
  if (method == "PUT") return kPut;
  return 0;
}

}  // namespace

void Server::handleAPI(net::Conn& conn, const net::HttpRequest& req) {
  if (req.path.size() >= 10 && req.path.starts_with("/api/auth/")) {
    return handleAuthAPI(conn, req);
  }
  if (requiresAccessToken(conn, req)) return conn.Write(net::kEmpty401);
  trackAnalyticsUserAgent(req.Header("user-agent"), "api");

  using Handler = void (*)(Server&, net::Conn&, const net::HttpRequest&);
  struct Route {
    std::string_view path;
    unsigned methods;
    Handler handler;
  };
  static const std::array<Route, 6> kRoutes = {{
      {"/api/logs", kGet, [](Server& s, net::Conn& c, const net::HttpRequest&) { s.writeLogs(c); }},
      {"/api/token", kGet,
       [](Server& s, net::Conn& c, const net::HttpRequest&) { s.writeTokenDocument(c); }},
      {"/api/token/regenerate", kPost,
       [](Server& s, net::Conn& c, const net::HttpRequest&) {
         if (!s.regenerateAccessToken().ok()) return c.Write(net::kEmpty400);
         s.writeTokenDocument(c);
       }},
      {"/api/config", kGet | kPost,
       [](Server& s, net::Conn& c, const net::HttpRequest& r) {
         if (r.method == "POST" && !s.updateConfig(r.body).ok()) return c.Write(net::kEmpty400);
         net::writeJSON(c, s.apiConfig());
       }},
      // User playlists are not kept by this server: both paths answer as a
      // path without a route, whatever the method.
      {"/api/playlists", kAny,
       [](Server&, net::Conn& c, const net::HttpRequest&) { c.Write(net::kEmpty404); }},
      {"/api/playlists/delete", kAny,
       [](Server&, net::Conn& c, const net::HttpRequest&) { c.Write(net::kEmpty404); }},
  }};
  for (const Route& route : kRoutes) {
    if (route.path != req.path) continue;
    if ((route.methods & MethodBit(req.method)) == 0) return conn.Write(net::kEmpty405);
    return route.handler(*this, conn, req);
  }
  conn.Write(net::kEmpty404);
}

void Server::writeTokenDocument(net::Conn& conn) {
  nlohmann::json doc = nlohmann::json::object();
  doc["locked"] = !cfg_.Token.empty();
  doc["token"] = accessTokenValue();
  net::writeJSON(conn, doc);
}

// Accounts are not part of this build yet: after the same access-token check
// as the rest of the API, every "/api/auth/" path is a path without a route.
void Server::handleAuthAPI(net::Conn& conn, const net::HttpRequest& req) {
  if (requiresAccessToken(conn, req)) return conn.Write(net::kEmpty401);
  conn.Write(net::kEmpty404);
}

// Usage analytics are off in this build; the hook stays where every API
// request passes, so that turning them on changes no caller.
void Server::trackAnalyticsUserAgent(std::string_view, std::string_view) {}

}  // namespace lumra::server
