// The recording download against real files in a temporary directory,
// written to a sink that records what was sent.
#include "api/recording_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>

#include "base/clock_testing.h"
#include "base/timer.h"
#include "testing/temp_dir.h"

namespace lumra::api {
namespace {

using namespace std::chrono_literals;

// Takes every write; after fail_after bytes a write fails and the sink
// drops the rest, as a connection does. on_write runs after every write.
class Sink final : public http::ResponseSink {
 public:
  using ResponseSink::Write;
  // Both parts count as one write, so they are kept or dropped together. Write returns nothing; a
  // caller learns of the failure only by asking write_failed().
  void Write(std::string_view a, std::string_view b) override {
    if (failed_) return;
    std::string data = std::string(a) + std::string(b);
    // The limit is tested before the append: a write that would cross it is dropped whole, while
    // one that ends exactly on it is kept.
    if (out.size() + data.size() > fail_after) {
      failed_ = true;
      return;
    }
    out += data;
    if (on_write) on_write();
  }
  bool write_failed() const override { return failed_; }
  // Counts the calls that arrive after a failure and leaves the sending to the base class. Since
  // out is filled in Write alone, file bytes found there have come back through Write.
  int64_t SendFile(int fd, off_t offset, int64_t count) override {
    if (failed_) ++sends_after_failure;
    return ResponseSink::SendFile(fd, offset, count);
  }

  std::string out;
  int sends_after_failure = 0;
  size_t fail_after = SIZE_MAX;
  std::function<void()> on_write;

 private:
  bool failed_ = false;
};

// The letters repeat every 26 bytes, so a wrong offset shows in the content unless it is off by a
// multiple of 26. Offset 100 holds 'w', since 100 % 26 is 22.
std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

class DownloadTest : public ::testing::Test {
 protected:
  // The tracker and the download use the same clock_, so one Advance moves both. The directory
  // callback captures this, which holds because tracker_ is a member and dies with the fixture.
  DownloadTest() {
    activity::ActivityTrackerOptions o;
    o.timers = &timers_;
    o.clock = &clock_;
    o.recordings_dir = [this] { return rec_.path(); };
    tracker_ = std::make_unique<activity::ActivityTracker>(std::move(o));
  }
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before the next Get.
  void Put(const std::string& name, const std::string& content) {
    std::ofstream(rec_.Sub(name), std::ios::binary) << content;
  }
  std::string Get(const std::string& path, const std::string& range = "", Sink* sink = nullptr) {
    Sink own;
    if (!sink) sink = &own;
    http::HttpRequest req;
    req.method = "GET";
    req.path = path;
    req.target = path;
    // An empty range means no Range header at all, not a header with an empty value.
    if (!range.empty()) req.headers["range"] = range;
    req.headers["user-agent"] = "  Player/1  ";
    ServeRecordingFile(*sink, req, rec_.path(), "10.0.0.7", *tracker_, clock_);
    return sink->out;
  }
  // The pointer refers into streams_, so it holds only until the next call replaces that map. Null
  // means that the device or the file is not listed; an entry whose transfer has ended is still
  // found, with connections at 0.
  const activity::activeStreamResource* Tracked(const std::string& name) {
    streams_ = tracker_->activeStreams();
    auto d = streams_.find("10.0.0.7");
    if (d == streams_.end()) return nullptr;
    auto r = d->second.resources.find(name);
    return r == d->second.resources.end() ? nullptr : &r->second;
  }

