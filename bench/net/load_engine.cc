#include "bench/net/load_engine.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"

namespace lumra::netbench {

using benchutil::AddressPool;
using benchutil::MakeSockaddr;
namespace {

using std::chrono::steady_clock;

// Slot is one of the worker's concurrent connections; idle between two.
// Owned by its Cell, used on the worker's thread only; no lock.
struct Slot {
  UniqueFd fd;
  bool active = false;
  bool write_failed = false;
  size_t sent = 0;
  std::vector<char> buf = std::vector<char>(4096);
  size_t len = 0;
  SteadyTime start;
};

bool IsConnectErrno(int err) {
  return err == ECONNREFUSED || err == ETIMEDOUT || err == ENETUNREACH || err == EHOSTUNREACH ||
         err == EADDRNOTAVAIL || err == EADDRINUSE;
}

// Cell runs one CellPlan for one worker: it owns the slots and their sockets
// for the cell and borrows the worker's pool and epoll set. One thread; no
// lock.
class Cell {
 public:
  Cell(const CellPlan& plan, AddressPool& pool, int epoll_fd)
      : plan_(plan), pool_(pool), epoll_fd_(epoll_fd), slots_(plan.concurrency) {}

  WorkerResult Run();

 private:
  // Start opens the next connection on slot; false when the pool declined
  // (then *wake is moved to the moment it is ready).
  bool Start(uint32_t index, SteadyTime now, SteadyTime* wake);
  void Handle(uint32_t index, uint32_t events);
  void SendMore(Slot& s);
  void ReadMore(Slot& s);
  void Finish(Slot& s, Outcome outcome);

