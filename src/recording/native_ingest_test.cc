/*
 * Runs runNativeHTTPIngestSegment against a loopback HTTP server and compares the returned outcome
 * with the segment file it leaves behind. A test scripts the source in the server's handler, gives
 * a FakeControl the end time or stop, and makes the call on its own thread, where it blocks until
 * the segment ends. Handlers and helper threads work meanwhile, so what they report back goes
 * through atomics, a mutex or a join. Table-driven tests take a new directory, server and control
 * per case, because the segment path stays the same file name. Time limits in handlers and helper
 * threads turn a hang into a failed check.
 */
#include "recording/native_ingest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "log/log.h"
#include "recording/segment_testing.h"
#include "recording/ts_aligner.h"
#include "testing/loopback_http_server.h"
#include "testing/temp_dir.h"

namespace lumra::recording {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

using TestServer = ::lumra::testing::LoopbackHttpServer;
using ::lumra::testing::HttpRequest;

using testing::Garbage;
using testing::Packets;

// `extra` holds complete header lines, each with its own \r\n, because the \r\n added after it is
// the blank line that ends the head. Without a Content-Length or chunked coding in it, the body
// lasts until the connection closes.
std::string Head200(std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\n" + std::string(extra) + "\r\n";
}

// Streaming sends a live stream without a length: packets every 10 ms until
// the client goes away (at most 10 s).
void Streaming(int fd, const HttpRequest&) {
  // The leading garbage makes the reader search for the first packet boundary; the stop test
  // checks that the file begins with a packet.
  if (!TestServer::WriteAll(fd, Head200() + Garbage(100))) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
    // A failed write means that the client has gone, which is how this handler normally ends
    // before its 10 s are over.
    if (!TestServer::WriteAll(fd, Packets(20, i))) return;
    std::this_thread::sleep_for(milliseconds(10));  // the source's own pace
  }
}

using ::lumra::recording::testing::FakeControl;

class NativeIngestTest : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves only SetUp. When gtest makes the call, the test body is then
  // skipped; when Fresh makes it, the test goes on.
  void SetUp() override {
    tmp_.emplace("lumra-ingest-");
    ASSERT_FALSE(tmp_->path().empty());
    path_ = tmp_->Sub("part_00001.ts");
  }
  void TearDown() override { tmp_.reset(); }
  // Gives a missing file the text "(no file)", so that a table's one `file` field can stand for
  // both contents and absence.
  std::string FileContent() {
    if (!fs::exists(path_)) return "(no file)";
    Result<std::string> data = ReadFile(path_);
    EXPECT_TRUE(data.has_value());
    return data.has_value() ? *data : "(unreadable)";
  }
  // Fresh gives the next case of a table an empty directory of its own.
  void Fresh() {
    TearDown();
    SetUp();
  }
  // Shortens only the stall limit. The sync settings keep their defaults of 4 s and 32 MiB, so a
  // short, small segment is synced just once, when it finishes.
  NativeIngestOptions Fast() {
    NativeIngestOptions o;
    o.stall_limit = milliseconds(300);
    return o;
  }

  // Optional, so that Fresh can drop the directory and make another within one test.
  std::optional<::lumra::testing::TempDir> tmp_;
  std::string path_;
};

// The head is compared as one string, so an added, missing or reordered header fails too. The
// empty 200 body also covers deletion: the 2xx head creates the file, and the sink unlinks it
// because no byte was written.
TEST_F(NativeIngestTest, SendsExactlyTheFixedHeaders) {
  TestServer server([](int fd, const HttpRequest&) {
    TestServer::WriteAll(fd, Head200("Content-Length: 0\r\n"));
  });
  FakeControl control;
  SegmentOutcome out = runNativeHTTPIngestSegment(server.url("/ch/1.ts?x=1"), path_, control);
  EXPECT_TRUE(out.status.ok()) << out.status.message();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].head,
            "GET /ch/1.ts?x=1 HTTP/1.1\r\nHost: " + server.authority() +
                "\r\nUser-Agent: LUMRA-Recorder/1.0\r\nCache-Control: no-cache\r\n"
                "Pragma: no-cache\r\nAccept: */*\r\nConnection: keep-alive\r\n");
  EXPECT_EQ(control.registered(), 1u);
  EXPECT_FALSE(out.kept);
  EXPECT_FALSE(fs::exists(path_));  // nothing written: no file left
}

