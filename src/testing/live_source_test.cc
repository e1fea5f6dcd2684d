// Tests of the live sources themselves: real ffmpeg can record them, and
// each failure switch does to a reader what it promises.
#include "testing/live_source.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <string>

#include "gtest/gtest.h"

namespace lumra::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Client is one raw connection to a MediaServer.
class Client {
 public:
  // A failed connect empties fd_ instead of reporting here, so the test sees it as Get returning
  // false.
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) fd_.reset();
  }
  // The request carries no Connection header, so HTTP/1.1's default of a persistent connection
  // applies and one Client can send several requests. MSG_NOSIGNAL turns a write to a closed peer
  // into an error; without it SIGPIPE could end the whole test process.
  bool Get(const std::string& target) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    return fd_.valid() && ::send(fd_.get(), req.data(), req.size(), MSG_NOSIGNAL) ==
                              static_cast<ssize_t>(req.size());
  }
  // Read appends what comes until at least `want` bytes are held in all,
  // the peer closes (closed() turns true) or `limit` passes.
  void Read(size_t want, milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    char buf[65536];
    // Since want counts bytes already held, head included, a later call must ask for a larger
    // total. One recv can overshoot it, so data_ may end up longer than want. The 20 ms poll lets
    // the deadline be noticed even when nothing arrives.
    while (!closed_ && data_.size() < want && SteadyClock::now() < deadline) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd_.get(), buf, sizeof(buf), 0);
      // An orderly close (0) and an error such as a reset (-1) both count as closed; the bytes
      // read before stay in data_.
      if (n <= 0) {
        closed_ = true;
      } else {
        data_.append(buf, static_cast<size_t>(n));
      }
    }
  }
  const std::string& data() const { return data_; }
  bool closed() const { return closed_; }
  // body returns what follows the head.
  std::string body() const {
    // While the head is incomplete the body counts as empty; the 4 skips the blank line's
    // "\r\n\r\n".
    const size_t end = data_.find("\r\n\r\n");
    return end == std::string::npos ? "" : data_.substr(end + 4);
  }

 private:
  UniqueFd fd_;
  std::string data_;
  bool closed_ = false;
};

TEST(LiveSourceTest, FFmpegRecordsLiveHlsAndTs) {
  MediaServer server;
  ASSERT_NE(server.port(), 0);
  // Both sources are declared after the server, so they are destroyed before it, as they require.
  LiveHls hls(server);
  LiveTs ts(server);
  ASSERT_TRUE(hls.status().ok()) << hls.status().message();
  ASSERT_TRUE(hls.WaitReady()) << "playlist never listed two segments";
  TempDir out("lumra-live-test-");
  for (const std::string& url : {hls.url(), ts.url()}) {
    SCOPED_TRACE(url);
    // The names stay distinct: the playlist is recorded as "index.m3u8.ts", the stream as
    // "live.ts.ts".
    const std::string file = out.Sub(url.substr(url.rfind('/') + 1) + ".ts");
    const Status copied = FFmpegCopy(url, 3, file);
    ASSERT_TRUE(copied.ok()) << copied.message();
    const Result<MediaInfo> info = FFprobe(file);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->format_name, "mpegts");
    EXPECT_TRUE(info->HasStream("video"));
    EXPECT_TRUE(info->HasStream("audio"));
    // A copy without re-encoding cuts on packet bounds, not exactly at 3 s, so 2.4 to 3.6 s is
    // accepted.
    EXPECT_NEAR(info->duration_seconds, 3.0, 0.6);
  }
  // A reader that dropped and reconnected would make this 2. The segment count below shows that
  // the HLS recording fetched its media through this server.
  EXPECT_EQ(ts.connections(), 1);
  EXPECT_GE(server.RequestCount("/hls/seg_"), 1u);
}

TEST(LiveSourceTest, FFprobeFailsOnNoMedia) {
  TempDir dir("lumra-live-test-");
  const std::string path = dir.Sub("missing.ts");
  const Result<MediaInfo> info = FFprobe(path);
  ASSERT_FALSE(info.has_value());
  // The file is never created, and the error has to name it so that a failing test can be
  // understood from the message alone.
  EXPECT_NE(info.error().message().find(path), std::string::npos) << info.error().message();
}

// Transport stream packets are 188 bytes long and start with 0x47. Three sync bytes at that
// spacing make a chance match unlikely. The size check keeps the last index in range: with at =
// 1000 the body needs at least 1377 bytes.
bool HasPacketsAt(const std::string& body, size_t at) {
  return body.size() > at + 2 * 188 && body[at] == 0x47 && body[at + 188] == 0x47 &&
         body[at + 376] == 0x47;
}

