/*
 * Checks, byte for byte, the HTTP responses and JSON text that the writer functions produce.
 * Response tests pass a callback to a capture helper, which runs it on a Conn over one end of a
 * local socket pair and returns what the other end received up to the end of the stream. JSON
 * encoding is checked on the returned string, with no socket.
 */
#include "net/writer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <poll.h>

#include <array>
#include <chrono>
#include <thread>
#include <string>

namespace lumra::net {
namespace {

// Writes through a real socket pair and returns what the peer received.
template <typename F>
std::string Capture(F&& write) {
  std::array<int, 2> sv{};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv.data()), 0);
  UniqueFd peer(sv[1]);
  {
    // The inner scope destroys conn before the read loop, which ends only once the writing end is
    // closed. Nothing is read while the callback runs, so its output must fit in the socket
    // buffers.
    sockaddr_storage none{};
    Conn conn(UniqueFd{sv[0]}, none, 0);
    write(conn);
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(peer.get(), buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Writes through a non-blocking socket pair whose peer reads only after a
// while, so that the writer meets a full buffer and partial writes.
template <typename F>
std::string CaptureSlowPeer(F&& write) {
  std::array<int, 2> sv{};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv.data()), 0);
  UniqueFd peer(sv[1]);
  std::string out;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char buf[1000];
    while (true) {
      ssize_t n = ::read(peer.get(), buf, sizeof(buf));
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        return;
      } else if (errno == EAGAIN) {
        pollfd pfd{peer.get(), POLLIN, 0};
        ::poll(&pfd, 1, 5000);
      } else {
        return;
      }
    }
  });
  {
    sockaddr_storage none{};
    Conn conn(UniqueFd{sv[0]}, none, 0);
    write(conn);
  }
  // The reader returns at end of stream, so conn must be gone before this join; only after it may
  // this thread touch out.
  reader.join();
  return out;
}

TEST(WriteJSON, EmptyMap) {
  EXPECT_EQ(Capture([](Conn& c) { writeJSON(c, nlohmann::json::object()); }),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n{}");
}

TEST(EncodeJSON, SortedMapsOrderedRecordsEscapesAndBadUTF8) {
  nlohmann::json map = {{"zeta", 1}, {"Alpha", "<a&b>"}, {"alpha", true}};
  EXPECT_EQ(*encodeJSON(map), R"({"Alpha":"\u003ca\u0026b\u003e","alpha":true,"zeta":1})");
  nlohmann::ordered_json rec;
  rec["zeta"] = 1;
  rec["alpha"] = "x";
  EXPECT_EQ(*encodeJSON(rec), R"({"zeta":1,"alpha":"x"})");
  // The literal is split because \xffb would be read as one hex escape. The lone 0xFF byte comes
  // out as U+FFFD.
  nlohmann::json bad = std::string("a\xff" "b");
  EXPECT_EQ(*encodeJSON(bad), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(WriteHTTPText, EmptyAndLargeBodies) {
  EXPECT_EQ(Capture([](Conn& c) { writeHTTPText(c, ""); }),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  const std::string big(100000, 'x');
  std::string got = Capture([&](Conn& c) { writeHTTPText(c, big); });
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                 "Content-Length: 100000\r\nConnection: close\r\n\r\n" + big);
}

TEST(WriteWithHead, LargeBodyReachesASlowPeerWhole) {
  std::string body(3 * 1024 * 1024, 'x');
  // The marks sit 997 bytes apart and step nine letters each (a, j, s, ...), so a chunk that is
  // lost, repeated or out of order shows up in the comparison.
  for (size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
  std::string got = CaptureSlowPeer([&](Conn& c) { writeHTTPText(c, body); });
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                 "Content-Length: 3145728\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace
}  // namespace lumra::net
