/*
 * Builds plain HTTP or line-protocol requests as text, sends them over a TCP socket and collects
 * whatever comes back until the server closes. Get and Post compose the request and hand it to
 * Exchange, which connects, sends and reads; ParseReply then splits the bytes into status, head
 * and body. Failures travel as values: a failed connect becomes the text "<connect failed>", which
 * ParseReply turns into a reply with status 0.
 */
#include "e2e/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace lumra::e2e {

// The socket moves into fd_ only after connect succeeds, so an early return leaves the connection
// invalid. The source port stays 0, which lets the kernel pick a free one.
RawConn::RawConn(int port, const std::string& source, const std::string& host) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in src{};
  src.sin_family = AF_INET;
  if (::inet_pton(AF_INET, source.c_str(), &src.sin_addr) != 1) return;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0) return;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &dst.sin_addr) != 1) return;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) != 0) return;
  fd_ = std::move(fd);
}

bool RawConn::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with an error instead of raising
    // SIGPIPE, which would end the test process.
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawConn::ShutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }

std::string RawConn::ReadAll(std::chrono::milliseconds deadline, bool* reset) {
  std::string out;
  if (reset) *reset = false;
  const auto end = std::chrono::steady_clock::now() + deadline;
  char buf[65536];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // The deadline covers the whole read, not each chunk, so a server that trickles bytes cannot
    // extend it. Whatever arrived by then is still returned.
    if (left.count() <= 0) break;
    pollfd pfd{fd_.get(), POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      break;
    }
    ssize_t n = ::recv(fd_.get(), buf, sizeof(buf), 0);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && reset) *reset = errno == ECONNRESET;
    break;
  }
  return out;
}

// Only a poll timeout gives 0; data, a close or a poll error all give false.
bool RawConn::StaysOpen(std::chrono::milliseconds d) {
  pollfd pfd{fd_.get(), POLLIN, 0};
  return ::poll(&pfd, 1, static_cast<int>(d.count())) == 0;
}

std::string Exchange(int port, std::string_view request, bool half_close,
                     const std::string& source) {
  RawConn c(port, source);
  if (!c.valid()) return "<connect failed>";
  c.Send(request);
  if (half_close) c.ShutdownWrite();
  return c.ReadAll();
}

std::string HttpReply::Header(const std::string& name) const {
  // The leading line break ties the match to the start of a header line, so "Type" does not match
  // inside "Content-Type". Case must match too.
  const std::string key = "\r\n" + name + ": ";
  size_t at = head.find(key);
  if (at == std::string::npos) return "";
  size_t start = at + key.size();
  size_t end = head.find("\r\n", start);
  // The last header has no line break after it, because ParseReply cuts the head before the blank
  // line.
  return head.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

HttpReply ParseReply(const std::string& raw) {
  HttpReply r;
  r.raw = raw;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  // "HTTP/1.1 " is 9 characters long, so in "HTTP/1.1 206 Partial Content" the code is at offsets
  // 9 to 11.
  if (raw.size() > 12 && raw.starts_with("HTTP/1.1 ")) r.status = std::stoi(raw.substr(9, 3));
  return r;
}

HttpReply Get(int port, const std::string& target, const std::string& headers,
              const std::string& source) {
  // Each line in `headers` must bring its own "\r\n"; the one added last makes the blank line.
  return ParseReply(Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n",
                             false, source));
}

HttpReply Post(int port, const std::string& target, const std::string& body,
               const std::string& headers, const std::string& source) {
  return ParseReply(Exchange(port,
                             "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body,
                             false, source));
}

std::string JsonResponse(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string FileText(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  return text ? *text : "<unreadable: " + text.error().message() + ">";
}

}  // namespace lumra::e2e
