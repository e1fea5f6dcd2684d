#include "net/front_end.h"

#include <netdb.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/request_reader.h"
#include "net/texts.h"

namespace lumra::net {
namespace {

constexpr size_t kScratchBytes = 64 * 1024;
constexpr size_t kMaxLingerBytes = 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
constexpr int kListenBacklog = 4096;
constexpr int kAcceptsPerWakeup = 256;

// Marks for the two non-connection descriptors in epoll.
char kListenerTag;
char kWakeTag;

using Clock = std::chrono::steady_clock;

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

}  // namespace

struct FrontEnd::Pending final : public CommandGate {
  Pending(FrontEnd& fe, std::unique_ptr<Conn> c, bool admitted_)
      : front_end(fe), conn(std::move(c)), reader(this), admitted(admitted_) {}

  std::optional<std::string> Gate(std::string_view line) override {
    return front_end.handler_.GateCommand(*conn, line);
  }

  FrontEnd& front_end;
  std::unique_ptr<Conn> conn;
  RequestReader reader;
  bool admitted;
  bool lingering = false;
  size_t drained = 0;
  Clock::time_point deadline{};
};

struct ConnJob final : public Job {
  ConnJob(FrontEnd& fe, std::unique_ptr<Conn> c) : front_end(fe), conn(std::move(c)) {}
  void Run() override {
    if (command) {
      front_end.handler_.HandleCommand(*conn, std::move(line));
    } else {
      front_end.handler_.HandleHTTP(*conn, std::move(request));
    }
    front_end.HandBack(std::move(conn));
  }
  FrontEnd& front_end;
  std::unique_ptr<Conn> conn;
  bool command = false;
  std::string line;
  HttpRequest request;
};

FrontEnd::FrontEnd(ConnectionHandler& handler, AdmissionTable& admission)
    : handler_(handler), admission_(admission), scratch_(kScratchBytes) {}

FrontEnd::~FrontEnd() {
  CloseAll();
  workers_.Shutdown();
  DrainHandBacks();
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
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  long long port_num = -1;
  for (char c : port)
    if (c < '0' || c > '9') port_num = -2;
  if (port_num == -1 && !port.empty() && port.size() <= 5) port_num = std::stoll(port);
  if (port_num < 0 || port_num > 65535) return Status::Error(what + ": invalid port");
  if (host.empty()) hints.ai_family = AF_INET6;  // all interfaces, both families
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

  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!epoll_.valid() || !wake_.valid()) return Status::Errno(what + ": epoll", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &kListenerTag;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &ev);
  ev.data.ptr = &kWakeTag;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
  listener_ = std::move(fd);
  return Status::Ok();
}

void FrontEnd::Stop() {
  stop_.store(true);
  if (wake_.valid()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof(one));
  }
}

void FrontEnd::Run() {
  epoll_event events[64];
  auto last_expiry = Clock::now();
  while (!stop_.load()) {
    int timeout = -1;
    const bool any_lingering = lingering_ > 0;
    if (any_lingering) timeout = 500;
    if (accept_paused_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(accept_resume_ - Clock::now());
      int ms = left.count() < 1 ? 1 : static_cast<int>(left.count());
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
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
      accept_paused_ = false;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &kListenerTag;
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &ev);
    }
    if (any_lingering && now - last_expiry >= std::chrono::milliseconds(500)) {
      last_expiry = now;
      ExpireLingering();
    }
  }
  listener_.reset();
  CloseAll();
  {
    // Wake handlers blocked on a slow peer so that they finish.
    std::lock_guard lock(mu_);
    for (int fd : in_handlers_) ::shutdown(fd, SHUT_RDWR);
  }
  workers_.Shutdown();
  DrainHandBacks();
  CloseAll();
}