  const CellPlan& plan_;
  AddressPool& pool_;
  const int epoll_fd_;
  std::vector<Slot> slots_;
  int active_ = 0;
  uint64_t started_ = 0;
  WorkerResult result_;
};

bool Cell::Start(uint32_t index, SteadyTime now, SteadyTime* wake) {
  SteadyTime ready_at;
  std::optional<uint32_t> source = pool_.Next(now, &ready_at);
  if (!source) {
    *wake = std::min(*wake, ready_at);
    return false;
  }
  Slot& s = slots_[index];
  ++started_;
  s.active = true;
  ++active_;
  s.write_failed = false;
  s.sent = 0;
  s.len = 0;
  // Latency runs from here; now may be stale after earlier starts of this pass.
  s.start = steady_clock::now();
  s.fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.fd.valid()) {
    Finish(s, Outcome::kConnect);
    return true;
  }
  // Let connect pick the port per destination instead of bind reserving one.
  const int one = 1;
  setsockopt(s.fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
  const sockaddr_in local = MakeSockaddr(*source, 0);
  const sockaddr_in remote = MakeSockaddr(plan_.target_addr, plan_.port);
  if (bind(s.fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
      (connect(s.fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0 &&
       errno != EINPROGRESS)) {
    Finish(s, Outcome::kConnect);
    return true;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u32 = index;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, s.fd.get(), &ev) != 0) Finish(s, Outcome::kConnect);
  return true;
}

void Cell::SendMore(Slot& s) {
  while (s.sent < plan_.request.size()) {
    const ssize_t n = send(s.fd.get(), plan_.request.data() + s.sent, plan_.request.size() - s.sent,
                           MSG_NOSIGNAL);
    if (n > 0) {
      s.sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == ENOTCONN)) return;  // not yet connected or full
    if (n < 0 && IsConnectErrno(errno)) return Finish(s, Outcome::kConnect);
    // The peer may have answered (a refusal) and closed before reading the
    // request: stop sending and let the read decide.
    s.write_failed = true;
    s.sent = plan_.request.size();
  }
}

void Cell::ReadMore(Slot& s) {
  for (;;) {
    if (s.len == s.buf.size()) s.buf.resize(s.buf.size() * 2);
    const ssize_t n = recv(s.fd.get(), s.buf.data() + s.len, s.buf.size() - s.len, 0);
    if (n > 0) {
      s.len += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      return Finish(s, CheckReply(plan_.expect, std::string_view(s.buf.data(), s.len)));
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return;
    if (IsConnectErrno(errno) && s.sent == 0) return Finish(s, Outcome::kConnect);
    // A reset after a complete refusal is still a refusal.
    const Outcome o = CheckReply(plan_.expect, std::string_view(s.buf.data(), s.len));
    return Finish(s, o == Outcome::kTooMany ? o : Outcome::kReset);
  }
}

void Cell::Handle(uint32_t index, uint32_t events) {
  Slot& s = slots_[index];
  if (s.active && s.sent < plan_.request.size() && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
    SendMore(s);
  }
  if (s.active && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) ReadMore(s);
}

void Cell::Finish(Slot& s, Outcome outcome) {
  const SteadyTime now = steady_clock::now();
  if (s.write_failed && outcome != Outcome::kOk && outcome != Outcome::kTooMany) {
    outcome = Outcome::kReset;
  }
  s.fd.reset();  // closing also leaves the epoll set
  s.active = false;
  --active_;
  ++result_.outcomes[static_cast<int>(outcome)];
  if (outcome == Outcome::kOk) {
    if (now >= plan_.measure_start && now <= plan_.measure_end) {
      ++result_.measured_ok;
      result_.latencies_ns.push_back(
          static_cast<uint64_t>(std::chrono::nanoseconds(now - s.start).count()));
    }
  } else if (result_.first_failure.empty()) {
    result_.first_failure =
        fmt::format("{}: \"{}\"", OutcomeName(outcome), Escape({s.buf.data(), s.len}, 160));
  }
}

WorkerResult Cell::Run() {
  constexpr auto kTick = std::chrono::milliseconds(100);
  const uint64_t declined_before = pool_.declined();
  std::vector<epoll_event> events(slots_.size());
  SteadyTime next_timeout_scan = steady_clock::now() + kTick;
  for (;;) {
    SteadyTime now = steady_clock::now();
    if (now >= plan_.drain_deadline) {
      for (Slot& s : slots_) {
        if (s.active) Finish(s, Outcome::kTimeout);
      }
      break;
    }
    const bool starting = now < plan_.measure_end && started_ < plan_.max_connections;
    if (!starting && active_ == 0) break;

    SteadyTime wake = std::min(now + kTick, plan_.drain_deadline);
    if (starting) {
      for (uint32_t i = 0; i < slots_.size() && started_ < plan_.max_connections; ++i) {
        if (slots_[i].active) continue;
        if (!Start(i, now, &wake)) break;
        // A connection that failed at once leaves its slot free: come back
        // without waiting.
        if (!slots_[i].active) wake = now;
      }
    }
    if (now >= next_timeout_scan) {
      for (Slot& s : slots_) {
        if (s.active && now - s.start > plan_.conn_timeout) Finish(s, Outcome::kTimeout);
      }
      next_timeout_scan = now + kTick;
    }

    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
    const int n = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()),
                             static_cast<int>(std::max<long long>(0, wait.count())));
    for (int i = 0; i < n; ++i) Handle(events[i].data.u32, events[i].events);
  }
  result_.rotation_waits = pool_.declined() - declined_before;
  return std::move(result_);
}

}  // namespace

WorkerResult LoadWorker::Run(const CellPlan& plan) {
  UniqueFd epoll_fd(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_fd.valid()) {
    WorkerResult r;
    r.first_failure = "epoll_create1 failed";
    r.outcomes[static_cast<int>(Outcome::kConnect)] = 1;
    return r;
  }
  Cell cell(plan, pool_, epoll_fd.get());
  return cell.Run();
}

std::string Escape(std::string_view bytes, size_t max) {
  std::string out;
  for (unsigned char c : bytes.substr(0, max)) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (bytes.size() > max) out += "...";
  return out;
}

}  // namespace lumra::netbench
