/*
 * Runs many short connections at once from a single epoll loop and counts how they end. Run starts
 * free slots whose source address has budget, waits for events and hands them to Handle, which
 * sends the request and then reads the reply. When the peer closes, Judge sorts the collected
 * bytes into an outcome. Finish then closes the socket, frees the slot and moves the connection
 * from its address's open count to its ended list, which HasBudget consults before the next start.
 */
#include "bench/load/poll_load.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <vector>

#include "base/fd.h"
#include "base/strings.h"
#include "bench/common/address_pool.h"

namespace lumra::loadbench {
namespace {

using Clock = std::chrono::steady_clock;
using benchutil::MakeSockaddr;

constexpr uint32_t kLoopback = 0x7f000001;
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kRefusal = "HTTP/1.1 429 ";
constexpr std::string_view kOkStatus = "HTTP/1.1 200 ";
constexpr auto kTick = std::chrono::milliseconds(100);

// One of the concurrent connections; idle between two. Used on the load's
// thread only.
struct Slot {
  uint32_t source = 0;  // index into the sources
  UniqueFd fd;
  bool active = false;
  bool waiting = false;  // its address had no budget when it was last free
  size_t sent = 0;
  std::string got;
  SteadyTime start{};
};

// What the client knows of one source address's admissions.
struct Source {
  int open = 0;
  std::deque<SteadyTime> ended;  // connections ended, oldest first
};

// Judge classifies a complete reply.
Outcome Judge(const CheckBody& check, std::string_view reply, std::string* why) {
  if (reply.starts_with(kRefusal)) return Outcome::kRefused;
  const size_t head_end = reply.find(kHeadEnd);
  if (head_end == std::string_view::npos) {
    *why = "no complete head";
    return Outcome::kShort;
  }
  // The + 2 keeps the line break of the last header. In "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" the
  // match is at 21, so the head is 23 bytes long and the body starts at 25.
  const std::string_view head = reply.substr(0, head_end + 2);
  const std::string_view body = reply.substr(head_end + kHeadEnd.size());
  if (!head.starts_with(kOkStatus)) {
    *why = "status is not 200";
    return Outcome::kBad;
  }
  std::optional<size_t> length;
  for (std::string_view line : Split(head, "\r\n")) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!EqualsIgnoreCaseAscii(TrimSpace(line.substr(0, colon)), "content-length")) continue;
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    size_t n = 0;
    // The number must fill the whole value: "12x", an empty value or one too large for size_t
    // leaves length as it was. Of several valid headers the last one counts.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc() && end == value.data() + value.size()) length = n;
  }
  if (!length) {
    *why = "no Content-Length";
    return Outcome::kBad;
  }
  if (body.size() < *length) {
    *why = fmt::format("body of {} bytes, {} declared", body.size(), *length);
    return Outcome::kShort;
  }
  if (body.size() > *length) {
    *why = fmt::format("body of {} bytes, {} declared", body.size(), *length);
    return Outcome::kBad;
  }
  *why = check(head, body);
  return why->empty() ? Outcome::kOk : Outcome::kBad;
}

class Load {
 public:
  // Keeps a reference to the plan and borrows the epoll descriptor, so both must outlive the
  // object. The source count is a divisor here and must not be 0. With 200 sources, slots 3, 203
  // and 403 share source 3.
  Load(const LoadPlan& plan, int epoll_fd)
      : plan_(plan), epoll_fd_(epoll_fd), slots_(plan.connections), sources_(plan.sources) {
    for (size_t i = 0; i < slots_.size(); ++i) {
      slots_[i].source = static_cast<uint32_t>(i % plan.sources);
    }
  }

  LoadResult Run(const std::atomic<bool>& interrupted);

 private:
  // Whether the slot's address may connect now; when not, *wake is moved to
  // the moment it may (if that is known before a connection ends).
  bool HasBudget(Source& src, SteadyTime now, SteadyTime* wake) const;
  void Start(Slot& s);
  void Handle(Slot& s, uint32_t events);
  void SendMore(Slot& s);
  void ReadMore(Slot& s);
  void Finish(Slot& s, Outcome outcome, std::string why = {});

  const LoadPlan& plan_;
  const int epoll_fd_;
  // Must not be resized after construction: epoll events carry an index into it.
  std::vector<Slot> slots_;
  std::vector<Source> sources_;
  int active_ = 0;
  LoadResult result_;
};

