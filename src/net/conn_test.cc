#include "net/conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>

#include <array>
#include <fstream>
#include <chrono>
#include <string>
#include <thread>

#include "testing/temp_dir.h"

namespace lumra::net {
namespace {

using namespace std::chrono_literals;

struct Pair {
  Pair() {
    std::array<int, 2> sv{};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv.data()), 0);
    sockaddr_storage none{};
    conn = std::make_unique<Conn>(UniqueFd(sv[0]), none, 0);
    peer = UniqueFd(sv[1]);
  }
  std::unique_ptr<Conn> conn;
  UniqueFd peer;
};

// Reads everything the peer end receives until the writer closes, starting
// after a pause so that the writer meets a full buffer and partial writes.
std::string ReadSlowly(int fd) {
  std::this_thread::sleep_for(50ms);
  std::string out;
  char buf[1000];
  for (int idle = 0; idle < 100;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      idle = 0;
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 100) == 0) ++idle;
    } else {
      break;
    }
  }
  return out;
}

// The peer address as the front end receives it, for the client key and
// the local-peer rule.
TEST(ConnPeer, ClientIPAndPrivateRule) {
  struct Case {
    int family;
    const char* text;
    const char* client_ip;
    bool is_private;
  } cases[] = {
      {AF_INET, "10.1.2.3", "10.1.2.3", true},
      {AF_INET, "172.16.0.1", "172.16.0.1", true},
      {AF_INET, "172.32.0.1", "172.32.0.1", false},
      {AF_INET, "192.168.5.5", "192.168.5.5", true},
      {AF_INET, "127.0.0.1", "127.0.0.1", true},
      {AF_INET, "8.8.8.8", "8.8.8.8", false},
      {AF_INET, "169.254.0.1", "169.254.0.1", false},
      {AF_INET6, "::ffff:192.168.1.2", "192.168.1.2", true},
      {AF_INET6, "::ffff:127.0.0.1", "127.0.0.1", true},
      {AF_INET6, "::ffff:8.8.4.4", "8.8.4.4", false},
      {AF_INET6, "::1", "::1", true},
      {AF_INET6, "fd12:3456::1", "fd12:3456::1", true},
      {AF_INET6, "fc00::1", "fc00::1", true},
      {AF_INET6, "fe80::1", "fe80::1", false},
      {AF_INET6, "2001:db8::1", "2001:db8::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (c.family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(ss);
      in.sin_family = AF_INET;
      ASSERT_EQ(::inet_pton(AF_INET, c.text, &in.sin_addr), 1);
      len = sizeof(sockaddr_in);
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
      in6.sin6_family = AF_INET6;
      ASSERT_EQ(::inet_pton(AF_INET6, c.text, &in6.sin6_addr), 1);
      len = sizeof(sockaddr_in6);
    }
    EXPECT_EQ(clientIP(ss, len), c.client_ip);
    EXPECT_EQ(IsPrivateAddress(ss, len), c.is_private);
    // A truncated address is no IP address.
    EXPECT_EQ(clientIP(ss, len - 1), "unknown");
    EXPECT_FALSE(IsPrivateAddress(ss, len - 1));
  }
  sockaddr_storage unix_peer{};
  unix_peer.ss_family = AF_UNIX;
  EXPECT_EQ(clientIP(unix_peer, sizeof(sockaddr_un)), "unknown");
  EXPECT_FALSE(IsPrivateAddress(unix_peer, sizeof(sockaddr_un)));
}

TEST(ConnWrite, TwoPiecesReachASlowPeerWholeAndInOrder) {
  Pair p;
  p.conn->set_write_wait(kWriteStallLimit);
  std::string head = "head:";
  std::string body(3 * 1024 * 1024, 'x');
  for (size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] { got = ReadSlowly(p.peer.get()); });
  p.conn->Write(head, body);
  EXPECT_FALSE(p.conn->write_failed());
  p.conn.reset();  // closes the socket: the reader sees the end
  reader.join();
  EXPECT_EQ(got, head + body);
}

// A peer that never reads: a write that must wait fails after its stall
// limit instead of holding the thread, and at once when it may not wait.
TEST(ConnWrite, GivesUpOnAPeerThatTakesNothing) {
  const std::string big(8 * 1024 * 1024, 'y');
  for (auto wait : {0ms, 150ms}) {
    SCOPED_TRACE(wait.count());
    Pair p;
    p.conn->set_write_wait(wait);
    const auto start = std::chrono::steady_clock::now();
    p.conn->Write(big);
    EXPECT_TRUE(p.conn->write_failed());
    EXPECT_GE(std::chrono::steady_clock::now() - start, wait);
    // Later writes are dropped without waiting again.
    p.conn->Write("more");
    EXPECT_TRUE(p.conn->write_failed());
  }
}

TEST(ConnWrite, ShutdownEndsAWaitingWrite) {
  Pair p;
  p.conn->set_write_wait(kWriteStallLimit);
  const std::string big(8 * 1024 * 1024, 'z');
  std::thread writer([&] { p.conn->Write(big); });
  // The writer fills the buffer and waits; shutting the socket down, as a
  // stopping server does, ends the wait long before the stall limit.
  std::this_thread::sleep_for(100ms);
  ::shutdown(p.conn->fd(), SHUT_RDWR);
  writer.join();
  EXPECT_TRUE(p.conn->write_failed());
}

// SendFile sends a range of a real file to a slow peer, after what was
// written before, and leaves the file position alone.
TEST(ConnSendFile, RangeOfAFileReachesASlowPeer) {
  lumra::testing::TempDir dir;
  std::string content(2 * 1024 * 1024, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  std::ofstream(dir.Sub("f"), std::ios::binary) << content;
  UniqueFd file(::open(dir.Sub("f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  Pair p;
  p.conn->set_write_wait(kWriteStallLimit);
  std::string got;
  std::thread reader([&] { got = ReadSlowly(p.peer.get()); });
  p.conn->Write("head:");
  EXPECT_EQ(p.conn->SendFile(file.get(), 1000, 1'500'000), 1'500'000);
  // Beyond the end: what is there.
  EXPECT_EQ(p.conn->SendFile(file.get(), static_cast<off_t>(content.size()) - 10, 100), 10);
  EXPECT_FALSE(p.conn->write_failed());
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 0);
  p.conn.reset();
  reader.join();
  EXPECT_EQ(got, "head:" + content.substr(1000, 1'500'000) + content.substr(content.size() - 10));
}

// A peer that is gone: SendFile stops at the failed write and reports how
// little went out. (The server ignores SIGPIPE, as this test does.)
TEST(ConnSendFile, StopsWhenThePeerIsGone) {
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  lumra::testing::TempDir dir;
  std::ofstream(dir.Sub("f"), std::ios::binary) << std::string(4 * 1024 * 1024, 'q');
  UniqueFd file(::open(dir.Sub("f").c_str(), O_RDONLY | O_CLOEXEC));
  Pair p;
  p.conn->set_write_wait(kWriteStallLimit);
  p.peer.reset();
  EXPECT_LT(p.conn->SendFile(file.get(), 0, 4 * 1024 * 1024), 4 * 1024 * 1024);
  EXPECT_TRUE(p.conn->write_failed());
  EXPECT_EQ(p.conn->SendFile(file.get(), 0, 10), 0);
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace lumra::net
