/*
 * Paces one HTTP download by waking every 50 ms and taking at most one step's share of the body.
 * What it leaves unread fills the receive buffer, and TCP flow control then holds the server back.
 * The constructor starts the thread that runs Read; Read records progress and errors in figures_
 * under mu_, and figures() returns a copy at any time. Stop, also called by the destructor, asks
 * the thread to end and joins it.
 */
#include "bench/load/slow_download.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/fd.h"
#include "base/strings.h"
#include "bench/common/address_pool.h"

namespace lumra::loadbench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStep = std::chrono::milliseconds(50);
// Set before connect, because TCP settles the window scale during the handshake. Kept small so
// that little data can pile up unread.
constexpr int kReceiveBuffer = 32 * 1024;
constexpr std::string_view kHeadEnd = "\r\n\r\n";

}  // namespace

SlowDownload::SlowDownload(uint16_t port, uint32_t source, std::string target, uint64_t file_size,
                           uint64_t rate)
    : port_(port),
      source_(source),
      target_(std::move(target)),
      file_size_(file_size),
      rate_(rate),
      thread_([this](std::stop_token stop) { Read(stop); }) {}

SlowDownload::~SlowDownload() { Stop(); }

// May be called again, as the destructor does after an explicit Stop: a joined thread is no longer
// joinable. The read loop checks for the request once per step.
void SlowDownload::Stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

DownloadFigures SlowDownload::figures() const {
  MutexLock lock(mu_);
  return figures_;
}

void SlowDownload::Read(std::stop_token stop) {
  auto fail = [this](std::string what) {
    MutexLock lock(mu_);
    if (figures_.error.empty()) figures_.error = std::move(what);
  };
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail("socket");
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof(kReceiveBuffer));
  const sockaddr_in from = benchutil::MakeSockaddr(source_, 0);
  const sockaddr_in to = benchutil::MakeSockaddr(0x7f000001, port_);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0 ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
    return fail(fmt::format("connect: {}", std::strerror(errno)));
  }
  const std::string request =
      "GET " + target_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: lumra-load-bench\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return fail(fmt::format("send: {}", std::strerror(errno)));
  }
  std::string head;
  bool in_body = false;
  std::optional<Clock::time_point> waiting_since;
  char buf[16 * 1024];
  // At 200000 bytes per second a step takes 200000 * 50 / 1000 = 10000 bytes. A rate of 10 would
  // be cut to 0 and is raised to 1, since with no budget recv would never run.
  const uint64_t per_step = std::max<uint64_t>(1, rate_ * kStep.count() / 1000);
  Clock::time_point next = Clock::now();
  // Bounded by Stop and by the file's end; the count guards the loop.
  for (long long step = 0; step < 100'000'000 && !stop.stop_requested(); ++step) {
    // Sleeping until fixed moments keeps the time spent in recv from adding up and lowering the
    // rate.
    std::this_thread::sleep_until(next);
    next += kStep;
    uint64_t budget = per_step;
    while (budget > 0) {
      const size_t want = in_body ? std::min<uint64_t>(budget, sizeof(buf)) : 1024;
      const ssize_t n = ::recv(fd.get(), buf, want, MSG_DONTWAIT);
      const auto now = Clock::now();
      if (n > 0) {
        if (waiting_since) {
          const double ms = std::chrono::duration<double, std::milli>(now - *waiting_since).count();
          MutexLock lock(mu_);
          figures_.longest_wait_ms = std::max(figures_.longest_wait_ms, ms);
          waiting_since.reset();
        }
        std::string_view got(buf, static_cast<size_t>(n));
        if (!in_body) {
          head.append(got);
          const size_t end = head.find(kHeadEnd);
          if (end == std::string::npos) {
            if (head.size() > 16384) return fail("no end of the head");
            continue;
          }
          const std::string_view h(head.data(), end);
          // The line breaks on both sides make the whole line match, so a size of 100 does not
          // match 1000. The one appended below serves a Content-Length that is the last header.
          const std::string length = fmt::format("\r\nContent-Length: {}\r\n", file_size_);
          const bool ok = h.starts_with("HTTP/1.1 200 ") &&
                          (std::string(h) + "\r\n").find(length) != std::string::npos;
          got = std::string_view(head).substr(end + kHeadEnd.size());
          in_body = true;
          MutexLock lock(mu_);
          figures_.head_ok = ok;
          if (!ok) figures_.error = "unexpected head: " + std::string(h.substr(0, 200));
        }
        MutexLock lock(mu_);
        figures_.body_bytes += got.size();
        // The read that completes the head may bring more body than the budget: 824 bytes against
        // 500 left. The min stops at 0 where the unsigned value would wrap around.
        budget -= std::min<uint64_t>(budget, got.size());
        continue;
      }
      if (n == 0) {
        MutexLock lock(mu_);
        figures_.ended = true;
        if (figures_.body_bytes != file_size_ && figures_.error.empty()) {
          figures_.error =
              fmt::format("closed after {} of {} bytes", figures_.body_bytes, file_size_);
        }
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Set at the first empty read and kept over later steps, so the wait is measured in full
        // until bytes arrive. The unused budget is not carried over.
        if (!waiting_since) waiting_since = now;
        break;
      }
      return fail(fmt::format("recv: {}", std::strerror(errno)));
    }
  }
}

}  // namespace lumra::loadbench