void FrontEnd::AcceptReady() {
  for (int i = 0; i < kAcceptsPerWakeup; ++i) {
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    int fd = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      handler_.AcceptError(Status::Errno("accept tcp", err));
      // Out of descriptors or memory: pause accepting briefly rather than
      // spinning on an error that will not clear by itself at once.
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
      accept_paused_ = true;
      accept_resume_ = Clock::now() + kAcceptPause;
      return;
    }
    auto conn = std::make_unique<Conn>(UniqueFd(fd), peer, len);
    const bool admitted = admission_.registerConnection(conn->client_ip());
    auto* p = new Pending(*this, std::move(conn), admitted);
    pending_.insert(p);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = p;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
    if (!admitted) ReplyAndLinger(p, kEmpty429);
  }
}

void FrontEnd::ReadReady(Pending* p) {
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
  switch (step) {
    case RequestReader::Step::kNeedMore: return;
    case RequestReader::Step::kReply: ReplyAndLinger(p, p->reader.reply()); return;
    case RequestReader::Step::kClose: Close(p); return;
    case RequestReader::Step::kCommand: Dispatch(p, true); return;
    case RequestReader::Step::kHttp: Dispatch(p, false); return;
  }
}

void FrontEnd::ReplyAndLinger(Pending* p, std::string_view reply) {
  // A fresh socket's send buffer always holds these short replies.
  [[maybe_unused]] ssize_t n = ::send(p->conn->fd(), reply.data(), reply.size(), MSG_NOSIGNAL);
  ::shutdown(p->conn->fd(), SHUT_WR);
  p->lingering = true;
  ++lingering_;
  p->deadline = Clock::now() + kLingerTime;
  if (DrainSome(p->conn->fd(), scratch_, p->drained)) Close(p);
}

void FrontEnd::Dispatch(Pending* p, bool command) {
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, p->conn->fd(), nullptr);
  auto job = std::make_unique<ConnJob>(*this, std::move(p->conn));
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
    std::lock_guard lock(mu_);
    in_handlers_.insert(fd);
  }
  if (!workers_.Submit(std::move(job))) {
    // No thread could run it: the connection is already closed, unanswered.
    std::lock_guard lock(mu_);
    in_handlers_.erase(fd);
    admission_.unregisterConnection(key);
  }
}

void FrontEnd::HandBack(std::unique_ptr<Conn> conn) {
  const int fd = conn->fd();
  ::shutdown(fd, SHUT_WR);
  std::vector<char> scratch(4096);
  size_t drained = 0;
  bool finished = DrainSome(fd, scratch, drained);
  std::lock_guard lock(mu_);
  in_handlers_.erase(fd);
  if (finished) {
    admission_.unregisterConnection(conn->client_ip());
    return;  // conn closes here
  }
  handed_back_.push_back(std::move(conn));
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof(one));
}

void FrontEnd::DrainHandBacks() {
  std::vector<std::unique_ptr<Conn>> back;
  {
    std::lock_guard lock(mu_);
    back.swap(handed_back_);
  }
  for (auto& conn : back) {
    const int fd = conn->fd();
    auto* p = new Pending(*this, std::move(conn), true);
    p->lingering = true;
    ++lingering_;
    p->deadline = Clock::now() + kLingerTime;
    pending_.insert(p);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = p;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
  }
}

void FrontEnd::Close(Pending* p) {
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, p->conn->fd(), nullptr);
  if (p->admitted) admission_.unregisterConnection(p->conn->client_ip());
  if (p->lingering) --lingering_;
  pending_.erase(p);
  delete p;
}

void FrontEnd::ExpireLingering() {
  const auto now = Clock::now();
  std::vector<Pending*> expired;
  for (Pending* p : pending_)
    if (p->lingering && now >= p->deadline) expired.push_back(p);
  for (Pending* p : expired) Close(p);
}

void FrontEnd::CloseAll() {
  std::vector<Pending*> all(pending_.begin(), pending_.end());
  for (Pending* p : all) Close(p);
}

}  // namespace lumra::net
