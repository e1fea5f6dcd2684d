// The log download and the command executor.
#include <cerrno>

#include "base/files.h"
#include "base/path.h"
#include "net/texts.h"
#include "net/writer.h"
#include "server/server.h"
#include "server/texts.h"

namespace lumra::server {

// writeLogs sends the current log file (never the rotated one) as an
// attachment named "lumra-server-logs.txt".
void Server::writeLogs(net::Conn& conn) {
  std::string path = logFilePath_;
  if (path.empty()) path = JoinPath(JoinPath(cfg_.DataDir, "logs"), "lumra-server.log");
  Result<std::string> content = ReadFile(path);
  if (!content) {
    conn.Write(IsNotFound(path) ? net::kEmpty404 : net::kEmpty500);
    return;
  }
  net::writeWithHead(conn, kLogDownloadHead, *content);
}

// The command protocol is not part of this build yet: every command line is
// answered as unknown, at once.
bool Server::CommandAnswersAtOnce(std::string_view) { return true; }
void Server::HandleCommand(net::Conn& conn, std::string) { conn.Write(kUnknownCommand); }

}  // namespace lumra::server
