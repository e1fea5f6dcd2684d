// The recording download of the real server: whole files and ranges, files
// outside the recordings directory, offsets beyond 4 GiB, a client that goes
// away in the middle of a transfer, and real players (ffprobe, ffmpeg and
// curl) seeking in a two-hour recording.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "e2e/client.h"
#include "e2e/expected.h"
#include "e2e/netns.h"
#include "e2e/server_process.h"

namespace lumra::e2e {
namespace {

const std::string k416 =
    "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i % 26);
  return s;
}

// A sparse file of `size` bytes with `marker` written at `at`; false when
// the file system cannot hold it.
bool SparseFile(const std::string& path, off_t size, off_t at, const std::string& marker) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid() || ::ftruncate(fd.get(), size) != 0) return false;
  return ::pwrite(fd.get(), marker.data(), marker.size(), at) ==
         static_cast<ssize_t>(marker.size());
}

// Whether the process has the file open.
bool HasOpen(pid_t pid, const std::string& path) {
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(e.path().c_str(), buf, sizeof(buf) - 1);
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == path) return true;
  }
  return false;
}

class DownloadE2eTest : public ::testing::Test {
 protected:
  HttpReply Fetch(const std::string& target, const std::string& headers = "") {
    return Get(server_.port(), target, headers, NextLoopbackSource());
  }
  std::string Rec(const std::string& name) { return server_.recordings_dir() + "/" + name; }

  ServerProcess server_;
  TempDir outside_;
};

TEST_F(DownloadE2eTest, WholeRangeAndUnsatisfiable) {
  const std::string content = Bytes(1000);
  std::ofstream(Rec("A_20240101_200000.ts"), std::ios::binary) << content;

  HttpReply whole = Fetch("/recordings/A_20240101_200000.ts");
  EXPECT_EQ(whole.head,
            "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: 1000\r\n"
            "Accept-Ranges: bytes\r\nConnection: close");
  EXPECT_EQ(whole.body, content);

  HttpReply part = Fetch("/recordings/A_20240101_200000.ts?token=x", "Range: bytes=100-199\r\n");
  EXPECT_EQ(part.head,
            "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp2t\r\nContent-Length: 100\r\n"
            "Accept-Ranges: bytes\r\nConnection: close\r\nContent-Range: bytes 100-199/1000");
  EXPECT_EQ(part.body, content.substr(100, 100));

  EXPECT_EQ(Fetch("/A_20240101_200000.ts", "Range: bytes=1000-\r\n").raw, k416);
  EXPECT_EQ(Fetch("/recordings/missing.ts").raw, k404);
}

TEST_F(DownloadE2eTest, LinkToAFileOutsideIsNotServed) {
  std::ofstream(outside_.Sub("secret.ts")) << "secret";
  ASSERT_EQ(::symlink(outside_.Sub("secret.ts").c_str(), Rec("secret.ts").c_str()), 0);
  EXPECT_EQ(Fetch("/recordings/secret.ts").raw, k404);
}

// A path element that decodes to text holding a NUL or a "/" never names a
// file: the system would read "A.ts%00.jpg" as "A.ts".
TEST_F(DownloadE2eTest, EncodedNulOrSlashInAPathElementIsNotFound) {
  std::ofstream(Rec("A.ts"), std::ios::binary) << "video";
  std::ofstream(Rec("A.ts.jpg"), std::ios::binary) << "picture";
  for (const char* target :
       {"/recordings/A.ts%00.jpg", "/recordings/A.ts%00", "/recordings/x%2FA.ts",
        "/recordings/x%2fA.ts", "/recordings/..%2FA.ts", "/x%00/A.ts",
        "http://127.0.0.1/recordings/A.ts%00.jpg?token=x", "/recordings/A.ts%00.jpg?x=%00"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Fetch(target).raw, k404);
  }
  // Other escapes are decoded as before.
  EXPECT_EQ(Fetch("/recordings/A%2Ets").body, "video");
  EXPECT_EQ(Fetch("/recordings/A.ts%2Ejpg?q=%00").body, "picture");
}

