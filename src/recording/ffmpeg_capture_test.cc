#include "recording/ffmpeg_capture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "process/run.h"
#include "process/testing.h"
#include "recording/segment_testing.h"
#include "testing/log_lines.h"
#include "testing/loopback_http_server.h"

namespace lumra::recording {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
namespace fs = std::filesystem;

using ::lumra::process::testing::NoChildLeft;
using ::lumra::process::testing::OpenFdCount;
using TestServer = ::lumra::testing::LoopbackHttpServer;
using Args = std::vector<std::string>;
using ::lumra::recording::testing::FakeControl;

// ---------------------------------------------------------------------------
// The argument list.

ffmpegCapabilities Caps(bool reconnect, bool user_agent, bool headers, bool live_start) {
  ffmpegCapabilities c;
  c.supportsReconnect = reconnect;
  c.supportsUserAgent = user_agent;
  c.supportsHeaders = headers;
  c.supportsLiveStartIndex = live_start;
  return c;
}

TEST(BuildFFmpegArgsTest, RowsInOrderByCapabilityAndSource) {
  const Args quiet = {"-hide_banner", "-loglevel", "warning"};
  const Args reconnect_start = {"-reconnect", "1", "-reconnect_streamed", "1"};
  const Args at_eof = {"-reconnect_at_eof", "1"};
  const Args reconnect_end = {"-reconnect_delay_max", "10"};
  const Args agent = {"-user_agent", "LUMRA-Recorder/1.0"};
  const Args headers = {"-headers", "Cache-Control: no-cache\r\nPragma: no-cache\r\n"};
  const Args live = {"-live_start_index", "-1"};
  const Args output = {"-c", "copy", "-f", "mpegts", "pipe:1"};
  auto join = [](std::initializer_list<Args> parts) {
    Args all;
    for (const Args& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  auto input = [](const std::string& url) { return Args{"-i", url}; };

  struct Case {
    std::string url;
    ffmpegCapabilities caps;
    Args want;
  } cases[] = {
      // Everything supported on a live playlist: every row, but no
      // reconnect at the playlist's end.
      {"http://h/live/index.m3u8?t=1", Caps(true, true, true, true),
       join({quiet, reconnect_start, reconnect_end, agent, headers, live,
             input("http://h/live/index.m3u8?t=1"), output})},
      // Nothing supported: only the fixed rows.
      {"http://h/live/index.m3u8", Caps(false, false, false, false),
       join({quiet, input("http://h/live/index.m3u8"), output})},
      // The playlist extension in capitals; the URL itself goes unchanged.
      {"http://h/LIVE/INDEX.M3U8", Caps(false, false, false, true),
       join({quiet, live, input("http://h/LIVE/INDEX.M3U8"), output})},
      // Live start index without support: left out.
      {"http://h/index.m3u8", Caps(false, true, true, false),
       join({quiet, agent, headers, input("http://h/index.m3u8"), output})},
      // DASH: no reconnect at the end, no live start index.
      {"https://h/manifest.mpd", Caps(true, true, true, true),
       join({quiet, reconnect_start, reconnect_end, agent, headers, input("https://h/manifest.mpd"),
             output})},
      // HLS named only in the query without the extension's dot: no
      // reconnect at the end, and no live start index either.
      {"http://h/play?type=m3u8", Caps(true, false, false, true),
       join({quiet, reconnect_start, reconnect_end, input("http://h/play?type=m3u8"), output})},
      // The extension only in the query still gives the live start index.
      {"http://h/play?src=a.m3u8", Caps(false, false, false, true),
       join({quiet, live, input("http://h/play?src=a.m3u8"), output})},
      // A media file ends at its end: no reconnect there.
      {"http://h/movie.mp4", Caps(true, true, true, true),
       join({quiet, reconnect_start, reconnect_end, agent, headers, input("http://h/movie.mp4"),
             output})},
      {"http://h/movie.MKV?x=1", Caps(true, false, false, false),
       join({quiet, reconnect_start, reconnect_end, input("http://h/movie.MKV?x=1"), output})},
      // A live stream of unknown kind keeps the whole row.
      {"http://h/live/channel1", Caps(true, false, false, false),
       join({quiet, reconnect_start, at_eof, reconnect_end, input("http://h/live/channel1"),
             output})},
      {"rtmp://h/app/stream", Caps(true, false, false, false),
       join({quiet, reconnect_start, at_eof, reconnect_end, input("rtmp://h/app/stream"), output})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(buildFFmpegArgs(c.url, c.caps), c.want);
  }
}

// ---------------------------------------------------------------------------
// Segments.

// Each test gets a fresh directory; every descriptor the capture opened must
// be closed and every child reaped when it returns.
class FFmpegSegmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fds_before_ = OpenFdCount();
    path_ = dir_.Sub("part_00001.ts");
  }
  void TearDown() override {
    EXPECT_EQ(OpenFdCount(), fds_before_) << "descriptor leaked";
    EXPECT_TRUE(NoChildLeft()) << "child left unreaped";
  }

  // Fast limits for stand-ins; a test changes what it checks.
  static FFmpegSegmentOptions Fast() {
    FFmpegSegmentOptions o;
    o.stall_limit = milliseconds(300);
    o.watchdog_tick = milliseconds(100);
    o.terminate_grace = milliseconds(300);
    return o;
  }
  std::string Script(const std::string& body) {
    return dir_.WriteScript("fake-ffmpeg-" + std::to_string(++scripts_), body);
  }
  std::string FileContent() {
    if (!fs::exists(path_)) return "(no file)";
    Result<std::string> data = ReadFile(path_);
    return data ? *data : "(unreadable)";
  }
  // WaitForData polls until the segment file holds data (at most 10 s).
  bool WaitForData() {
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      if (fs::file_size(path_, ec) > 0 && !ec) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }

  process::testing::ScriptDir dir_;
  std::string path_;
  int fds_before_ = 0;
  int scripts_ = 0;
};

TEST_F(FFmpegSegmentTest, EndsByItself) {
  struct Case {
    std::string body;
    bool finite;
    std::string status;
    std::string content;
    bool complete;
  } cases[] = {
      {"printf data; exit 0", true, "", "data", true},
      // A live source that ended is not complete: it is captured again.
      {"printf data; exit 0", false, "", "data", false},
      {"printf data; exit 1", true, "exit status 1", "data", false},
      // Without data the file goes, whatever the status.
      {"exit 0", true, "", "(no file)", false},
      {"echo 'Connection refused' >&2; exit 3", false, "exit status 3", "(no file)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + (c.finite ? " (finite)" : " (live)"));
    FakeControl control;
    const std::string ffmpeg = Script(c.body);
    SegmentOutcome out = runFFmpegSegment(ffmpeg, {}, path_, c.finite, control, Fast());
    EXPECT_EQ(out.status.message(), c.status);
    EXPECT_EQ(out.status.ok(), c.status.empty());
    EXPECT_EQ(FileContent(), c.content);
    EXPECT_EQ(out.kept, c.content != "(no file)");
    EXPECT_EQ(out.bytes_written, c.content == "(no file)" ? 0 : 4);
    EXPECT_EQ(out.first_data.has_value(), out.kept);
    EXPECT_EQ(out.source_complete, c.complete);
    EXPECT_EQ(control.registered(), 1u);
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

TEST_F(FFmpegSegmentTest, PassesArgumentsAsGivenWithoutAShell) {
  const std::string ffmpeg = Script("for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  FakeControl control;
  SegmentOutcome out =
      runFFmpegSegment(ffmpeg, {"-i", "http://h/a b?x=1&y=$HOME", "pipe:1"}, path_, true, control);
  EXPECT_TRUE(out.status.ok()) << out.status.message();
  EXPECT_EQ(FileContent(), "[-i][http://h/a b?x=1&y=$HOME][pipe:1]");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FFmpegSegmentTest, StallKillsTheProcess) {
  struct Case {
    std::string body;
    std::string content;
  } cases[] = {
      // Never writes: killed after the stall limit counted from the start,
      // and the empty file goes.
      {"exec sleep 30", "(no file)"},
      // Writes, then stalls: the data stays.
      {"printf 'some data'; exec sleep 30", "some data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    FakeControl control;
    const auto t0 = std::chrono::steady_clock::now();
    SegmentOutcome out = runFFmpegSegment(Script(c.body), {}, path_, true, control, Fast());
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(out.status.message(), "signal: killed");
    EXPECT_EQ(FileContent(), c.content);
    EXPECT_EQ(out.kept, c.content != "(no file)");
    EXPECT_FALSE(out.source_complete);
    EXPECT_GE(took, milliseconds(300));
    EXPECT_LT(took, seconds(10)) << "not killed before the stand-in's own end";
  }
}

TEST_F(FFmpegSegmentTest, EndTimeAsksToFinishThenKills) {
  struct Case {
    std::string body;
    std::string status;
    std::string content;
    bool killed_after_grace;
  } cases[] = {
      // Finishes its output on SIGTERM and exits 0: kept, but not complete.
      {"trap 'printf end; exit 0' TERM; printf data; while :; do sleep 1; done", "", "dataend",
       false},
      // Ignores SIGTERM (its sleeper too): killed when the grace is over.
      {"trap '' TERM; printf data; exec sleep 30", "signal: killed", "data", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    FFmpegSegmentOptions options = Fast();
    options.stall_limit = seconds(20);  // not what ends these
    options.terminate_grace = milliseconds(500);
    // The end leaves the shell time to set its trap, also on a loaded
    // machine.
    const auto t0 = std::chrono::steady_clock::now();  // the end is no earlier than t0 + 1 s
    FakeControl control(milliseconds(1000));
    SegmentOutcome out = runFFmpegSegment(Script(c.body), {}, path_, true, control, options);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(out.status.message(), c.status);
    EXPECT_EQ(FileContent(), c.content);
    EXPECT_TRUE(out.kept);
    EXPECT_FALSE(out.source_complete);
    EXPECT_GE(took, milliseconds(1000));
    // Not before the grace is over (a prompt end shows in the exit status).
    if (c.killed_after_grace) {
      EXPECT_GE(took, milliseconds(1500));
    }
    EXPECT_LT(took, seconds(10)) << "ran on past the end";
  }
}

TEST_F(FFmpegSegmentTest, StopDuringCaptureEndsIt) {
  struct Case {
    const char* name;
    bool token;
    bool cancels;
  } cases[] = {
      {"token and cancel", true, true},
      {"cancel only", false, true},
      {"token only", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FFmpegSegmentOptions options = Fast();
    options.stall_limit = seconds(20);
    FakeControl control;
    std::jthread stopper([&] {
      if (WaitForData()) control.Stop(c.token, c.cancels);
    });
    const auto t0 = std::chrono::steady_clock::now();
    SegmentOutcome out =
        runFFmpegSegment(Script("printf data; exec sleep 30"), {}, path_, true, control, options);
    stopper.join();
    EXPECT_EQ(out.status.message(), "signal: killed");
    EXPECT_EQ(FileContent(), "data");
    EXPECT_TRUE(out.kept);
    EXPECT_FALSE(out.source_complete);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(10));
    // A cancel called after the segment is over does nothing.
    control.CallCancels();
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

TEST_F(FFmpegSegmentTest, NothingRunsOnceStoppedOrPastTheEnd) {
  const std::string marker = dir_.Sub("started");
  const std::string ffmpeg = Script("touch " + marker + "; printf data; exec sleep 30");
  {
    SCOPED_TRACE("stopped before the start");
    FakeControl control;
    control.Stop(true, true);
    SegmentOutcome out = runFFmpegSegment(ffmpeg, {}, path_, true, control, Fast());
    EXPECT_TRUE(out.status.ok());
    EXPECT_FALSE(out.kept);
    EXPECT_EQ(control.registered(), 0u);
  }
  {
    SCOPED_TRACE("past the end");
    FakeControl control(milliseconds(0));
    SegmentOutcome out = runFFmpegSegment(ffmpeg, {}, path_, true, control, Fast());
    EXPECT_TRUE(out.status.ok());
    EXPECT_FALSE(out.kept);
    EXPECT_EQ(control.registered(), 0u);
  }
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(FFmpegSegmentTest, RefusedRegistrationKillsAtOnce) {
  FFmpegSegmentOptions options = Fast();
  options.stall_limit = seconds(20);
  FakeControl control;
  control.RefuseRegistration();
  const auto t0 = std::chrono::steady_clock::now();
  SegmentOutcome out =
      runFFmpegSegment(Script("printf data; exec sleep 30"), {}, path_, true, control, options);
  EXPECT_TRUE(out.status.ok()) << out.status.message();
  EXPECT_FALSE(out.kept);
  EXPECT_EQ(out.bytes_written, 0);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(10));
}

TEST_F(FFmpegSegmentTest, StartFailureLeavesNoFile) {
  FakeControl control;
  const std::string missing = dir_.Sub("no-ffmpeg");
  SegmentOutcome out = runFFmpegSegment(missing, {}, path_, true, control, Fast());
  EXPECT_EQ(out.status.message(), "start " + missing + ": No such file or directory");
  EXPECT_FALSE(out.kept);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(control.registered(), 0u);

  // A segment file that cannot be created: nothing is started.
  const std::string marker = dir_.Sub("started");
  out = runFFmpegSegment(Script("touch " + marker), {}, dir_.Sub("no-dir/part_00001.ts"), true,
                         control, Fast());
  EXPECT_EQ(out.status.message(),
            "open " + dir_.Sub("no-dir/part_00001.ts") + ": No such file or directory");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(FFmpegSegmentTest, StandardErrorIsLoggedLineByLine) {
  ::lumra::testing::LogLines log;
  // A line over the limit comes in pieces; one of exactly the limit is one
  // line (no empty line after it); a last line without a line feed counts.
  const std::string ffmpeg = Script(
      "echo 'first warning' >&2\n"
      "printf 'second\\r\\n' >&2\n"
      "head -c 70000 /dev/zero | tr '\\0' x >&2; echo >&2\n"
      "head -c 65536 /dev/zero | tr '\\0' y >&2; echo >&2\n"
      "printf data\n"
      "printf 'last words' >&2");
  FakeControl control;
  // The stall limit is not under test here: the script's 135 KB of
  // standard error before its first byte of data take a while under a
  // sanitizer.
  FFmpegSegmentOptions options = Fast();
  options.stall_limit = std::chrono::seconds(10);
  SegmentOutcome out = runFFmpegSegment(ffmpeg, {}, path_, false, control, options);
  EXPECT_TRUE(out.status.ok()) << out.status.message();
  std::vector<std::string> got;
  for (const std::string& line : log.lines()) {
    if (line.starts_with("ffmpeg: ")) got.push_back(line);
  }
  const std::vector<std::string> want = {
      "ffmpeg: first warning",
      "ffmpeg: second",
      "ffmpeg: " + std::string(65536, 'x'),
      "ffmpeg: " + std::string(70000 - 65536, 'x'),
      "ffmpeg: " + std::string(65536, 'y'),
      "ffmpeg: last words",
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].size(), want[i].size()) << i;
    EXPECT_EQ(got[i], want[i]) << i;
  }
}

TEST_F(FFmpegSegmentTest, FailedWritesAreCountedAndLoggedOnce) {
  // A file size limit stands in for a full disk: writes past it fail with
  // EFBIG (SIGXFSZ ignored meanwhile). The stand-in writes to its pipe,
  // which the limit does not touch.
  ::lumra::testing::LogLines log;
  const std::string ffmpeg = Script("head -c 300000 /dev/zero");
  FakeControl control;
  struct sigaction ign {
  }, old_action{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ign, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit limit = old_limit;
  limit.rlim_cur = 100'000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  SegmentOutcome out = runFFmpegSegment(ffmpeg, {}, path_, true, control, Fast());
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);

  EXPECT_TRUE(out.status.ok()) << out.status.message();
  EXPECT_EQ(out.bytes_written, 100'000);
  EXPECT_EQ(out.bytes_lost, 200'000);
  EXPECT_TRUE(out.kept);
  EXPECT_EQ(fs::file_size(path_), 100'000u);
  // Bytes were lost: the source was not captured to its end.
  EXPECT_FALSE(out.source_complete);
  int logged = 0;
  for (const std::string& line : log.lines()) {
    if (line.starts_with("ffmpeg segment write failed: ")) {
      ++logged;
      EXPECT_EQ(line, "ffmpeg segment write failed: write " + path_ + ": File too large");
    }
  }
  EXPECT_EQ(logged, 1);
}

// ---------------------------------------------------------------------------
// Real ffmpeg on a small media file.

// What ffprobe says of a file: "format_name", "duration" and the stream
// types in order ("video,audio"); "error" when it fails.
std::map<std::string, std::string> Probe(const std::string& path) {
  process::RunOptions options;
  options.time_limit = seconds(30);
  process::RunResult r =
      process::Run({"ffprobe",
                    {"-v", "error", "-show_entries",
                     "format=format_name,duration:stream=codec_type", "-of", "json", path}},
                   options);
  std::map<std::string, std::string> out;
  const nlohmann::json j = nlohmann::json::parse(r.output, nullptr, /*allow_exceptions=*/false);
  if (!r.status.ok() || !j.is_object()) {
    out["error"] = r.status.message() + ": " + r.output;
    return out;
  }
  const nlohmann::json format = j.value("format", nlohmann::json::object());
  out["format_name"] = format.value("format_name", "");
  out["duration"] = format.value("duration", "");
  std::string streams;
  for (const nlohmann::json& s : j.value("streams", nlohmann::json::array())) {
    if (!streams.empty()) streams += ",";
    streams += s.value("codec_type", "?");
  }
  out["streams"] = streams;
  return out;
}

class RealFFmpegTest : public FFmpegSegmentTest {
 protected:
  // One 3-second MP4 (video and audio, index at the front) for all tests.
  static void SetUpTestSuite() {
    media_dir_ = new process::testing::ScriptDir();
    media_ = media_dir_->Sub("source.mp4");
    process::RunOptions options;
    options.time_limit = seconds(60);
    process::RunResult r = process::Run({"ffmpeg",
                                         {"-hide_banner",
                                          "-loglevel",
                                          "error",
                                          "-f",
                                          "lavfi",
                                          "-i",
                                          "testsrc=size=160x120:rate=10",
                                          "-f",
                                          "lavfi",
                                          "-i",
                                          "sine",
                                          "-t",
                                          "3",
                                          "-c:v",
                                          "mpeg4",
                                          "-c:a",
                                          "aac",
                                          "-movflags",
                                          "+faststart",
                                          media_}},
                                        options);
    if (!r.status.ok()) make_error_ = r.status.message() + ": " + r.output;
  }
  static void TearDownTestSuite() {
    delete media_dir_;
    media_dir_ = nullptr;
  }

  static void ExpectThreeSecondTransportStream(const std::string& path) {
    std::map<std::string, std::string> p = Probe(path);
    EXPECT_EQ(p["error"], "");
    EXPECT_EQ(p["format_name"], "mpegts");
    EXPECT_EQ(p["streams"], "video,audio");
    const double duration = std::strtod(p["duration"].c_str(), nullptr);
    EXPECT_GT(duration, 2.5) << p["duration"];
    EXPECT_LT(duration, 3.5) << p["duration"];
  }

  static process::testing::ScriptDir* media_dir_;
  static std::string media_;
  static std::string make_error_;
};
process::testing::ScriptDir* RealFFmpegTest::media_dir_ = nullptr;
std::string RealFFmpegTest::media_;
std::string RealFFmpegTest::make_error_;

TEST_F(RealFFmpegTest, CopiesAMediaFileToItsEnd) {
  ASSERT_EQ(make_error_, "");
  // A plain file path: no network options (ffmpeg's file protocol has none).
  const Args args = buildFFmpegArgs(media_, Caps(false, false, false, false));
  for (bool finite : {true, false}) {
    SCOPED_TRACE(finite ? "finite" : "live");
    FakeControl control;
    SegmentOutcome out = runFFmpegSegment("ffmpeg", args, path_, finite, control);
    EXPECT_TRUE(out.status.ok()) << out.status.message();
    EXPECT_TRUE(out.kept);
    EXPECT_EQ(out.source_complete, finite);
    EXPECT_EQ(out.bytes_lost, 0);
    EXPECT_EQ(static_cast<uintmax_t>(out.bytes_written), fs::file_size(path_));
    ASSERT_TRUE(out.first_data && out.last_data);
    EXPECT_LE(*out.first_data, *out.last_data);
    ExpectThreeSecondTransportStream(path_);
  }
}

TEST_F(RealFFmpegTest, EndTimeCutsALiveSourceIntoAPlayableSegment) {
  ASSERT_EQ(make_error_, "");
  // Looped and read at its own pace (-re), the file stands in for a live
  // source that goes on past the end; ffmpeg asked to finish closes its
  // stream. The end leaves a slow start on a loaded machine time to write.
  const Args args = {"-hide_banner", "-loglevel", "warning", "-stream_loop", "-1",
                     "-re",          "-i",        media_,    "-c",           "copy",
                     "-f",           "mpegts",    "pipe:1"};
  FFmpegSegmentOptions options;
  options.terminate_grace = seconds(10);
  FakeControl control(milliseconds(3000));
  SegmentOutcome out = runFFmpegSegment("ffmpeg", args, path_, true, control, options);
  EXPECT_NE(out.status.message(), "signal: killed") << "did not finish when asked";
  EXPECT_TRUE(out.kept);
  EXPECT_FALSE(out.source_complete);
  std::map<std::string, std::string> p = Probe(path_);
  EXPECT_EQ(p["error"], "");
  EXPECT_EQ(p["format_name"], "mpegts");
  EXPECT_EQ(p["streams"], "video,audio");
  const double duration = std::strtod(p["duration"].c_str(), nullptr);
  EXPECT_GT(duration, 0.0) << p["duration"];
  EXPECT_LT(duration, 5.0) << "not cut at the end: " << p["duration"];
}

TEST_F(RealFFmpegTest, RecordsOverHttpWithTheFixedHeaders) {
  ASSERT_EQ(make_error_, "");
  Result<std::string> media = ReadFile(media_);
  ASSERT_TRUE(media.has_value());
  TestServer server([&](int fd, const ::lumra::testing::HttpRequest&) {
    TestServer::Respond(fd, "200 OK", *media, "Content-Type: video/mp4\r\n");
  });
  ASSERT_NE(server.port(), 0);
  // Without the reconnect row: Debian's ffmpeg 5.1 told to reconnect at the
  // end of a file fetches it again and again.
  const std::string url = server.url("/media/source.mp4");
  FakeControl control;
  SegmentOutcome out = runFFmpegSegment(
      "ffmpeg", buildFFmpegArgs(url, Caps(false, true, true, true)), path_, true, control);
  EXPECT_TRUE(out.status.ok()) << out.status.message();
  EXPECT_TRUE(out.kept);
  EXPECT_TRUE(out.source_complete);
  ExpectThreeSecondTransportStream(path_);
  std::vector<::lumra::testing::HttpRequest> requests = server.requests();
  ASSERT_GE(requests.size(), 1u);
  const std::string& head = requests[0].head;
  EXPECT_TRUE(head.starts_with("GET /media/source.mp4 HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("User-Agent: LUMRA-Recorder/1.0\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache\r\nPragma: no-cache\r\n"), std::string::npos)
      << head;
}

}  // namespace
}  // namespace lumra::recording
