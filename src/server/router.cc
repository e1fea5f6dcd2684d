// HTTP routing: the embedded page and its pictures, the JSON API, and every
// other GET to the recording server. Method and path compare exactly; the
// query never takes part.
#include "net/texts.h"
#include "net/writer.h"
#include "server/server.h"
#include "web/embedded.h"

namespace lumra::server {

void Server::HandleHTTP(net::Conn& conn, net::HttpRequest request) { handleHTTP(conn, request); }

namespace {
// Replies up to this size fit into a fresh socket's send buffer, so writing
// them never blocks the thread that accepts connections.
constexpr size_t kAtOnceReplyBytes = 8 * 1024;

bool SmallAsset(std::string_view name) {
  std::optional<std::string_view> file = web::Asset(name);
  return file && file->size() <= kAtOnceReplyBytes;
}
}  // namespace

// The embedded pictures (when small) and the recording server's answer are
// written at once by the accepting thread; everything else takes a worker.
bool Server::HTTPAnswersAtOnce(const net::HttpRequest& req) {
  if (req.method != "GET") return false;
  const std::string& path = req.path;
  if (cfg_.EnableUI) {
    if (path == "/" || path == "/ui") return SmallAsset(web::kIndexPage);
    if (path == "/lumra_logo.png") return SmallAsset(web::kLogo);
    if (path == "/favicon.png" || path == "/favicon.ico") return SmallAsset(web::kFavicon);
  }
  if (path.starts_with("/api/")) return false;
  // The recording download is not built yet; its answer is a fixed reply.
  return true;
}

void Server::handleHTTP(net::Conn& conn, const net::HttpRequest& req) {
  const std::string& path = req.path;
  if (req.method == "GET") {
    if (cfg_.EnableUI) {
      if (path == "/" || path == "/ui") return serveUI(conn);
      if (path == "/lumra_logo.png") return serveAsset(conn, web::kLogo, "image/png");
      if (path == "/favicon.png" || path == "/favicon.ico") {
        return serveAsset(conn, web::kFavicon, "image/png");
      }
    }
    if (path.starts_with("/api/")) return handleAPI(conn, req);
    return serveRecording(conn, req);
  }
  if (req.method == "POST" || req.method == "PUT") return handleAPI(conn, req);
  conn.Write(net::kEmpty405);
}

void Server::serveUI(net::Conn& conn) {
  std::optional<std::string_view> page = web::Asset(web::kIndexPage);
  if (!page) return conn.Write(net::kEmpty500);
  net::writeWithHead(conn, net::kPageHead, *page);
}

void Server::serveAsset(net::Conn& conn, std::string_view name, std::string_view content_type) {
  std::optional<std::string_view> file = web::Asset(name);
  if (!file) return conn.Write(net::kEmpty404);
  std::string head(net::kAssetHeadStart);
  head += content_type;
  head += net::kAssetHeadLength;
  net::writeWithHead(conn, head, *file);
}

// The recording download is not part of this build yet: every such request
// is answered as a file that does not exist.
void Server::serveRecording(net::Conn& conn, const net::HttpRequest&) {
  conn.Write(net::kEmpty404);
}

}  // namespace lumra::server
