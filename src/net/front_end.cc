#include "net/front_end.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <thread>

#include "http/request_reader.h"
#include "http/texts.h"

namespace lumra::net {

using http::HttpRequest;
using http::RequestReader;

namespace {

constexpr size_t kScratchBytes = 16 * 1024;
constexpr size_t kMaxLingerBytes = 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
// The least time between two reports of connections closed for an
// unfinished request.
constexpr auto kReportInterval = std::chrono::minutes(1);
constexpr int kListenBacklog = 4096;
// One accept per wake-up, like nginx without multi_accept: the loops take
// turns at the listener instead of one of them taking a whole burst.
constexpr int kAcceptsPerWakeup = 1;

// Marks for the two non-connection descriptors in each epoll set.
char kListenerTag;
char kWakeTag;

using Clock = std::chrono::steady_clock;

struct Pending;

// Reads and drops what the peer sent. Returns true when the connection is
// finished with (end of stream, an error, or too much input).
bool DrainSome(int fd, std::vector<char>& scratch, size_t& drained) {
  while (true) {
    ssize_t n = ::recv(fd, scratch.data(), scratch.size(), 0);
    if (n > 0) {
      drained += static_cast<size_t>(n);
      if (drained > kMaxLingerBytes) return true;
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// True when the peer has nothing more in flight: no unread byte waits in the
// socket. Closing such a socket sends a clean FIN. Data still waiting would
// turn the close into a reset, so then the connection must linger.
bool PeerIsQuiet(int fd) {
  char c;
  while (true) {
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
}

// One connection held by a loop: being read, or lingering after its reply.
struct Pending final : public http::CommandGate {
  Pending(ConnectionHandler& h, std::unique_ptr<Conn> c, bool admitted_)
      : handler(h), conn(std::move(c)), reader(this), admitted(admitted_) {}

  std::optional<std::string> Gate(std::string_view line) override {
    return handler.GateCommand(*conn, line);
  }

  ConnectionHandler& handler;
  std::unique_ptr<Conn> conn;
  RequestReader reader;
  bool admitted;
  bool lingering = false;
  size_t drained = 0;
  Clock::time_point deadline{};  // of the linger
  // While the request is being read: when it must be complete, and the
  // connection's place in its loop's list of requests being read.
  bool reading = false;
  Clock::time_point request_deadline{};
  std::list<Pending*>::iterator reading_pos{};
};

}  // namespace

// One event loop: its epoll set (with the shared listener), the connections
// it holds, and the queue through which workers hand connections back.
class FrontEnd::Loop {
 public:
  explicit Loop(FrontEnd& fe) : fe_(fe), scratch_(kScratchBytes) {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &kWakeTag;
    if (epoll_.valid() && wake_.valid() &&
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) {
      wake_.reset();  // a loop that cannot be woken is not valid
    }
  }
  ~Loop() { CloseAll(); }

  bool valid() const { return epoll_.valid() && wake_.valid(); }
  // Returns false when epoll refuses the listener.
  bool WatchListener() {
    epoll_event ev{};
    // Every loop waits on the one listener; only one is woken per arrival.
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &kListenerTag;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fe_.listener_.get(), &ev) == 0;
  }
  // Removing a descriptor that is not watched fails harmlessly (ENOENT).
  void UnwatchListener() {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fe_.listener_.get(), nullptr);
  }
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof(one));
  }
  void Run();
  // After Run: take back what workers returned and close everything.
  void Finish() {
    DrainHandBacks();
    CloseAll();
  }
  // From a worker whose handler returned.
  void HandBack(std::unique_ptr<Conn> conn);

 private:
  // Adds a connection to the epoll set; false when epoll refuses it.
  bool Watch(Pending* p) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = p;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, p->conn->fd(), &ev) == 0;
  }
  void AcceptReady();
  void ReadReady(Pending* p);
  void ReplyAndLinger(Pending* p, std::string_view reply);
  void StartLinger(Pending* p);
  void Dispatch(Pending* p, bool command);
  void FinishAnswered(Pending* p);
  void DrainHandBacks();
  void Close(Pending* p);
  void ExpireLingering();
  // Takes p off the list of requests being read (once its request is
  // complete or refused, or it closes).
  void StopReading(Pending* p);
  // Closes, unanswered, the connections whose request is overdue; returns
  // how many.
  uint64_t ExpireUnfinished(Clock::time_point now);
  // The epoll wait in milliseconds until the next thing falls due (-1:
  // none).
  int WaitMillis(Clock::time_point now) const;
  void CloseAll();

  FrontEnd& fe_;
  UniqueFd epoll_;
  UniqueFd wake_;
  std::vector<char> scratch_;
  std::unordered_set<Pending*> pending_;
  // Connections whose request is being read, oldest accept (and so earliest
  // deadline) first.
  std::list<Pending*> reading_;
  // This loop closed connections for an unfinished request that may not be
  // reported yet.
  bool report_due_ = false;
  size_t lingering_ = 0;
  bool accept_paused_ = false;
  Clock::time_point accept_resume_{};

  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> handed_back_;  // guarded by mu_
};

