#include "net/conn.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "base/ip.h"
#include "net/worker_pool.h"

namespace lumra::net {

Conn::Conn(UniqueFd fd, const sockaddr_storage& peer, socklen_t peer_len)
    : fd_(std::move(fd)),
      peer_(peer),
      client_ip_(clientIP(peer, peer_len)),
      is_private_(IsPrivateAddress(peer, peer_len)) {}

void Conn::Write(std::string_view first, std::string_view second) {
  while (!write_failed_ && (!first.empty() || !second.empty())) {
    if (first.empty()) std::swap(first, second);
    iovec iov[2] = {{const_cast<char*>(first.data()), first.size()},
                    {const_cast<char*>(second.data()), second.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = second.empty() ? 1 : 2;
    ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The socket is non-blocking: wait until the peer takes more, for
        // at most write_wait_ without progress. A stopping server shuts the
        // socket down, which ends the wait at once.
        if (!WaitWritable()) write_failed_ = true;
        continue;
      }
      write_failed_ = true;
      return;
    }
    const size_t sent = static_cast<size_t>(n);
    if (sent >= first.size()) {
      second.remove_prefix(sent - first.size());
      first = {};
    } else {
      first.remove_prefix(sent);
    }
  }
}

int64_t Conn::SendFile(int fd, off_t offset, int64_t count) {
  int64_t done = 0;
  off_t pos = offset;
  while (!write_failed_ && done < count) {
    // Linux sends at most about 2 GiB per call.
    const size_t want = static_cast<size_t>(std::min<int64_t>(count - done, 1 << 30));
    const ssize_t n = ::sendfile(fd_.get(), fd, &pos, want);
    if (n > 0) {
      done += n;
      continue;
    }
    if (n == 0) break;  // the file ended early
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitWritable()) write_failed_ = true;
      continue;
    }
    if ((errno == EINVAL || errno == ENOSYS) && done == 0) {
      return http::ResponseSink::SendFile(fd, offset, count);
    }
    // A read error of the file and a write error of the socket look alike
    // here; either way nothing more goes out.
    write_failed_ = true;
  }
  return done;
}

bool Conn::WaitWritable() {
  using SteadyClock = std::chrono::steady_clock;
  if (write_wait_.count() <= 0) return false;
  // On a worker: while the peer takes nothing, a queued request may have a
  // worker of its own.
  WorkerPool::BlockingScope blocking;
  const auto deadline = SteadyClock::now() + write_wait_;
  while (true) {
    // Rounded up, so that the wait never ends before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd_.get(), POLLOUT, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1'000'000)));
    if (n > 0) return (pfd.revents & (POLLERR | POLLNVAL)) == 0 || (pfd.revents & POLLOUT) != 0;
    if (n < 0 && errno != EINTR) return false;
  }
}

namespace {
// PeerIP: the peer's IP address; nullopt for a peer that is not IPv4 or
// IPv6.
std::optional<IPAddress> PeerIP(const sockaddr_storage& peer, socklen_t len) {
  if (peer.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    uint8_t b[4];
    std::memcpy(b, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, 4);
    return IPAddress::V4(b);
  }
  if (peer.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    return IPAddress::V6(reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr.s6_addr);
  }
  return std::nullopt;
}
}  // namespace

std::string clientIP(const sockaddr_storage& peer, socklen_t len) {
  const std::optional<IPAddress> ip = PeerIP(peer, len);
  if (!ip) return "unknown";
  char buf[INET6_ADDRSTRLEN] = {};
  if (const std::optional<std::array<uint8_t, 4>> v4 = IPv4Of(*ip)) {
    if (::inet_ntop(AF_INET, v4->data(), buf, sizeof(buf))) return buf;
  } else if (::inet_ntop(AF_INET6, ip->bytes.data(), buf, sizeof(buf))) {
    return buf;
  }
  return "unknown";
}

bool IsPrivateAddress(const sockaddr_storage& peer, socklen_t len) {
  const std::optional<IPAddress> ip = PeerIP(peer, len);
  if (!ip) return false;
  if (IsLoopbackIP(*ip) || IsUniqueLocalIPv6(*ip)) return true;
  const std::optional<std::array<uint8_t, 4>> v4 = IPv4Of(*ip);
  return v4 && IsPrivateIPv4(*v4);
}

}  // namespace lumra::net
