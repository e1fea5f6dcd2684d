#include "addr/addr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "testing/loopback_http_server.h"

namespace lumra::addr {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(ExtractIPv4, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"192.168.1.5", "192.168.1.5"},
      {"192.168.1.5/24", "192.168.1.5"},
      {"127.0.0.1/8", "127.0.0.1"},
      {"::ffff:10.0.0.2", "10.0.0.2"},
      {"::ffff:10.0.0.2/120", "10.0.0.2"},
      {"::ffff:a00:3", "10.0.0.3"},
      {"::1", ""},
      {"fe80::1/64", ""},
      {"::10.0.0.2", ""},  // IPv4-compatible, not IPv4-mapped
      {"2001:db8::1", ""},
      {"", ""},
      {"/24", ""},
      {"300.1.1.1", ""},
      {"host.lan", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(extractIPv4(c.in), c.want);
  }
}

TEST(ExtractIPv4, SocketAddresses) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, "172.16.4.9", &v4.sin_addr), 1);
  EXPECT_EQ(extractIPv4(reinterpret_cast<const sockaddr*>(&v4)), "172.16.4.9");

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:192.0.2.33", &v6.sin6_addr), 1);
  EXPECT_EQ(extractIPv4(reinterpret_cast<const sockaddr*>(&v6)), "192.0.2.33");
  ASSERT_EQ(::inet_pton(AF_INET6, "fd00::5", &v6.sin6_addr), 1);
  EXPECT_EQ(extractIPv4(reinterpret_cast<const sockaddr*>(&v6)), "");

  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_EQ(extractIPv4(&other), "");
  EXPECT_EQ(extractIPv4(static_cast<const sockaddr*>(nullptr)), "");
}

// RunInNetNamespace runs fn in a forked child with a network namespace of
// its own, which starts with one loopback interface that is down and has no
// address. Returns fn's text, or one beginning "SKIP " when the namespace
// cannot be made.
std::string RunInNetNamespace(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "SKIP pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      out = "SKIP no network namespace";
    } else {
      out = fn();
    }
    ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  const auto deadline = SteadyClock::now() + std::chrono::seconds(20);
  while (SteadyClock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return out;
}

bool SetLoopbackUp(int sock, bool up) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) return false;
  if (up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
  }
  return ::ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
}

bool AddAddress(int sock, const char* label, const char* ip) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, label, IFNAMSIZ - 1);
  auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  sin->sin_family = AF_INET;
  if (::inet_pton(AF_INET, ip, &sin->sin_addr) != 1) return false;
  return ::ioctl(sock, SIOCSIFADDR, &ifr) == 0;
}

TEST(ResolveLocalIPv4, SkipsOnlyTheExactLoopbackAddress) {
  std::string got = RunInNetNamespace([]() -> std::string {
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    std::string out = "[" + resolveLocalIPv4() + "]";  // no address at all
    if (!SetLoopbackUp(sock.get(), true)) return "SKIP cannot bring lo up";
    out += "[" + resolveLocalIPv4() + "]";  // 127.0.0.1 and ::1 only
    if (!AddAddress(sock.get(), "lo:1", "127.0.1.1")) return "SKIP cannot add address";
    out += "[" + resolveLocalIPv4() + "]";
    // The interface's state does not matter.
    if (!SetLoopbackUp(sock.get(), false)) return "SKIP cannot bring lo down";
    out += "[" + resolveLocalIPv4() + "]";
    return out;
  });
  if (got.rfind("SKIP ", 0) == 0) GTEST_SKIP() << got;
  EXPECT_EQ(got, "[][][127.0.1.1][127.0.1.1]");
}

TEST(ResolveLocalIPv4, AddressOnADownInterfaceCounts) {
  std::string got = RunInNetNamespace([]() -> std::string {
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!AddAddress(sock.get(), "lo", "10.9.8.7")) return "SKIP cannot add address";
    return resolveLocalIPv4();
  });
  if (got.rfind("SKIP ", 0) == 0) GTEST_SKIP() << got;
  EXPECT_EQ(got, "10.9.8.7");
}

