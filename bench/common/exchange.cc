/*
 * Makes one timed request over a new TCP connection and collects the reply until the peer closes,
 * so the request must be one after which the server closes. A failing step returns at once with
 * error set; ms is filled in only at a proper end of stream, while bytes may hold part of a reply
 * next to an error.
 */
#include "bench/common/exchange.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/fd.h"

namespace lumra::benchutil {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

Reply Exchange(AddressPool& pool, uint16_t port, std::string_view request,
               const std::atomic<bool>& interrupted, const ExchangeLimits& limits) {
  Reply r;
  std::optional<uint32_t> source;
  // A declined address becomes ready at the given time, so the second try normally succeeds. An
  // interrupt ends the loop with source still empty.
  for (int i = 0; i < 100 && !source && !interrupted.load(); ++i) {
    SteadyTime ready{};
    source = pool.Next(Clock::now(), &ready);
    if (!source) std::this_thread::sleep_until(ready);
  }
  if (!source) {
    r.error = "no source address";
    return r;
  }
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port 0 lets the kernel choose a free port on the source address.
  const sockaddr_in from = MakeSockaddr(*source, 0);
  const sockaddr_in to = MakeSockaddr(0x7f000001, port);
  if (!fd.valid() ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0) {
    r.error = std::string("bind ") + FormatIPv4(*source) + ": " + std::strerror(errno);
    return r;
  }
  // Allocated before the clock starts, as is the wait for an address, so neither counts in ms.
  std::vector<char> buf(256 * 1024);
  const auto start = Clock::now();
  const auto deadline = start + limits.time;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
    r.error = std::string("connect: ") + std::strerror(errno);
    return r;
  }
  for (size_t sent = 0; sent < request.size();) {
    // send may take only part of the request, hence the offset. MSG_NOSIGNAL turns a closed peer
    // into an EPIPE error instead of a signal.
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r.error = std::string("send: ") + std::strerror(errno);
      return r;
    }
    sent += static_cast<size_t>(n);
  }
  for (long long i = 0; i < 10'000'000; ++i) {
    const auto now = Clock::now();
    if (now >= deadline || interrupted.load()) {
      r.error = "no end of reply within the time limit";
      return r;
    }
    pollfd p{fd.get(), POLLIN, 0};
    // The cast rounds down, so 1 is added: with 0.4 ms left poll waits 1 ms instead of spinning
    // with 0. The cap of 200 ms bounds how long an interrupt goes unnoticed.
    const int wait_ms = static_cast<int>(std::min<long long>(
        200, std::chrono::duration_cast<milliseconds>(deadline - now).count() + 1));
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno != EINTR) {
      r.error = std::string("poll: ") + std::strerror(errno);
      return r;
    }
    // A timeout or EINTR goes back to the check of deadline and interrupted.
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.error = std::string("recv: ") + std::strerror(errno);
      return r;
    }
    if (n == 0) {
      r.ms = Ms(Clock::now() - start);
      return r;
    }
    // Checked before appending, so bytes does not grow past reply_bytes.
    if (r.bytes.size() + static_cast<size_t>(n) > limits.reply_bytes) {
      r.error = "reply too large";
      return r;
    }
    r.bytes.append(buf.data(), static_cast<size_t>(n));
  }
  r.error = "reply never ended";
  return r;
}

}  // namespace lumra::benchutil