// Separates three results that can differ: the status, whether the body reached its declared
// length, and what is in the file. A body cut short, for example, is an error but keeps its 9400
// bytes of packets.
TEST_F(NativeIngestTest, BodyEndings) {
  const std::string packets = Packets(50);
  const std::string body = Garbage(100) + packets;
  const auto length = [](const std::string& b) {
    return "Content-Length: " + std::to_string(b.size()) + "\r\n";
  };
  const struct {
    const char* name;
    std::string response;
    bool ok;
    // Needs a Content-Length that equals the bytes received, counted before alignment. Garbage
    // therefore counts: 9500 received bytes are complete although the file holds 9400, and 5000
    // bytes of garbage are complete with no file. A chunked body declares no length, so it is not
    // complete even at its proper end.
    bool complete;
    std::string file;
  } cases[] = {
      {"ends at its length, garbage first", Head200(length(body)) + body, true, true, packets},
      {"no length, closed", Head200("Connection: close\r\n") + body, true, false, packets},
      {"closed before its length", Head200(length(body + "more")) + body, false, false, packets},
      {"chunked to its end",
       Head200("Transfer-Encoding: chunked\r\n") + "251c\r\n" + body + "\r\n0\r\n\r\n", true, false,
       packets},
      {"only garbage", Head200(length(Garbage(5000))) + Garbage(5000), true, true, "(no file)"},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 1316\r\n\r\n" + Packets(7), false, false,
       "(no file)"},
  };
  // Ties the hand-written chunk size to the body: 100 + 50 * 188 = 9500 = 0x251c. Changing the
  // packet or garbage count means changing that literal as well.
  ASSERT_EQ(body.size(), 0x251cu);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    TestServer server([&](int fd, const HttpRequest&) { TestServer::WriteAll(fd, c.response); });
    FakeControl control;
    // Lower bound for first_data, which the sink sets after its first successful write.
    const SteadyTime before = std::chrono::steady_clock::now();
    SegmentOutcome out = runNativeHTTPIngestSegment(server.url("/live.ts"), path_, control, Fast());
    EXPECT_EQ(out.status.ok(), c.ok) << out.status.message();
    EXPECT_EQ(out.source_complete, c.complete);
    EXPECT_EQ(FileContent(), c.file);
    const bool has_data = c.file != "(no file)";
    EXPECT_EQ(out.kept, has_data);
    EXPECT_EQ(out.bytes_written, has_data ? static_cast<int64_t>(c.file.size()) : 0);
    EXPECT_EQ(out.bytes_lost, 0);
    EXPECT_EQ(out.first_data.has_value(), has_data);
    if (has_data) {
      ASSERT_TRUE(out.last_data.has_value());
      EXPECT_LE(before, *out.first_data);
      EXPECT_LE(*out.first_data, *out.last_data);
    }
    if (std::string(c.name) == "404") {
      EXPECT_EQ(out.status.message(), "http status 404");
    }
  }
}

