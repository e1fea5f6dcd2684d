// HTTP routing: the embedded page and its pictures, the JSON API, and every
// other GET to the recording server. Method and path compare exactly; the
// query never takes part.
#include "analytics/texts.h"
#include "api/http_api.h"
#include "api/recording_download.h"
#include "http/texts.h"
#include "http/writer.h"
#include "web/embedded.h"

namespace lumra::api {

namespace {
// Replies up to this size fit into a fresh socket's send buffer, so writing
// them never blocks the thread that accepts connections.
constexpr size_t kAtOnceReplyBytes = 8 * 1024;

bool SmallAsset(std::string_view name) {
  std::optional<std::string_view> file = web::Asset(name);
  return file && file->size() <= kAtOnceReplyBytes;
}
}  // namespace

// The embedded pictures (when small) are written at once by the accepting
// thread; everything else takes a worker, the recording download too.
bool HttpApi::HTTPAnswersAtOnce(const http::HttpRequest& req) const {
  if (req.method != "GET") return false;
  const std::string& path = req.path;
  if (cfg_.EnableUI) {
    if (path == "/" || path == "/ui") return SmallAsset(web::kIndexPage);
    if (path == "/lumra_logo.png") return SmallAsset(web::kLogo);
    if (path == "/favicon.png" || path == "/favicon.ico") return SmallAsset(web::kFavicon);
  }
  return false;
}

void HttpApi::handleHTTP(net::Conn& conn, const http::HttpRequest& req) {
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
  conn.Write(http::kEmpty405);
}

void HttpApi::serveUI(net::Conn& conn) {
  std::optional<std::string_view> page = web::Asset(web::kIndexPage);
  if (!page) return conn.Write(http::kEmpty500);
  http::WriteWithHead(conn, http::kPageHead, *page);
}

void HttpApi::serveAsset(net::Conn& conn, std::string_view name, std::string_view content_type) {
  std::optional<std::string_view> file = web::Asset(name);
  if (!file) return conn.Write(http::kEmpty404);
  std::string head(http::kAssetHeadStart);
  head += content_type;
  head += http::kAssetHeadLength;
  http::WriteWithHead(conn, head, *file);
}

// The recording download, after the access-token check and the analytics
// hook; on a worker thread.
void HttpApi::serveRecording(net::Conn& conn, const http::HttpRequest& req) {
  if (access_.requiresToken(conn.is_private(), req)) return conn.Write(http::kEmpty401);
  analytics_.trackAnalyticsUserAgent(
      analytics::normalizeAnalyticsUserAgent(req.Header("user-agent")), analytics::kSourceStream);
  ServeRecordingFile(conn, req, settings_.recordingsDir(), conn.client_ip(), activity_);
}

}  // namespace lumra::api