using EchoServer = ::lumra::testing::LoopbackHttpServer;
using ::lumra::testing::HttpRequest;

TEST(FetchPublicIP, ReturnsTheTrimmedBodyWhateverTheStatus) {
  const struct {
    const char* status;
    const char* body;
    const char* want;
  } cases[] = {
      {"200 OK", " \t203.0.113.7\r\n", "203.0.113.7"},
      {"500 Internal Server Error", "\n  <html>upstream broke</html>\n\n",
       "<html>upstream broke</html>"},
      {"404 Not Found", "", ""},
      {"200 OK", " \n\t ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + std::string(" ") + c.body);
    EchoServer server(
        [&](int fd, const HttpRequest&) { EchoServer::Respond(fd, c.status, c.body); });
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(fetchPublicIP(server.url()), c.want);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].head.rfind("GET / HTTP/1.1\r\n", 0), 0u)
        << server.requests()[0].head;
  }
}

TEST(FetchPublicIP, FollowsRedirects) {
  EchoServer server([](int fd, const HttpRequest& r) {
    const std::string path = r.target();
    if (path == "/") {
      EchoServer::Respond(fd, "302 Found", "", "Location: /hop\r\n");
    } else if (path == "/hop") {
      EchoServer::Respond(fd, "301 Moved Permanently", "", "Location: /ip\r\n");
    } else {
      EchoServer::Respond(fd, "200 OK", "198.51.100.9\n");
    }
  });
  EXPECT_EQ(fetchPublicIP(server.url()), "198.51.100.9");
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(FetchPublicIP, EndlessRedirectsFail) {
  EchoServer server([](int fd, const HttpRequest&) {
    EchoServer::Respond(fd, "302 Found", "", "Location: /\r\n");
  });
  EXPECT_EQ(fetchPublicIP(server.url()), "");
  EXPECT_EQ(server.requests().size(), 11u);  // the first request and 10 redirects
}

TEST(FetchPublicIP, OnlyHttpAndHttpsAreFetched) {
  const std::string local_file = std::filesystem::temp_directory_path() / "lumra-addr-local-ip";
  {
    UniqueFd fd(::open(local_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::write(fd.get(), "10.0.0.1", 8), 8);
  }
  EXPECT_EQ(fetchPublicIP("file://" + local_file), "");
  EchoServer server([&](int fd, const HttpRequest&) {
    EchoServer::Respond(fd, "302 Found", "", "Location: file://" + local_file + "\r\n");
  });
  EXPECT_EQ(fetchPublicIP(server.url()), "");
  ::unlink(local_file.c_str());
  EXPECT_EQ(fetchPublicIP("not a url"), "");
  EXPECT_EQ(fetchPublicIP(""), "");
}

TEST(FetchPublicIP, BodyLargerThanTheCapFails) {
  const std::string at_cap(kMaxPublicIPBodyBytes, '7');
  const std::string over_cap(kMaxPublicIPBodyBytes + 1, '7');
  {
    EchoServer server(
        [&](int fd, const HttpRequest&) { EchoServer::Respond(fd, "200 OK", at_cap); });
    EXPECT_EQ(fetchPublicIP(server.url()), at_cap);
  }
  {
    EchoServer server(
        [&](int fd, const HttpRequest&) { EchoServer::Respond(fd, "200 OK", over_cap); });
    EXPECT_EQ(fetchPublicIP(server.url()), "");
  }
  {
    // Without a declared length the body runs until the connection closes.
    EchoServer server([&](int fd, const HttpRequest&) {
      EchoServer::WriteAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + over_cap);
    });
    EXPECT_EQ(fetchPublicIP(server.url()), "");
  }
}

TEST(FetchPublicIP, ConnectionRefusedFails) {
  // A bound socket that does not listen refuses connections.
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  EXPECT_EQ(fetchPublicIP("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"), "");
}

// The time limit covers the whole exchange: a server that never answers,
// and one that stops halfway through the body. The limit here is short; the
// server would hold the connection for 10 s.
TEST(FetchPublicIP, TimeLimitCoversTheBody) {
  const std::function<void(int, const HttpRequest&)> stalls[] = {
      [](int fd, const HttpRequest&) { EchoServer::WaitForClientClose(fd); },
      [](int fd, const HttpRequest&) {
        EchoServer::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n203.0.");
        EchoServer::WaitForClientClose(fd);
      },
  };
  for (const auto& stall : stalls) {
    EchoServer server(stall);
    const auto start = SteadyClock::now();
    EXPECT_EQ(fetchPublicIP(server.url(), milliseconds(300)), "");
    EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// The connection of a transfer must not leak into a child started by
// another thread meanwhile. Checked while the transfer is stalled. (libcurl
// 7.88 makes its internal wake-up socket pairs without close-on-exec, and
// offers no option to change that; only network sockets are checked here.)
TEST(FetchPublicIP, ConnectionSocketIsCloseOnExec) {
  EchoServer server([](int fd, const HttpRequest&) { EchoServer::WaitForClientClose(fd); });
  bool connected = false;  // set by the thread below, read after its join
  // Network sockets of this process other than the server's, as
  // "fd cloexec" texts.
  auto network_sockets = [&server] {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(e.path().filename());
      int domain = 0;
      socklen_t len = sizeof(domain);
      if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) continue;
      if (domain != AF_INET && domain != AF_INET6) continue;
      sockaddr_in local{};
      socklen_t alen = sizeof(local);
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &alen) == 0 &&
          ntohs(local.sin_port) == server.port()) {
        continue;  // the test server's listener and its accepted connection
      }
      const int flags = ::fcntl(fd, F_GETFD);
      found.push_back(std::to_string(fd) + ((flags & FD_CLOEXEC) ? " cloexec" : " inheritable"));
    }
    return found;
  };
  std::vector<std::string> during;
  std::jthread checker([&] {
    connected = server.WaitForRequests(1);
    if (connected) during = network_sockets();
  });
  EXPECT_EQ(fetchPublicIP(server.url(), milliseconds(1500)), "");
  checker.join();
  ASSERT_TRUE(connected);
  ASSERT_FALSE(during.empty());
  for (const std::string& s : during) EXPECT_NE(s.find(" cloexec"), std::string::npos) << s;
}