TEST_F(NativeIngestTest, EveryPieceReachesTheFileBeforeTheSourceSendsMore) {
  // Pieces of every size around the writer's units, each sent only once
  // the file holds everything before it (or after 5 s): bytes held back
  // while the source is quiet, or units put together wrongly after such a
  // wait, show in the file.
  const std::string packets = Packets(1200);
  const std::string body = Garbage(100) + packets;
  // The listed pieces add up to 174500 bytes. The body has 100 + 1200 * 188 = 225700, so the
  // remaining 51200 go out as one last piece. Sizes below, at and above the 32768-byte unit take
  // both paths of the sink's Write: straight to the file and through its buffer.
  const size_t pieces[] = {1000, 5000, 30000, 7, 40000, 65536, 1, 32768, 188};
  std::atomic<bool> all_seen{true};
  TestServer server([&](int fd, const HttpRequest&) {
    if (!TestServer::WriteAll(fd,
                              Head200("Content-Length: " + std::to_string(body.size()) + "\r\n"))) {
      return;
    }
    size_t sent = 0;
    for (size_t i = 0; sent < body.size(); ++i) {
      const size_t n =
          std::min(i < std::size(pieces) ? pieces[i] : body.size(), body.size() - sent);
      if (!TestServer::WriteAll(fd, body.substr(sent, n))) return;
      sent += n;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      std::error_code ec;
      // The file trails the sent bytes by exactly the 100 of garbage: after the first piece of
      // 1000 it must hold 900, partial last packet included. That piece has to be longer than 100,
      // or the unsigned subtraction would wrap. While the file is missing, file_size returns the
      // largest value, which does not match, so the loop waits on.
      while (fs::file_size(path_, ec) != sent - 100 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(2));
      }
      if (fs::file_size(path_, ec) != sent - 100) all_seen.store(false);
    }
  });
  FakeControl control;
  SegmentOutcome out = runNativeHTTPIngestSegment(server.url("/live.ts"), path_, control, Fast());
  // Also catches bytes held back: the handler then waits past the 300 ms stall limit, the segment
  // ends as stalled, and the final flush could still bring the file to the expected size.
  EXPECT_TRUE(out.status.ok()) << out.status.message();
  EXPECT_TRUE(out.source_complete);
  EXPECT_TRUE(all_seen.load());
  EXPECT_EQ(out.bytes_written, static_cast<int64_t>(packets.size()));
  // Compared inside EXPECT_TRUE so that a failure does not print 225600 bytes of binary data.
  EXPECT_TRUE(FileContent() == packets);
}

// Covers both sources of the stall error. Silence is detected by the fetch; garbage every 20 ms
// keeps the transfer active, so there the sink itself has to refuse once 300 ms have passed since
// the request without a boundary.
TEST_F(NativeIngestTest, StalledSources) {
  const struct {
    const char* name;
    std::string sent;  // then silence (or garbage, below) until the client leaves
    bool garbage_forever;
    std::string file;
  } cases[] = {
      {"silent after some data", Head200() + Packets(30), false, Packets(30)},
      {"never answers", "", false, "(no file)"},
      {"answers, then nothing", Head200(), false, "(no file)"},
      {"bytes without a packet boundary", Head200(), true, "(no file)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    TestServer server([&](int fd, const HttpRequest&) {
      TestServer::WriteAll(fd, c.sent);
      // Holds the connection open. Closing it would end the body, and the segment would end for
      // that reason instead of stalling.
      if (!c.garbage_forever) return TestServer::WaitForClientClose(fd);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < deadline && TestServer::WriteAll(fd, Garbage(500))) {
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
    FakeControl control;
    const SteadyTime start = std::chrono::steady_clock::now();
    SegmentOutcome out = runNativeHTTPIngestSegment(server.url("/live.ts"), path_, control, Fast());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out.status.message(), "native ingest stalled");
    EXPECT_GE(took, milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(5));  // a hang guard, not a speed check
    EXPECT_EQ(FileContent(), c.file);
    EXPECT_EQ(out.kept, c.file != "(no file)");
  }
}