TEST(LiveSourceTest, TsBehaviours) {
  MediaServer server;
  LiveTs ts(server);
  using Answer = TsBehaviour::Answer;
  // Starts from a default TsBehaviour each time, so no switch leaks from one block into the next.
  // Each block calls it before connecting, because a connection keeps the behaviour it met.
  const auto set = [&](auto change) {
    TsBehaviour b;
    change(b);
    ts.SetBehaviour(b);
  };
  {
    SCOPED_TRACE("garbage before the first packet");
    set([](TsBehaviour& b) { b.garbage_bytes = 1000; });
    Client c(server.port());
    ASSERT_TRUE(c.Get("/live.ts"));
    c.Read(4000, seconds(10));
    const std::string body = c.body();
    EXPECT_EQ(c.data().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.data().substr(0, 100);
    // Holds only if the garbage itself has no 0x47 byte: the first one must be the first packet's
    // sync byte, right after the 1000 garbage bytes.
    EXPECT_EQ(body.find('\x47'), 1000u);
    EXPECT_TRUE(HasPacketsAt(body, 1000));
  }
  {
    SCOPED_TRACE("404");
    set([](TsBehaviour& b) { b.answer = Answer::kNotFound; });
    Client c(server.port());
    ASSERT_TRUE(c.Get("/live.ts"));
    // Asks for far more than the answer holds, so the read ends at the server's close and not at a
    // byte count.
    c.Read(1 << 20, seconds(5));
    EXPECT_TRUE(c.closed());
    EXPECT_EQ(c.data().rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << c.data();
  }
  for (const Answer answer : {Answer::kHeadersOnly, Answer::kSilent}) {
    SCOPED_TRACE(answer == Answer::kSilent ? "silent" : "head only");
    set([&](TsBehaviour& b) { b.answer = answer; });
    Client c(server.port());
    ASSERT_TRUE(c.Get("/live.ts"));
    // This read is expected to use up its whole 1.5 s, as the connection must stay open without
    // further bytes.
    c.Read(1 << 20, milliseconds(1500));
    EXPECT_FALSE(c.closed());
    EXPECT_EQ(c.data(),
              answer == Answer::kSilent
                  ? ""
                  : "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nConnection: close\r\n\r\n");
  }
  {
    SCOPED_TRACE("stall");
    set([](TsBehaviour& b) { b.stall_after = milliseconds(1500); });
    Client c(server.port());
    ASSERT_TRUE(c.Get("/live.ts"));
    // The stall comes 1.5 s after the first media byte, however long the
    // source's ffmpeg took to start.
    c.Read(4000, seconds(10));
    EXPECT_TRUE(HasPacketsAt(c.body(), 0));
    // The read above returned after the first media byte, so these 2.5 s end at least 1 s past the
    // stall. They drain what was sent before it; the next 1.5 s must then add nothing.
    c.Read(1 << 30, milliseconds(2500));
    const size_t got = c.body().size();
    c.Read(1 << 30, milliseconds(1500));
    EXPECT_FALSE(c.closed());
    EXPECT_EQ(c.body().size(), got) << "bytes came after the stall";
  }
  {
    SCOPED_TRACE("close early");
    set([](TsBehaviour& b) { b.close_after = milliseconds(1500); });
    Client c(server.port());
    ASSERT_TRUE(c.Get("/live.ts"));
    c.Read(4000, seconds(10));
    // Taken after media has arrived, so the close is due within 1.5 s from here. The 4 s bound
    // leaves slack for a loaded machine and is still well below the read's own 10 s limit.
    const auto streaming = SteadyClock::now();
    c.Read(1 << 30, seconds(10));
    EXPECT_TRUE(c.closed());
    EXPECT_LT(SteadyClock::now() - streaming, seconds(4));
    EXPECT_TRUE(HasPacketsAt(c.body(), 0));
  }
  // One each for garbage, 404, head only, silent, stall and early close: refused and silent
  // connections count too.
  EXPECT_EQ(ts.connections(), 6);
}

TEST(LiveSourceTest, DirectoryKeepsAliveAndDownCutsStreams) {
  MediaServer server;
  TempDir dir("lumra-live-test-");
  { std::ofstream(dir.Sub("index.m3u8")) << "#EXTM3U\n"; }
  server.ServeDirectory("/d/", dir.path());
  LiveTs ts(server);

  Client files(server.port());
  // Content-Length is 8 because "#EXTM3U" has 7 characters and the newline is one more.
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\nContent-Length: 8\r\n"
      "Connection: keep-alive\r\n\r\n#EXTM3U\n";
  ASSERT_TRUE(files.Get("/d/index.m3u8"));
  files.Read(answer.size(), seconds(5));
  ASSERT_TRUE(files.Get("/d/index.m3u8?x=1"));  // the same connection, a second time
  files.Read(2 * answer.size(), seconds(5));
  EXPECT_EQ(files.data(), answer + answer);
  ASSERT_TRUE(files.Get("/d/nothing.ts"));
  files.Read(2 * answer.size() + 20, seconds(5));
  // The search starts behind the two playlist answers, so only the third answer can match.
  EXPECT_NE(files.data().find("HTTP/1.1 404 Not Found\r\n", 2 * answer.size()), std::string::npos);

  Client stream(server.port());
  ASSERT_TRUE(stream.Get("/live.ts"));
  stream.Read(1000, seconds(10));
  ASSERT_TRUE(HasPacketsAt(stream.body(), 0));

  server.SetDown(true);
  // No byte count can end this read early, so it returns on the cut or after 5 s.
  stream.Read(1 << 30, seconds(5));
  EXPECT_TRUE(stream.closed()) << "a running stream goes on while the server is down";
  Client down(server.port());
  ASSERT_TRUE(down.Get("/d/index.m3u8"));
  down.Read(20, seconds(5));
  EXPECT_EQ(down.data().rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << down.data();

  server.SetDown(true, MediaServer::DownMode::kClose);
  Client closed(server.port());
  ASSERT_TRUE(closed.Get("/d/index.m3u8"));
  closed.Read(1, seconds(5));
  EXPECT_TRUE(closed.closed());
  // Having no bytes at all is what tells kClose from the 404 mode, which closes too but answers
  // first.
  EXPECT_EQ(closed.data(), "");

  server.SetDown(false);
  Client up(server.port());
  ASSERT_TRUE(up.Get("/d/index.m3u8"));
  up.Read(answer.size(), seconds(5));
  EXPECT_EQ(up.data(), answer);
  // Two playlist reads, the missing file, one request in each down mode and one after recovery
  // make six. Requests refused while down are counted, and "/live.ts" falls outside the prefix.
  EXPECT_EQ(server.RequestCount("/d/"), 6u);
}

}  // namespace
}  // namespace lumra::testing