// Shutdown does not wait for a fetch from an echo service that never
// answers: the stop ends it with "" long before its time limit. The bound
// only guards against a hang.
TEST(FetchPublicIP, StopEndsAFetchAtOnce) {
  EchoServer server([](int fd, const HttpRequest&) { EchoServer::WaitForClientClose(fd); });
  bool connected = false;  // set by the thread below, read after its join
  std::stop_source stop;
  std::jthread stopper([&] {
    connected = server.WaitForRequests(1);
    stop.request_stop();
  });
  const auto start = SteadyClock::now();
  EXPECT_EQ(fetchPublicIP(server.url(), stop.get_token(), std::chrono::seconds(20)), "");
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(5));
  stopper.join();
  EXPECT_TRUE(connected);
  // A stop requested beforehand sends nothing.
  EXPECT_EQ(fetchPublicIP(server.url(), stop.get_token()), "");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(FetchPublicIP, ConcurrentFetchesEachGetTheirAnswer) {
  EchoServer server([](int fd, const HttpRequest& r) {
    EchoServer::Respond(fd, "200 OK", "192.0.2." + r.target().substr(1) + "\n");
  });
  constexpr int kThreads = 8;
  std::vector<std::string> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { got[i] = fetchPublicIP(server.url("/" + std::to_string(i))); });
    }
  }
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(got[i], "192.0.2." + std::to_string(i));
}

}  // namespace
}  // namespace lumra::addr