// The session's stop token and the cancel registered with the control both lead to the request's
// own stop source; each case uses one of them alone, so neither can hide a failure of the other.
TEST_F(NativeIngestTest, StopFromAnotherThreadEndsTheSegmentAtOnce) {
  const struct {
    const char* name;
    bool token;
    bool cancel;
  } cases[] = {{"stop token", true, false}, {"registered cancel", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    TestServer server(Streaming);
    FakeControl control;
    // Written by the stopper thread without a lock; it may be read only after the join below.
    SteadyTime stopped_at{};
    std::jthread stopper([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      const auto size = [&] {
        std::error_code ec;
        const uintmax_t n = fs::file_size(path_, ec);
        return ec ? 0 : n;
      };
      // Waits for 20 packets (3760 bytes) in the file, so that the stop arrives in mid-stream and
      // there is data to keep.
      while (std::chrono::steady_clock::now() < deadline && size() < 20 * kTsPacketSize) {
        std::this_thread::sleep_for(milliseconds(5));
      }
      stopped_at = std::chrono::steady_clock::now();
      control.Stop(c.token, c.cancel);
    });
    // With the default stall limit of 10 s, a return within 2 s of the stop cannot be a stall.
    SegmentOutcome out =
        runNativeHTTPIngestSegment(server.url("/live.ts"), path_, control, NativeIngestOptions{});
    // Taken before the join, so that waiting for the stopper does not count as time the segment
    // took.
    const SteadyTime returned = std::chrono::steady_clock::now();
    stopper.join();
    EXPECT_TRUE(out.status.ok()) << out.status.message();
    EXPECT_LT(returned - stopped_at, std::chrono::seconds(2));
    EXPECT_TRUE(out.kept);
    EXPECT_FALSE(out.source_complete);
    const std::string file = FileContent();
    EXPECT_GE(file.size(), 20 * kTsPacketSize);
    EXPECT_EQ(file.size() % kTsPacketSize, 0u);
    EXPECT_EQ(file.substr(0, kTsPacketSize), Packets(1));
    EXPECT_EQ(out.bytes_written, static_cast<int64_t>(file.size()));
  }
}

// The end time becomes the request's deadline. The fetch then reports a timeout, which the ingest
// leaves out of the status because running to the end is the normal way to finish.
TEST_F(NativeIngestTest, EndTimeMidStreamEndsTheSegmentWithoutError) {
  TestServer server(Streaming);
  FakeControl control(milliseconds(500));
  SegmentOutcome out = runNativeHTTPIngestSegment(server.url("/live.ts"), path_, control, Fast());
  EXPECT_TRUE(out.status.ok()) << out.status.message();
  EXPECT_GE(std::chrono::steady_clock::now(), control.end());
  EXPECT_TRUE(out.kept);
  EXPECT_FALSE(out.source_complete);
  EXPECT_GT(FileContent().size(), 0u);
}

// Covers two early returns, before the request is built: the end time is checked first, then a
// refused registration gives up. Both return an empty outcome with an ok status.
TEST_F(NativeIngestTest, NoRequestWhenTheSessionIsOverBeforeItStarts) {
  const struct {
    const char* name;
    bool refuse;
    milliseconds until_end;
  } cases[] = {
      {"cancel cannot be registered", true, std::chrono::seconds(20)},
      {"end time passed", false, milliseconds(-1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    TestServer server(Streaming);
    FakeControl control(c.until_end);
    if (c.refuse) control.RefuseRegistration();
    SegmentOutcome out = runNativeHTTPIngestSegment(server.url("/live.ts"), path_, control, Fast());
    EXPECT_TRUE(out.status.ok()) << out.status.message();
    EXPECT_FALSE(out.kept);
    EXPECT_EQ(server.ConnectionsBefore(), 0);
    EXPECT_FALSE(fs::exists(path_));
  }
}

// Losses must add up to exactly 5000 * 188 = 940000 bytes. A failed write counts its remaining
// bytes as lost and they are not tried again, so no byte is counted twice. With nothing written,
// the sink unlinks the path, which removes the symlink and not the device.
TEST_F(NativeIngestTest, FailedWritesAreCountedAndTheStreamIsReadOn) {
  // A disk that is full from the first byte: the segment path leads to
  // /dev/full, where every write fails with ENOSPC.
  ASSERT_EQ(::symlink("/dev/full", path_.c_str()), 0);
  const std::string packets = Packets(5000);  // about 1 MiB: many chunks
  TestServer server([&](int fd, const HttpRequest&) {
    TestServer::WriteAll(
        fd, Head200("Content-Length: " + std::to_string(packets.size()) + "\r\n") + packets);
  });
  // Guards `lines`, since the ingest can log from its sync thread as well as from the calling
  // thread.
  std::mutex mu;
  std::vector<std::string> lines;
  ScopedLogCapture capture([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
  });
  FakeControl control;
  SegmentOutcome out = runNativeHTTPIngestSegment(server.url("/live.ts"), path_, control, Fast());
  EXPECT_TRUE(out.status.ok()) << out.status.message();
  EXPECT_EQ(out.bytes_lost, static_cast<int64_t>(packets.size()));
  EXPECT_EQ(out.bytes_written, 0);
  EXPECT_FALSE(out.kept);
  std::lock_guard<std::mutex> lock(mu);
  // Many units fail, but the sink logs the first failure only. No sync failure is expected beside
  // it, because with nothing written the final sync is skipped.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "native ingest write failed: write " + path_ + ": No space left on device");
}

TEST_F(NativeIngestTest, WrittenDataIsSyncedWhileTheStreamRuns) {
  // The segment path is a pipe, which cannot be synced or written out: the
  // failed sync's log line shows when a sync (by time) or a write-out
  // request (by bytes) happened. The server keeps the stream open
  // until it sees that line (or 5 s), so a sync made only at the end
  // would come too late.
  const struct {
    const char* name;
    milliseconds interval;
    int64_t bytes;
  } cases[] = {
      {"after so many bytes", std::chrono::hours(1), 10 * 188},
      {"after so much time", milliseconds(100), int64_t{1} << 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    ASSERT_EQ(::mkfifo(path_.c_str(), 0644), 0);
    // Must be open before the ingest starts: opening a pipe for writing blocks until it has a
    // reader. O_NONBLOCK keeps this open from waiting for a writer in turn.
    UniqueFd reader(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    std::atomic<bool> drain{true};
    // Empties the pipe so that the ingest's writes do not block on a full one. The 20 ms poll
    // timeout lets the loop notice `drain` while no data comes.
    std::jthread drainer([&] {
      char buf[65536];
      while (drain.load()) {
        pollfd p{reader.get(), POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) (void)!::read(reader.get(), buf, sizeof(buf));
      }
    });
    std::atomic<bool> synced{false};
    std::atomic<bool> synced_before_end{false};
    ScopedLogCapture capture([&](std::string_view line) {
      if (line.rfind("native ingest sync failed: ", 0) == 0) synced.store(true);
    });
    TestServer server([&](int fd, const HttpRequest&) {
      TestServer::WriteAll(fd, Head200() + Packets(20));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      // A packet every 30 ms stays well within the 300 ms stall limit and gives the sync thread
      // new bytes, without which it would skip its sync.
      for (int i = 20; std::chrono::steady_clock::now() < deadline && !synced.load(); ++i) {
        std::this_thread::sleep_for(milliseconds(30));
        TestServer::WriteAll(fd, Packets(1, i));
      }
      // Recorded before the handler returns and the body ends. `synced` alone would prove nothing
      // afterwards, since the final sync fails on the pipe too and would log the same line.
      synced_before_end.store(synced.load());
    });
    FakeControl control;
    NativeIngestOptions o = Fast();
    o.sync_interval = c.interval;
    o.sync_bytes = c.bytes;
    SegmentOutcome out = runNativeHTTPIngestSegment(server.url("/live.ts"), path_, control, o);
    EXPECT_TRUE(out.status.ok()) << out.status.message();
    EXPECT_TRUE(synced_before_end.load());
    EXPECT_GT(out.bytes_written, 0);
    drain.store(false);
    drainer.join();
  }
}

}  // namespace
}  // namespace lumra::recording
