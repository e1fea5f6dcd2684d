/*
 * Registers a route on the media server whose handler fetches a second route of the same server
 * over loopback and passes the response on. Each request runs Relay, which opens its own upstream
 * connection, takes the head with ReadHead, then copies body bytes to the reader and adds them to
 * a counter shared by all connections. The handler captures this object, so the destructor removes
 * the route before the members go away.
 */
#include "bench/load/source_tap.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>

#include "base/fd.h"
#include "bench/common/address_pool.h"

namespace lumra::loadbench {
namespace {

using Clock = std::chrono::steady_clock;
using testing::MediaServer;

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr auto kHeadLimit = std::chrono::seconds(10);
constexpr int kRelaySendBuffer = 16 * 1024;

UniqueFd ConnectLoopback(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = benchutil::MakeSockaddr(0x7f000001, static_cast<uint16_t>(port));
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0)
    return UniqueFd();
  return fd;
}

// ReadHead reads from fd until the end of an HTTP head (at most kHeadLimit
// and 64 KiB): the head and whatever body bytes came with it, or nullopt.
std::optional<std::string> ReadHead(int fd, const MediaServer::KeepGoing& keep_going) {
  std::string got;
  const auto deadline = Clock::now() + kHeadLimit;
  char buf[4096];
  while (got.find(kHeadEnd) == std::string::npos) {
    // The size is tested before a read, so up to 65536 + 4096 bytes can be held when the head ends
    // late.
    if (Clock::now() >= deadline || got.size() > 65536 || !keep_going()) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // The 100 ms wait bounds how long a silent upstream delays the next look at the deadline and
    // keep_going.
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace

SourceTap::SourceTap(testing::MediaServer& media, std::string path, std::string upstream_path)
    : media_(media), path_(std::move(path)), upstream_path_(std::move(upstream_path)) {
  media_.ServeStream(
      path_, [this](int fd, const MediaServer::KeepGoing& keep_going) { Relay(fd, keep_going); });
}

SourceTap::~SourceTap() { media_.Remove(path_); }

void SourceTap::Relay(int fd, const MediaServer::KeepGoing& keep_going) {
  connections_.fetch_add(1);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kRelaySendBuffer, sizeof(kRelaySendBuffer));
  UniqueFd up = ConnectLoopback(media_.port());
  const std::string request =
      "GET " + upstream_path_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (!up.valid() || !MediaServer::WriteAll(up.get(), request, keep_going)) return;
  const std::optional<std::string> got = ReadHead(up.get(), keep_going);
  if (!got) return;
  // ReadHead returned only because the terminator was found, so find cannot fail here. For a head
  // of just "HTTP/1.1 200 OK" it gives 15, and the body starts at 19.
  const size_t body_at = got->find(kHeadEnd) + kHeadEnd.size();
  if (!MediaServer::WriteAll(fd, std::string_view(*got).substr(0, body_at), keep_going)) return;
  auto forward = [&](std::string_view bytes) {
    if (!MediaServer::WriteAll(fd, bytes, keep_going)) return false;
    // Counted after the write succeeds; a chunk whose write fails adds nothing, even if part of it
    // went out.
    bytes_.fetch_add(bytes.size());
    return true;
  };
  if (got->size() > body_at && !forward(std::string_view(*got).substr(body_at))) return;
  char buf[16 * 1024];
  // Ends when the reader or the upstream closes, or the route goes.
  while (keep_going()) {
    pollfd p{up.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    const ssize_t n = ::recv(up.get(), buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (!forward(std::string_view(buf, static_cast<size_t>(n)))) return;
  }
}

}  // namespace lumra::loadbench