// With max_window 30, 2 open and 28 ended make 30, so the slot must wait; if the oldest ended at
// 1.0 s, a window of 10 s and a margin of 0.1 s put the wake at 11.1 s. An entry exactly one span
// old is dropped, so a check at that moment already finds room. At the max_open limit *wake stays
// untouched, since there a connection has to end first.
bool Load::HasBudget(Source& src, SteadyTime now, SteadyTime* wake) const {
  const auto span = plan_.window + plan_.window_margin;
  while (!src.ended.empty() && src.ended.front() <= now - span) src.ended.pop_front();
  if (src.open >= plan_.max_open) return false;
  if (static_cast<size_t>(src.open) + src.ended.size() < static_cast<size_t>(plan_.max_window)) {
    return true;
  }
  if (!src.ended.empty()) *wake = std::min(*wake, src.ended.front() + span);
  return false;
}

// The counts go up before the first step that can fail, because Finish takes them down again on
// each failure path. A failed start thus uses window budget too.
void Load::Start(Slot& s) {
  Source& src = sources_[s.source];
  ++src.open;
  ++active_;
  s.active = true;
  s.waiting = false;
  s.sent = 0;
  s.got.clear();
  s.start = Clock::now();
  s.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.fd.valid()) return Finish(s, Outcome::kConnect, "socket");
  // With this option bind fixes the address and leaves the choice of port to connect, so the bind
  // itself does not reserve a port.
  const int one = 1;
  ::setsockopt(s.fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
  const sockaddr_in local = MakeSockaddr(plan_.first_source + s.source, 0);
  const sockaddr_in remote = MakeSockaddr(kLoopback, plan_.port);
  if (::bind(s.fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    return Finish(s, Outcome::kConnect, fmt::format("bind: {}", std::strerror(errno)));
  }
  if (::connect(s.fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0 &&
      errno != EINPROGRESS) {
    return Finish(s, Outcome::kConnect, fmt::format("connect: {}", std::strerror(errno)));
  }
  epoll_event ev{};
  // Registered once for both directions. Edge-triggered events report changes, so SendMore and
  // ReadMore must go on until EAGAIN or the end, or the connection could stall.
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u32 = static_cast<uint32_t>(&s - slots_.data());
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, s.fd.get(), &ev) != 0) {
    Finish(s, Outcome::kConnect, "epoll_ctl");
  }
}

// Can stop partway and resume at the next EPOLLOUT: if 200 of 300 bytes went out, sent is 200 and
// the next call offers the last 100.
void Load::SendMore(Slot& s) {
  while (s.sent < plan_.request.size()) {
    const ssize_t n = ::send(s.fd.get(), plan_.request.data() + s.sent,
                             plan_.request.size() - s.sent, MSG_NOSIGNAL);
    if (n > 0) {
      s.sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == ENOTCONN)) return;  // not connected yet, or full
    if (n < 0 && errno == ECONNREFUSED) return Finish(s, Outcome::kConnect, "connection refused");
    // The peer may have answered (a refusal) and closed before reading the
    // whole request: the read decides.
    s.sent = plan_.request.size();
  }
}

// The reply ends when the peer closes, not when Content-Length is reached, so the request must
// make the server close. A complete reply on a connection left open ends as a timeout.
void Load::ReadMore(Slot& s) {
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::recv(s.fd.get(), buf, sizeof(buf), 0);
    if (n > 0) {
      s.got.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      std::string why;
      const Outcome o = Judge(plan_.check, s.got, &why);
      return Finish(s, o, why);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return;
    if (errno == ECONNREFUSED && s.got.empty()) {
      return Finish(s, Outcome::kConnect, "connection refused");
    }
    // A reset after a complete refusal is still a refusal.
    const Outcome o = s.got.starts_with(kRefusal) ? Outcome::kRefused : Outcome::kReset;
    return Finish(s, o, std::strerror(errno));
  }
}

// Error events go to both calls so that send or recv can fetch the errno. Active is tested again
// because SendMore may have finished the slot and closed its socket.
void Load::Handle(Slot& s, uint32_t events) {
  if (s.active && s.sent < plan_.request.size() && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
    SendMore(s);
  }
  if (s.active && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) ReadMore(s);
}

