/*
 * Runs a loopback HTTP server for tests on one thread, which takes connections strictly one after
 * another. Each request is read with a time limit, appended to requests_ under mu_ and announced
 * through cv_, and only then does the handler get the socket to write its answer. Test threads
 * wait on the same list, and ConnectionsBefore relies on its order to count what came in ahead of
 * its own probe.
 */
#include "testing/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <utility>

namespace lumra::testing {
namespace {

using Clock = std::chrono::steady_clock;

// DeclaredLength returns the Content-Length of head, 0 when it has none.
size_t DeclaredLength(const std::string& head) {
  // The leading "\r\n" ties the match to the start of a header line, so "X-Content-Length:" is not
  // taken for it. Lowercasing keeps the length, so positions found in lower are valid in head.
  const std::string key = "\r\ncontent-length:";
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find(key);
  if (at == std::string::npos) return 0;
  at += key.size();
  while (at < head.size() && head[at] == ' ') ++at;
  size_t n = 0;
  while (at < head.size() && head[at] >= '0' && head[at] <= '9') {
    n = n * 10 + static_cast<size_t>(head[at++] - '0');
  }
  return n;
}

// ReadRequest reads the head and the declared body, for at most 5 s.
HttpRequest ReadRequest(int fd) {
  std::string data;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  size_t head_end = std::string::npos;
  size_t want = 0;
  char buf[4096];
  while (Clock::now() < deadline) {
    // Runs until the blank line is found, then fixes the total to wait for. For "GET /
    // HTTP/1.1\r\nContent-Length: 5\r\n\r\n" head_end is 33, so want is 33 + 4 + 5 = 42. Cutting
    // at head_end + 2 keeps the last header's line end.
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      want = head_end + 4 + DeclaredLength(data.substr(0, head_end + 2));
    }
    if (head_end != std::string::npos && data.size() >= want) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // A client that closes early ends the read; what it sent so far is still returned.
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (head_end == std::string::npos) return {data, ""};
  return {data.substr(0, head_end + 2), data.substr(head_end + 4)};
}

}  // namespace

std::string HttpRequest::target() const {
  const size_t sp = head.find(' ');
  // For "GET /a?b HTTP/1.1" sp is 3 and end is 8, which gives the 4 characters "/a?b". Stopping at
  // "\r" as well covers a request line without a version.
  if (sp == std::string::npos) return "";
  const size_t end = head.find_first_of(" \r", sp + 1);
  return head.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
}

UniqueFd ListenOnLoopback(int backlog, int* port, const std::string& ip) {
  *port = 0;
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof(a);
  // The port is left 0 so that the kernel picks a free one, and getsockname reads it back. The top
  // byte of the address must be 127, which keeps the listener off outside interfaces. Each step
  // runs only if the ones before it succeeded.
  if (!fd.valid() || ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
      (ntohl(a.sin_addr.s_addr) >> 24) != 127 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::listen(fd.get(), backlog) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return UniqueFd();
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A listening socket polls readable when a connection is queued. Nothing is accepted here, so a
// later call sees it again.
bool SilentListener::WaitForConnection(std::chrono::milliseconds limit) const {
  pollfd pfd{fd_.get(), POLLIN, 0};
  return ::poll(&pfd, 1, static_cast<int>(limit.count())) == 1;
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler, std::string ip)
    : handler_(std::move(handler)), ip_(std::move(ip)) {
  listener_ = ListenOnLoopback(64, &port_, ip_);
  // Without a listener no thread starts and port_ stays 0; the destructor therefore checks
  // joinable.
  if (!listener_.valid()) return;
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  thread_.request_stop();
  // Waits for a running handler to return, as handlers are not told of the stop.
  if (thread_.joinable()) thread_.join();
}

std::vector<HttpRequest> LoopbackHttpServer::requests() {
  MutexLock lock(mu_);
  return requests_;
}

size_t LoopbackHttpServer::request_count() {
  MutexLock lock(mu_);
  return requests_.size();
}

bool LoopbackHttpServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  MutexLock lock(mu_);
  while (requests_.size() < n) {
    // The count is checked again after a time-out, so a request that arrives right at the deadline
    // still counts.
    if (!cv_.WaitUntil(mu_, deadline) && requests_.size() < n) return false;
  }
  return true;
}

// The probe queues behind earlier connections, so once it is the last entry they have all been
// recorded. With two requests before it the list holds three entries and the result is 2. The
// probe's blank line lets ReadRequest finish without waiting for more.
int LoopbackHttpServer::ConnectionsBefore() {
  UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  if (::inet_pton(AF_INET, ip_.c_str(), &a.sin_addr) != 1 ||
      ::connect(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      !WriteAll(probe.get(), "PROBE\r\n\r\n")) {
    return -1;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  MutexLock lock(mu_);
  while (requests_.empty() || requests_.back().head.rfind("PROBE", 0) != 0) {
    if (!cv_.WaitUntil(mu_, deadline) && Clock::now() >= deadline) return -1;
  }
  return static_cast<int>(requests_.size()) - 1;
}

bool LoopbackHttpServer::WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void LoopbackHttpServer::Respond(int fd, std::string_view status, std::string_view body,
                                 std::string_view extra_headers) {
  WriteAll(fd, "HTTP/1.1 " + std::string(status) +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                   std::string(extra_headers) + "Connection: close\r\n\r\n" + std::string(body));
}

void LoopbackHttpServer::WaitForClientClose(int fd) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  char buf[256];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Incoming bytes are read and dropped, because unread data would keep the socket readable and
    // hide the close.
    if (::poll(&p, 1, 50) <= 0) continue;
    if (::recv(fd, buf, sizeof(buf), 0) <= 0) return;
  }
}

void LoopbackHttpServer::Run(std::stop_token stop) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!stop.stop_requested() && Clock::now() < deadline) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) continue;
    // A client that connects and sends nothing holds up the connections behind it for up to 5 s.
    HttpRequest r = ReadRequest(conn.get());
    const bool probe = r.head.rfind("PROBE", 0) == 0;
    {
      MutexLock lock(mu_);
      // Recorded before the handler runs, so a test can see a request whose answer is still held
      // back. Probes are stored too and count in request_count.
      requests_.push_back(r);
    }
    cv_.SignalAll();
    if (!probe) handler_(conn.get(), r);
  }
}

}  // namespace lumra::testing