struct ConnJob final : public Job {
  ConnJob(FrontEnd& fe, FrontEnd::Loop& l, std::unique_ptr<Conn> c)
      : front_end(fe), loop(l), conn(std::move(c)) {}
  void Run() override {
    if (command) {
      front_end.handler_.HandleCommand(*conn, std::move(line));
    } else {
      front_end.handler_.HandleHTTP(*conn, std::move(request));
    }
    loop.HandBack(std::move(conn));
  }
  FrontEnd& front_end;
  FrontEnd::Loop& loop;
  std::unique_ptr<Conn> conn;
  bool command = false;
  std::string line;
  HttpRequest request;
};

FrontEnd::FrontEnd(ConnectionHandler& handler, AdmissionTable& admission, size_t loops,
                   std::chrono::milliseconds request_limit)
    : handler_(handler), admission_(admission), request_limit_(request_limit) {
  if (loops == 0) {
    const unsigned cores = std::thread::hardware_concurrency();
    loops = cores == 0 ? 1 : (cores > 4 ? 4 : cores);
  }
  for (size_t i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Loop>(*this));
}

FrontEnd::~FrontEnd() {
  Stop();
  workers_.Shutdown();
  for (auto& loop : loops_) loop->Finish();
}

Status FrontEnd::Listen(const std::string& address) {
  const std::string what = "listen tcp " + address;
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Status::Error(what + ": missing port in address");
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return Status::Error(what + ": missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Status::Error(what + ": too many colons in address");
  }
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  if (!digits || std::stol(port) > 65535) return Status::Error(what + ": invalid port");
  addrinfo hints{};
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;  // empty: every interface, both families
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return Status::Error(what + ": " + ::gai_strerror(gai));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);

  UniqueFd fd(::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Status::Errno(what + ": socket", errno);
  int one = 1, zero = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (res->ai_family == AF_INET6 && host.empty()) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  }
  if (::bind(fd.get(), res->ai_addr, res->ai_addrlen) != 0) {
    return Status::Errno(what + ": bind", errno);
  }
  if (::listen(fd.get(), kListenBacklog) != 0) return Status::Errno(what + ": listen", errno);
  for (auto& loop : loops_) {
    if (!loop->valid()) return Status::Error(what + ": epoll: cannot create");
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof(bound);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    return Status::Errno(what + ": getsockname", errno);
  }
  const uint16_t bound_port = bound.ss_family == AF_INET6
                                  ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
  bound_address_ = address.substr(0, colon + 1) + std::to_string(bound_port);
  listener_ = std::move(fd);
  for (auto& loop : loops_) {
    if (!loop->WatchListener()) {
      const int err = errno;
      for (auto& l : loops_) l->UnwatchListener();
      listener_.reset();
      return Status::Errno(what + ": epoll", err);
    }
  }
  return Status::Ok();
}

void FrontEnd::Stop() {
  stop_.store(true);
  for (auto& loop : loops_) loop->Wake();
}

void FrontEnd::Run() {
  std::vector<std::thread> others;
  for (size_t i = 1; i < loops_.size(); ++i) {
    others.emplace_back([loop = loops_[i].get()] { loop->Run(); });
  }
  loops_[0]->Run();
  for (auto& t : others) t.join();
  listener_.reset();
  {
    // Wake handlers blocked on a slow peer so that they finish.
    std::lock_guard lock(mu_);
    for (int fd : in_handlers_) ::shutdown(fd, SHUT_RDWR);
  }
  workers_.Shutdown();
  for (auto& loop : loops_) loop->Finish();
  ReportUnfinished(Clock::now(), true);
}

void FrontEnd::ReportUnfinished(Clock::time_point now, bool final) {
  const int64_t now_ticks = now.time_since_epoch().count();
  int64_t due = next_report_.load();
  if (!final) {
    // One loop wins the report; the others find the next one due later.
    if (now_ticks < due) return;
    const int64_t next = (now + kReportInterval).time_since_epoch().count();
    if (!next_report_.compare_exchange_strong(due, next)) return;
  }
  const uint64_t count = unreported_.exchange(0);
  if (count > 0) handler_.UnfinishedRequestsClosed(count, request_limit_);
}