TEST_F(DownloadE2eTest, OffsetsBeyondFourGigabytes) {
  if (!SparseFile(Rec("big.ts"), 6'000'000'000, 5'000'000'000, "HELLO")) {
    GTEST_SKIP() << "no sparse file of 6 GB here";
  }
  HttpReply r = Fetch("/big.ts", "Range: bytes=5000000000-5000000004\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.Header("Content-Range"), "bytes 5000000000-5000000004/6000000000");
  EXPECT_EQ(r.body, "HELLO");
  r = Fetch("/big.ts", "Range: bytes=-2\r\n");
  EXPECT_EQ(r.Header("Content-Range"), "bytes 5999999998-5999999999/6000000000");
  EXPECT_EQ(r.body, std::string(2, '\0'));
}

// A client that resets the connection after the first bytes of a huge
// file: the server lives on, closes the file soon and serves the next
// request.
TEST_F(DownloadE2eTest, ClientGoneMidTransfer) {
  const std::string big = Rec("huge.ts");
  if (!SparseFile(big, off_t{1} << 40, 0, "X")) GTEST_SKIP() << "no sparse file of 1 TiB here";
  {
    RawConn conn(server_.port(), NextLoopbackSource());
    ASSERT_TRUE(conn.valid());
    ASSERT_TRUE(conn.Send("GET /recordings/huge.ts HTTP/1.1\r\nUser-Agent: t\r\n\r\n"));
    std::string got;
    char buf[65536];
    for (int i = 0; i < 1000 && got.size() < 200'000; ++i) {
      const ssize_t n = ::read(conn.fd(), buf, sizeof(buf));
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ASSERT_GE(got.size(), 200'000u);
    EXPECT_TRUE(
        got.starts_with("HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\n"
                        "Content-Length: 1099511627776\r\n"));
    ASSERT_TRUE(HasOpen(server_.pid(), big));
    linger lg{1, 0};  // close with a reset
    ASSERT_EQ(::setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
  }
  EXPECT_TRUE(Eventually([&] { return !HasOpen(server_.pid(), big); }, std::chrono::seconds(10)))
      << server_.output();
  std::ofstream(Rec("small.ts")) << "small";
  EXPECT_EQ(Fetch("/small.ts").body, "small");
  EXPECT_EQ(server_.Stop(), 0) << server_.output();
}

// Players that stop reading leave their downloads waiting on a full socket,
// more of them than the server runs requests at once: a status request is
// still answered at once.
TEST_F(DownloadE2eTest, PlayersThatStopReadingDoNotHoldUpOtherRequests) {
  const std::string big = Rec("paused.ts");
  if (!SparseFile(big, off_t{1} << 40, 0, "X")) GTEST_SKIP() << "no sparse file of 1 TiB here";
  const unsigned cores = std::thread::hardware_concurrency();
  const size_t paused_count = std::max<size_t>(12, 2 * static_cast<size_t>(cores) + 4);
  std::vector<std::unique_ptr<RawConn>> paused;
  for (size_t i = 0; i < paused_count; ++i) {
    paused.push_back(std::make_unique<RawConn>(server_.port(), NextLoopbackSource()));
    ASSERT_TRUE(paused.back()->valid());
    ASSERT_TRUE(paused.back()->Send("GET /recordings/paused.ts HTTP/1.1\r\nUser-Agent: t\r\n\r\n"));
  }
  // Every download has begun (its first bytes wait unread), so each holds
  // a worker that waits for its player.
  for (const auto& conn : paused) {
    EXPECT_TRUE(Eventually(
        [&] {
          char c;
          return ::recv(conn->fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
        },
        std::chrono::seconds(10)));
  }
  RawConn status(server_.port(), NextLoopbackSource());
  ASSERT_TRUE(status.valid());
  ASSERT_TRUE(status.Send("GET /api/status HTTP/1.1\r\n\r\n"));
  const HttpReply reply = ParseReply(status.ReadAll(std::chrono::seconds(10)));
  EXPECT_EQ(reply.status, 200) << server_.output();
  paused.clear();
  EXPECT_EQ(server_.Stop(), 0) << server_.output();
}

// Real players against a two-hour recording: ffprobe reads its duration,
// ffmpeg seeks to the first hour (it needs byte ranges for that: a server
// without them makes it fail) and curl fetches ranges.
TEST_F(DownloadE2eTest, PlayersSeekInATwoHourRecording) {
  const std::string file = Rec("Long_20240101_200000.ts");
  // A small picture at 2 frames a second with a key frame every 10 s.
  ASSERT_TRUE(RunProgram({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                          "testsrc=size=96x64:rate=2", "-t", "7260", "-c:v", "libx264", "-preset",
                          "ultrafast", "-g", "20", "-f", "mpegts", file},
                         nullptr, std::chrono::seconds(300))
                  .ok());
  const std::string url =
      "http://127.0.0.1:" + std::to_string(server_.port()) + "/recordings/Long_20240101_200000.ts";

  std::string out;
  ASSERT_TRUE(RunProgram({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=duration",
                          "-of", "csv=p=0", url},
                         &out)
                  .ok())
      << out;
  EXPECT_NEAR(std::stod(out), 7260.0, 2.0) << out;

  // One frame from an hour in, its time stamp kept: the frame list goes
  // to a file, ffmpeg's messages to `out`.
  const std::string frames = outside_.Sub("frames.txt");
  ASSERT_TRUE(RunProgram({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-ss", "3600", "-copyts",
                          "-i", url, "-frames:v", "1", "-f", "framecrc", "-y", frames},
                         &out, std::chrono::seconds(30))
                  .ok())
      << out;
  std::ifstream in(frames);
  std::string line, last;
  int tb = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("#tb 0: 1/")) tb = std::stoi(line.substr(9));
    if (line.starts_with("0,")) last = line;
  }
  ASSERT_GT(tb, 0);
  ASSERT_FALSE(last.empty());
  std::istringstream fields(last.substr(2));
  long long dts = 0;
  fields >> dts;
  // The frame shown is at the hour (after the stream's start offset and up
  // to one key-frame interval later).
  const double seconds = static_cast<double>(dts) / tb;
  EXPECT_GE(seconds, 3590.0) << last;
  EXPECT_LE(seconds, 3625.0) << last;

  // curl with ranges: the bytes are the file's own.
  std::ifstream whole(file, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(whole)), {});
  struct Range {
    const char* arg;
    size_t from, length;
  } ranges[] = {
      {"1000-1999", 1000, 1000},
      {"15000000-15065535", 15'000'000, 65'536},
      {"-500", content.size() - 500, 500},
  };
  for (const Range& r : ranges) {
    const std::string part = outside_.Sub("part");
    ASSERT_TRUE(RunProgram({"/usr/bin/curl", "-sS", "-f", "-r", r.arg, "-o", part, "-w",
                            "%{http_code}", url},
                           &out)
                    .ok())
        << out;
    EXPECT_EQ(out, "206") << r.arg;
    std::ifstream got(part, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(got)), {}),
              content.substr(r.from, r.length))
        << r.arg;
  }
}

}  // namespace
}  // namespace lumra::e2e