  lumra::testing::TempDir rec_;
  lumra::testing::TempDir outside_;
  // The order of these members matters: timers_ is built on clock_, and tracker_ holds pointers to
  // both, so it is declared after them and destroyed before them.
  ManualClock clock_;
  TimerService timers_{clock_};
  std::unique_ptr<activity::ActivityTracker> tracker_;
  std::map<std::string, activity::activeStreamDevice> streams_;
};

constexpr char k404[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr char k416[] =
    "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

TEST_F(DownloadTest, RangesOnAThousandBytes) {
  const std::string content = Bytes(1000);
  Put("A.ts", content);
  // Both ends are inclusive, hence the + 1: 100-199 is 100 bytes. The total of 1000 is fixed in
  // the text and must match the size of content.
  auto partial = [&](int start, int end) {
    return "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp2t\r\nContent-Length: " +
           std::to_string(end - start + 1) +
           "\r\nAccept-Ranges: bytes\r\nConnection: close\r\nContent-Range: bytes " +
           std::to_string(start) + "-" + std::to_string(end) + "/1000\r\n\r\n" +
           content.substr(start, end - start + 1);
  };
  const std::string whole =
      "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: 1000\r\nAccept-Ranges: "
      "bytes\r\nConnection: close\r\n\r\n" +
      content;
  // An end past the file is cut to the last byte (900-5000 sends 900-999), and a suffix counts
  // back from the size (1000 - 100 = 900), stopping at 0. A start at the size or behind the end
  // gives 416. A number that does not parse still gives a 206 over all bytes, whereas several
  // ranges or another unit give the plain 200.
  struct Case {
    std::string range, want;
  } cases[] = {
      {"", whole},
      {"bytes=0-", partial(0, 999)},
      {"bytes=100-199", partial(100, 199)},
      {"bytes=900-5000", partial(900, 999)},
      {"bytes=-100", partial(900, 999)},
      {"bytes=-5000", partial(0, 999)},
      {"bytes=-0", partial(0, 999)},
      {"bytes=1000-", k416},
      {"bytes=200-100", k416},
      {"bytes=0-1,5-6", whole},
      {"items=0-10", whole},
      {"Bytes=100-199", partial(100, 199)},
      {"bytes=+100-199", partial(0, 999)},
      {"bytes= 100-199", partial(0, 999)},
      {"bytes=100x-", partial(0, 999)},
      {"bytes=-", partial(0, 999)},
      {"bytes=99999999999999999999-", partial(0, 999)},
      {"bytes=999-999", partial(999, 999)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    EXPECT_EQ(Get("/recordings/A.ts", c.range), c.want);
  }
}

TEST_F(DownloadTest, WhichFileIsServed) {
  Put("A.ts", "0123456789");
  Put("A.meta.json", "{}");
  Put("P.JPG", "jpeg");
  Put("empty.jpg", "");
  ASSERT_EQ(::mkdir(rec_.Sub("sub").c_str(), 0755), 0);
  // A blocking open of a FIFO for reading waits for a writer, and none comes here, so a download
  // that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo(rec_.Sub("pipe.ts").c_str(), 0644), 0);
  std::ofstream(outside_.Sub("secret.ts")) << "secret";
  ASSERT_EQ(::symlink(outside_.Sub("secret.ts").c_str(), rec_.Sub("out.ts").c_str()), 0);
  // A relative link target is resolved from the directory that holds the link, so this one names
  // the parent of the recordings directory.
  ASSERT_EQ(::symlink("../", rec_.Sub("up").c_str()), 0);
  ASSERT_EQ(::symlink(rec_.Sub("A.ts").c_str(), rec_.Sub("link.ts").c_str()), 0);
  const std::string a_ts =
      "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: 10\r\nAccept-Ranges: "
      "bytes\r\nConnection: close\r\n\r\n0123456789";
  // Only the last path element selects the file, so odd prefixes still reach A.ts. The empty
  // picture gets the fixed reply with its video type, while P.JPG shows that the extension is
  // compared in lower case.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/recordings/A.ts", a_ts},
      {"/A.ts", a_ts},
      {"/x/y/A.ts", a_ts},
      {"/recordings/../A.ts", a_ts},
      {"/recordings/link.ts", a_ts},  // a link to a file inside
      {"/recordings/", k404},
      {"/recordings/..", k404},
      {"/recordings/.", k404},
      {"/", k404},
      {"/recordings/missing.ts", k404},
      {"/recordings/sub", k404},
      {"/recordings/pipe.ts", k404},
      {"/recordings/out.ts", k404},  // a link to a file outside
      {"/recordings/up", k404},
      {"/recordings/empty.jpg",
       "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: 0\r\nAccept-Ranges: "
       "bytes\r\nConnection: close\r\n\r\n"},
      {"/recordings/A.meta.json",
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
       "2\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n{}"},
      {"/recordings/P.JPG",
       "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\nAccept-Ranges: "
       "bytes\r\nConnection: close\r\n\r\njpeg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Get(c.path), c.want);
  }
}

TEST(ContentTypeTest, ByLowerCaseExtension) {
  // Only the text after the last dot counts, so "a.ts.txt" is no video, and a bare "ts" without a
  // dot has no extension.
  struct Case {
    std::string name, type;
    bool tracked;
  } cases[] = {
      {"a.ts", "video/mp2t", true},
      {"a.MP4", "video/mp4", true},
      {"a.m4v", "video/x-m4v", true},
      {"a.mov", "video/quicktime", true},
      {"a.mkv", "video/x-matroska", true},
      {"a.avi", "video/x-msvideo", true},
      {"a.mpg", "video/mpeg", true},
      {"a.mpeg", "video/mpeg", true},
      {"a.webm", "video/webm", true},
      {"a.jpg", "image/jpeg", false},
      {"a.jpeg", "image/jpeg", false},
      {"a.png", "image/png", false},
      {"a.gif", "image/gif", false},
      {"a.webp", "image/webp", false},
      {"a.ts.txt", "application/octet-stream", false},
      {"ts", "application/octet-stream", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RecordingContentType(c.name), c.type);
    EXPECT_EQ(IsTrackedStream(c.name), c.tracked);
  }
}

// A video transfer is reported once 524,288 bytes are sent, and the entry
// is ended when the transfer ends; the agent is trimmed.
TEST_F(DownloadTest, ReportedAfterEnoughBytes) {
  // This is 75,712 bytes more than the threshold, so further chunks follow the report and on_write
  // gets a chance to see the open entry.
  Put("A.ts", Bytes(600'000));
  Sink sink;
  int64_t open_seen_at = -1;
  // Runs inside the transfer, after the bytes are in out, and keeps the first sighting only. If
  // the entry is never seen open, the value stays -1 and the lower bound below fails.
  sink.on_write = [&] {
    const activity::activeStreamResource* r = Tracked("A.ts");
    if (open_seen_at < 0 && r && r->connections == 1) open_seen_at = sink.out.size();
  };
  Get("/A.ts", "", &sink);
  // Seen open on the first write after the report (at 16 chunks of 32 KiB).
  EXPECT_GT(open_seen_at, 524'288);
  // Sixteen chunks make 524,288 bytes; the write that first sees the entry adds one chunk of
  // 32,768, and 200 leaves room for the response head.
  EXPECT_LE(open_seen_at, 524'288 + 32'768 + 200);
  ASSERT_NE(Tracked("A.ts"), nullptr);
  EXPECT_EQ(Tracked("A.ts")->connections, 0);
  EXPECT_EQ(tracker_->activeStreams().at("10.0.0.7").userAgent, "Player/1");
  // The end of the transfer does not remove the entry at once: it stays listed with no connection,
  // and one resource timer is pending.
  EXPECT_EQ(tracker_->PendingResourceTimers(), 1u);
}

// By time: a slow transfer of a small video file is reported after 2 s; a
// picture never is; a fast small transfer is not either.
TEST_F(DownloadTest, ReportedAfterTwoSecondsForVideoOnly) {
  // At 100,000 bytes the files stay far below the byte threshold, so only elapsed time can cause a
  // report. Each case has its own file, so an entry left by one cannot satisfy another.
  Put("A.ts", Bytes(100'000));
  Put("P.jpg", Bytes(100'000));
  Put("B.ts", Bytes(100'000));
  struct Case {
    std::string name;
    bool slow, reported;
  } cases[] = {{"P.jpg", true, false}, {"B.ts", false, false}, {"A.ts", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    // Each write costs one second. The body takes four chunks (3 x 32,768 = 98,304, then 1,696),
    // so two seconds pass before it ends; without the callback the clock stands still.
    if (c.slow) sink.on_write = [&] { clock_.Advance(1s); };
    Get("/" + c.name, "", &sink);
    EXPECT_EQ(sink.out.size() > 100'000, true);
    EXPECT_EQ(Tracked(c.name) != nullptr, c.reported);
  }
  EXPECT_EQ(Tracked("A.ts")->connections, 0);
}

// A client that goes away: the transfer stops at the first failed write
// and the tracker entry is ended all the same.
TEST_F(DownloadTest, FailedWriteEndsTheTransferAndTheEntry) {
  Put("A.ts", Bytes(2'000'000));
  Sink sink;
  // The limit lies above the 524,288 bytes that trigger the report, so the entry is already open
  // when the write fails.
  sink.fail_after = 700'000;
  Get("/A.ts", "", &sink);
  EXPECT_TRUE(sink.write_failed());
  // The crossing chunk is dropped whole: 21 chunks are 688,128 bytes plus the head, and the 22nd
  // would pass 700,000.
  EXPECT_LT(sink.out.size(), 700'000u);
  ASSERT_NE(Tracked("A.ts"), nullptr);
  EXPECT_EQ(Tracked("A.ts")->connections, 0);
  // The transfer has to look at write_failed() before each further chunk; otherwise it would go on
  // sending the rest of the file to a closed connection.
  EXPECT_EQ(sink.sends_after_failure, 0);
}

}  // namespace
}  // namespace lumra::api