int FrontEnd::Loop::WaitMillis(Clock::time_point now) const {
  std::optional<Clock::time_point> next;
  const auto earliest = [&next](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  if (lingering_ > 0) earliest(now + std::chrono::milliseconds(500));
  if (accept_paused_) earliest(accept_resume_);
  if (!reading_.empty()) earliest(reading_.front()->request_deadline);
  if (report_due_) earliest(Clock::time_point(Clock::duration(fe_.next_report_.load())));
  if (!next) return -1;
  if (*next <= now) return 0;
  // Rounded up, so that the loop does not wake just before the deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

void FrontEnd::Loop::Run() {
  epoll_event events[64];
  auto last_expiry = Clock::now();
  while (!fe_.stop_.load()) {
    const int timeout = WaitMillis(Clock::now());
    int n = ::epoll_wait(epoll_.get(), events, 64, timeout);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &kListenerTag) {
        AcceptReady();
      } else if (tag == &kWakeTag) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(wake_.get(), &v, sizeof(v));
        DrainHandBacks();
      } else {
        ReadReady(static_cast<Pending*>(tag));
      }
    }
    const auto now = Clock::now();
    if (accept_paused_ && now >= accept_resume_) {
      // Should epoll refuse the listener again, try again after a pause.
      if (WatchListener()) {
        accept_paused_ = false;
      } else {
        accept_resume_ = now + kAcceptPause;
      }
    }
    if (lingering_ > 0 && now - last_expiry >= std::chrono::milliseconds(500)) {
      last_expiry = now;
      ExpireLingering();
    }
    if (const uint64_t closed = ExpireUnfinished(now); closed > 0) {
      fe_.unreported_.fetch_add(closed);
      report_due_ = true;
    }
    if (report_due_ && now.time_since_epoch().count() >= fe_.next_report_.load()) {
      // Whichever loop made the report, it held this loop's count too.
      fe_.ReportUnfinished(now, false);
      report_due_ = false;
    }
  }
  UnwatchListener();
  CloseAll();
}

void FrontEnd::Loop::AcceptReady() {
  for (int i = 0; i < kAcceptsPerWakeup; ++i) {
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    int fd = ::accept4(fe_.listener_.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      fe_.handler_.AcceptError(Status::Errno("accept tcp", err));
      // Out of descriptors or memory: pause accepting briefly rather than
      // spinning on an error that will not clear by itself at once.
      UnwatchListener();
      accept_paused_ = true;
      accept_resume_ = Clock::now() + kAcceptPause;
      return;
    }
    auto conn = std::make_unique<Conn>(UniqueFd(fd), peer, len);
    const bool admitted = fe_.admission_.registerConnection(conn->client_ip());
    auto* p = new Pending(fe_.handler_, std::move(conn), admitted);
    pending_.insert(p);
    if (!Watch(p)) {
      Close(p);  // epoll is out of memory: drop the connection unanswered
      continue;
    }
    if (!admitted) {
      ReplyAndLinger(p, http::kEmpty429);
      continue;
    }
    p->reading = true;
    p->request_deadline = Clock::now() + fe_.request_limit_;
    p->reading_pos = reading_.insert(reading_.end(), p);
  }
}

