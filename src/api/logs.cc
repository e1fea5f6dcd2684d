// The log download.
#include <cerrno>

#include "api/http_api.h"
#include "api/texts.h"
#include "base/files.h"
#include "base/path.h"
#include "http/texts.h"
#include "http/writer.h"

namespace lumra::api {

// writeLogs sends the current log file (never the rotated one) as an
// attachment named "lumra-server-logs.txt".
void HttpApi::writeLogs(net::Conn& conn) {
  std::string path = logFilePath_;
  if (path.empty()) path = JoinPath(JoinPath(cfg_.DataDir, "logs"), "lumra-server.log");
  Result<std::string> content = ReadFile(path);
  if (!content) {
    conn.Write(content.error().code() == StatusCode::kNotFound ? http::kEmpty404 : http::kEmpty500);
    return;
  }
  http::WriteWithHead(conn, kLogDownloadHead, *content);
}

}  // namespace lumra::api