// Open plus ended stays the same for the address: 3 open and 10 ended become 2 and 11, so max_open
// is relieved at once but max_window only with time. Appending the current time keeps the list
// oldest first, as HasBudget needs.
void Load::Finish(Slot& s, Outcome outcome, std::string why) {
  const SteadyTime now = Clock::now();
  s.fd.reset();  // closing also leaves the epoll set
  s.active = false;
  --active_;
  Source& src = sources_[s.source];
  --src.open;
  src.ended.push_back(now);
  ++result_.outcomes[static_cast<int>(outcome)];
  if (outcome == Outcome::kOk) {
    result_.latency_ms.Add(std::chrono::duration<double, std::milli>(now - s.start).count());
  } else if (result_.first_failure.empty()) {
    result_.first_failure =
        fmt::format("{} ({}): \"{}\"", OutcomeName(outcome), why, EscapeBytes(s.got, 200));
  }
}

LoadResult Load::Run(const std::atomic<bool>& interrupted) {
  result_.started = Clock::now();
  const SteadyTime stop_starting = result_.started + plan_.duration;
  std::vector<epoll_event> events(256);
  SteadyTime next_timeout_scan = result_.started + kTick;
  SteadyTime last = result_.started;
  double open_area = 0;  // connection-seconds while starting
  // Bounded: the loop ends at the latest conn_timeout after stop_starting;
  // the count only guards against a clock that stands still.
  for (long long round = 0; round < 1'000'000'000; ++round) {
    const SteadyTime now = Clock::now();
    if (now < stop_starting) {
      open_area += active_ * std::chrono::duration<double>(now - last).count();
    }
    last = now;
    result_.max_open = std::max(result_.max_open, active_);
    const bool starting = now < stop_starting && !interrupted.load();
    if (interrupted.load()) {
      for (Slot& s : slots_) {
        if (s.active) Finish(s, Outcome::kTimeout, "interrupted");
      }
    }
    if (!starting && active_ == 0) break;

    SteadyTime wake = now + kTick;
    if (starting) {
      wake = std::min(wake, stop_starting);
      for (Slot& s : slots_) {
        if (s.active) continue;
        if (HasBudget(sources_[s.source], now, &wake)) {
          Start(s);
        } else if (!s.waiting) {
          // Makes a wait count once however many rounds it lasts; Start clears it.
          s.waiting = true;
          ++result_.budget_waits;
        }
      }
    }
    if (now >= next_timeout_scan) {
      for (Slot& s : slots_) {
        // A slot started in this round has a start later than now; the difference is negative, so
        // it does not time out.
        if (s.active && now - s.start > plan_.conn_timeout) {
          Finish(s, Outcome::kTimeout, "no complete reply in time");
        }
      }
      next_timeout_scan = now + kTick;
    }
    // Rounded up, since 0.4 ms cut to 0 would make the loop spin.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()),
                               static_cast<int>(std::clamp<long long>(wait, 0, 100)));
    // A failed wait returns -1 and skips the loop. A batch names a socket at most once and Handle
    // starts nothing, so no event hits a newer connection in the same slot.
    for (int i = 0; i < n; ++i) Handle(slots_[events[i].data.u32], events[i].events);
  }
  result_.ended = Clock::now();
  const double starting_s =
      std::chrono::duration<double>(std::min(result_.ended, stop_starting) - result_.started)
          .count();
  result_.mean_open = starting_s > 0 ? open_area / starting_s : 0;
  return std::move(result_);
}

}  // namespace

std::string_view OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kOk:
      return "ok";
    case Outcome::kConnect:
      return "connect failed";
    case Outcome::kReset:
      return "reset";
    case Outcome::kRefused:
      return "refused (429)";
    case Outcome::kShort:
      return "short reply";
    case Outcome::kBad:
      return "wrong reply";
    case Outcome::kTimeout:
      return "timeout";
  }
  return "?";
}

LoadResult RunLoad(const LoadPlan& plan, const std::atomic<bool>& interrupted) {
  UniqueFd epoll_fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_fd.valid()) {
    LoadResult r;
    r.first_failure = "epoll_create1 failed";
    r.outcomes[static_cast<int>(Outcome::kConnect)] = 1;
    return r;
  }
  Load load(plan, epoll_fd.get());
  return load.Run(interrupted);
}

// The limit counts input bytes; the output can be longer, as a tab becomes \x09. Quotes are
// escaped because Finish puts the text between quotes.
std::string EscapeBytes(std::string_view bytes, size_t max) {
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

}  // namespace lumra::loadbench