void FrontEnd::Loop::ReadReady(Pending* p) {
  const int fd = p->conn->fd();
  if (p->lingering) {
    if (DrainSome(fd, scratch_, p->drained)) Close(p);
    return;
  }
  RequestReader::Step step = RequestReader::Step::kNeedMore;
  while (step == RequestReader::Step::kNeedMore) {
    ssize_t n = ::recv(fd, scratch_.data(), scratch_.size(), 0);
    if (n > 0) {
      step = p->reader.Feed(std::string_view(scratch_.data(), static_cast<size_t>(n)));
      if (static_cast<size_t>(n) < scratch_.size()) break;
    } else if (n == 0) {
      step = p->reader.FeedEof();
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else {
      step = p->reader.FeedError();
    }
  }
  ConnectionHandler& h = fe_.handler_;
  switch (step) {
    case RequestReader::Step::kNeedMore: return;
    case RequestReader::Step::kReply: return ReplyAndLinger(p, p->reader.reply());
    case RequestReader::Step::kClose: return Close(p);
    case RequestReader::Step::kCommand:
      if (!h.CommandAnswersAtOnce(p->reader.command())) return Dispatch(p, true);
      h.HandleCommand(*p->conn, std::move(p->reader.command()));
      return FinishAnswered(p);
    case RequestReader::Step::kHttp:
      if (!h.HTTPAnswersAtOnce(p->reader.request())) return Dispatch(p, false);
      h.HandleHTTP(*p->conn, std::move(p->reader.request()));
      return FinishAnswered(p);
  }
}

void FrontEnd::Loop::ReplyAndLinger(Pending* p, std::string_view reply) {
  // A fresh socket's send buffer always holds these short replies.
  [[maybe_unused]] ssize_t n = ::send(p->conn->fd(), reply.data(), reply.size(), MSG_NOSIGNAL);
  StartLinger(p);
}

void FrontEnd::Loop::StartLinger(Pending* p) {
  StopReading(p);
  ::shutdown(p->conn->fd(), SHUT_WR);
  if (!p->lingering) {
    p->lingering = true;
    ++lingering_;
  }
  p->deadline = Clock::now() + kLingerTime;
  if (DrainSome(p->conn->fd(), scratch_, p->drained)) Close(p);
}

void FrontEnd::Loop::FinishAnswered(Pending* p) {
  if (PeerIsQuiet(p->conn->fd())) return Close(p);
  StartLinger(p);
}

void FrontEnd::Loop::Dispatch(Pending* p, bool command) {
  // The socket stays open, so epoll must forget it before a worker owns it;
  // this cannot fail for a descriptor that is watched.
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, p->conn->fd(), nullptr);
  StopReading(p);
  // A worker may wait for a slow peer, within the stall limit.
  p->conn->set_write_wait(kWriteStallLimit);
  auto job = std::make_unique<ConnJob>(fe_, *this, std::move(p->conn));
  job->command = command;
  if (command) {
    job->line = std::move(p->reader.command());
  } else {
    job->request = std::move(p->reader.request());
  }
  pending_.erase(p);
  delete p;
  const int fd = job->conn->fd();
  const std::string key = job->conn->client_ip();
  {
    std::lock_guard lock(fe_.mu_);
    fe_.in_handlers_.insert(fd);
  }
  if (!fe_.workers_.Submit(std::move(job))) {
    // No thread could run it: the connection is already closed, unanswered.
    {
      std::lock_guard lock(fe_.mu_);
      fe_.in_handlers_.erase(fd);
    }
    fe_.admission_.unregisterConnection(key);
  }
}

void FrontEnd::Loop::HandBack(std::unique_ptr<Conn> conn) {
  const int fd = conn->fd();
  bool finished = PeerIsQuiet(fd);
  if (!finished) {
    ::shutdown(fd, SHUT_WR);
    std::vector<char> scratch(4096);
    size_t drained = 0;
    finished = DrainSome(fd, scratch, drained);
  }
  {
    std::lock_guard lock(fe_.mu_);
    fe_.in_handlers_.erase(fd);
  }
  if (finished) {
    fe_.admission_.unregisterConnection(conn->client_ip());
    return;  // conn closes here
  }
  {
    std::lock_guard lock(mu_);
    handed_back_.push_back(std::move(conn));
  }
  Wake();
}

void FrontEnd::Loop::DrainHandBacks() {
  std::vector<std::unique_ptr<Conn>> back;
  {
    std::lock_guard lock(mu_);
    back.swap(handed_back_);
  }
  for (auto& conn : back) {
    auto* p = new Pending(fe_.handler_, std::move(conn), true);
    p->lingering = true;
    ++lingering_;
    p->deadline = Clock::now() + kLingerTime;
    pending_.insert(p);
    if (!Watch(p)) Close(p);
  }
}

void FrontEnd::Loop::StopReading(Pending* p) {
  if (!p->reading) return;
  reading_.erase(p->reading_pos);
  p->reading = false;
}

uint64_t FrontEnd::Loop::ExpireUnfinished(Clock::time_point now) {
  uint64_t closed = 0;
  while (!reading_.empty() && reading_.front()->request_deadline <= now) {
    Close(reading_.front());  // without a reply
    ++closed;
  }
  return closed;
}

void FrontEnd::Loop::Close(Pending* p) {
  StopReading(p);
  // Closing the socket (its only descriptor) also takes it out of epoll.
  if (p->admitted) fe_.admission_.unregisterConnection(p->conn->client_ip());
  if (p->lingering) --lingering_;
  pending_.erase(p);
  delete p;
}

void FrontEnd::Loop::ExpireLingering() {
  const auto now = Clock::now();
  std::vector<Pending*> expired;
  for (Pending* p : pending_)
    if (p->lingering && now >= p->deadline) expired.push_back(p);
  for (Pending* p : expired) Close(p);
}

void FrontEnd::Loop::CloseAll() {
  std::vector<Pending*> all(pending_.begin(), pending_.end());
  for (Pending* p : all) Close(p);
}

}  // namespace lumra::net
