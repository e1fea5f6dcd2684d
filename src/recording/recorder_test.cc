// Sessions of the recording engine with scripted segment captures: the
// capture loop, stops, names, finalization, recovery after a crash and the
// shutdown. Real captures (ffmpeg, the built-in reader) have their own tests
// and run end to end in tests/e2e.
#include "recording/recorder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "library/metadata.h"
#include "library/names.h"
#include "recording/segment_testing.h"
#include "recording/session_record.h"
#include "testing/log_lines.h"
#include "testing/temp_dir.h"

namespace lumra::recording {
namespace {

using namespace std::chrono_literals;
using ::lumra::testing::LogLines;
namespace fs = std::filesystem;

constexpr char kURL[] = "http://127.0.0.1:9/live.ts";  // "ts": merged byte by byte

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

using testing::Slurp;

// Every file below dir, relative, sorted.
// Tree lists every path below dir, relative to it. It is read while
// captures write (and rename) their files: an entry that goes away during
// the walk is simply missed.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    out.push_back(it->path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A scripted capture: each call writes the next payload into the segment
// (an empty payload writes nothing) and returns the scripted outcome. With
// block set, a call after the script waits until the session's stop.
class Script {
 public:
  struct Step {
    std::string payload;
    Status status;
    bool source_complete = false;
    std::chrono::milliseconds span = 1000ms;
  };

  std::vector<Step> steps;
  bool block_when_done = true;

  SegmentOutcome operator()(recordingSession& s, const std::string& path) {
    int active = ++active_;
    max_active_ = std::max(max_active_.load(), active);
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{active_};
    size_t i = calls_++;
    {
      std::lock_guard<std::mutex> lock(mu_);
      paths_.push_back(path);
    }
    SegmentOutcome out;
    if (i >= steps.size()) {
      if (!block_when_done) return out;
      // Waits for the stop like a live capture: through the registered
      // cancel.
      auto woken = std::make_shared<std::atomic<bool>>(false);
      if (!s.RegisterCancel([woken] { *woken = true; })) return out;
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!*woken && std::chrono::steady_clock::now() < deadline &&
             std::chrono::steady_clock::now() < s.end()) {
        std::this_thread::sleep_for(2ms);
      }
      return out;
    }
    const Step& step = steps[i];
    if (!step.payload.empty()) {
      EXPECT_TRUE(WriteFileReplacing(path, step.payload, 0644).ok());
      out.kept = true;
      out.bytes_written = static_cast<int64_t>(step.payload.size());
      out.first_data = SteadyTime{};
      out.last_data = SteadyTime{} + step.span;
    }
    out.status = step.status;
    out.source_complete = step.source_complete;
    return out;
  }

  size_t calls() const { return calls_; }
  int active() const { return active_; }
  int max_active() const { return max_active_; }
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_;
  }

 private:
  std::atomic<size_t> calls_{0};
  std::atomic<int> active_{0};
  std::atomic<int> max_active_{0};
  std::mutex mu_;
  std::vector<std::string> paths_;
};

class RecorderTest : public ::testing::Test {
 protected:
  std::unique_ptr<Recorder> Make(std::shared_ptr<Script> script,
                                 std::chrono::milliseconds pause = 20ms) {
    RecorderOptions o;
    o.recordings_dir = [this] { return dir_.path(); };
    o.ffmpeg_path = [] { return std::string("ffmpeg"); };
    o.capture = [script](recordingSession& s, const std::string& p) { return (*script)(s, p); };
    o.retry_pause = pause;
    return std::make_unique<Recorder>(std::move(o));
  }

  // The one recording file in the directory ("" when none or several).
  std::string OnlyRecording() {
    std::string found;
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().extension() == ".ts") {
        found = e.path().string();
        ++n;
      }
    }
    return n == 1 ? found : "";
  }

  ::lumra::testing::TempDir dir_{"lumra-recorder-"};
};

TEST_F(RecorderTest, EarlyEndsAreRetriedUntilTheEndThenMergedInOrder) {
  auto script = std::make_shared<Script>();
  script->steps = {{"aaa", Status::Error("exit status 1"), false, 1500ms},
                   {"", Status::Error("http status 404")},
                   {"bbb", Status::Ok(), false, 1000ms}};
  LogLines logs;
  auto rec = Make(script);
  library::recordingMetadata m;
  m.ProgramTitle = "News at Ten";
  // Three quick captures fit well inside the 3 s, even on a loaded machine
  // (the third returns at once; the fourth waits for the end).
  rec->startRecording(kURL, "News", 3s, m, "");
  EXPECT_TRUE(rec->IsRecording());
  ASSERT_TRUE(Eventually([&] { return script->calls() >= 3; }));
  EXPECT_TRUE(rec->IsRetrying());
  ASSERT_TRUE(Eventually([&] { return !rec->IsRecording() && rec->RunningTasks() == 0; }));
  EXPECT_FALSE(rec->IsRetrying());

  const std::string out = OnlyRecording();
  ASSERT_FALSE(out.empty()) << ::testing::PrintToString(Tree(dir_.path()));
  EXPECT_EQ(Slurp(out), "aaabbb");
  EXPECT_FALSE(fs::exists(out + "_parts"));
  // Segment numbers are never reused: the empty second one was number 2.
  std::vector<std::string> paths = script->paths();
  ASSERT_GE(paths.size(), 3u);
  EXPECT_TRUE(paths[0].ends_with("_parts/part_00001.ts"));
  EXPECT_TRUE(paths[2].ends_with("_parts/part_00003.ts"));
  // The duration is the captured time (1.5 s + 1 s), not the planned one.
  std::optional<library::recordingMetadata> saved = library::loadRecordingMetadata(out);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->DurationSeconds, 3);
  EXPECT_EQ(saved->ProgramTitle, "News at Ten");
  std::string all = logs.All();
  EXPECT_NE(all.find("recording start: format=ts url=" + std::string(kURL) +
                     " name=News duration=3s\n"),
            std::string::npos);
  EXPECT_NE(all.find("ffmpeg exited: exit status 1\n"), std::string::npos);
  EXPECT_NE(all.find("ffmpeg exited: http status 404\n"), std::string::npos);
}

TEST_F(RecorderTest, StopEndsTheCaptureAtOnceAndTheRecordingIsMerged) {
  auto script = std::make_shared<Script>();
  script->steps = {{"data", Status::Ok()}};
  script->block_when_done = true;
  auto rec = Make(script, 1ms);
  rec->startRecording(kURL, "Film", 3600s, std::nullopt, "");
  ASSERT_TRUE(Eventually([&] { return script->calls() >= 2; }));
  LogLines logs;
  const auto t0 = std::chrono::steady_clock::now();
  rec->StopRecording();
  EXPECT_FALSE(rec->IsRecording());
  ASSERT_TRUE(Eventually([&] { return rec->RunningTasks() == 0; }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_NE(logs.All().find("recording stop requested\n"), std::string::npos);
  const std::string out = OnlyRecording();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(Slurp(out), "data");
  // Stopping again (nothing recording) logs nothing.
  LogLines quiet;
  rec->StopRecording();
  EXPECT_EQ(quiet.All().find("recording stop requested"), std::string::npos);
}

TEST_F(RecorderTest, AStopDuringThePauseEndsItAndTheNextStartGoesAtOnce) {
  auto script = std::make_shared<Script>();
  script->steps = {{"part", Status::Error("exit status 1")}};
  auto rec = Make(script, 10s);  // the real pause
  rec->startRecording(kURL, "Paused", 3600s, std::nullopt, "");
  ASSERT_TRUE(Eventually([&] { return script->calls() == 1 && rec->IsRetrying(); }));

  // A plain stop: the loop ends and the recording is merged without waiting
  // for the pause.
  const auto t0 = std::chrono::steady_clock::now();
  rec->StopRecording();
  EXPECT_FALSE(rec->IsRecording());
  EXPECT_FALSE(rec->IsRetrying());
  ASSERT_TRUE(Eventually([&] { return rec->RunningTasks() == 0; }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(script->calls(), 1u);  // no segment after the stop
  const std::string out = OnlyRecording();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(Slurp(out), "part");

  // A start that replaces a recording in its pause is not held up by it.
  script->steps.push_back({"next", Status::Error("exit status 1")});
  rec->startRecording(kURL, "Paused2", 3600s, std::nullopt, "");
  ASSERT_TRUE(Eventually([&] { return script->calls() == 2 && rec->IsRetrying(); }));
  const auto t1 = std::chrono::steady_clock::now();
  rec->startRecording(kURL, "Next", 3600s, std::nullopt, "");
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 3s);
  ASSERT_TRUE(rec->Active());
  EXPECT_EQ(rec->Active()->name, "Next");
  rec->StopRecording();
  ASSERT_TRUE(Eventually([&] { return rec->RunningTasks() == 0; }));
}

TEST_F(RecorderTest, AStopBeforeTheSegmentRegistersIsRefusedToTheSegment) {
  // The capture registers only after the stop: the registration must fail
  // so that the capture ends at once instead of running unwatched.
  std::atomic<bool> registered{true};
  std::atomic<bool> entered{false};
  std::atomic<bool> go{false};
  RecorderOptions o;
  o.recordings_dir = [this] { return dir_.path(); };
  o.capture = [&](recordingSession& s, const std::string&) {
    entered = true;
    Eventually([&] { return go.load(); });
    registered = s.RegisterCancel([] {});
    return SegmentOutcome{};
  };
  Recorder rec(std::move(o));
  rec.startRecording(kURL, "Race", 3600s, std::nullopt, "");
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  rec.StopRecording();
  go = true;
  ASSERT_TRUE(Eventually([&] { return rec.RunningTasks() == 0; }));
  EXPECT_FALSE(registered);
}

TEST_F(RecorderTest, NothingCapturedLeavesNothingBehind) {
  auto script = std::make_shared<Script>();
  script->steps = {{"", Status::Error("http status 404")}};
  script->block_when_done = false;
  LogLines logs;
  auto rec = Make(script);
  library::recordingMetadata m;
  m.ChannelTitle = "One";
  rec->startRecording(kURL, "Empty", 200ms, m, "");
  ASSERT_TRUE(Eventually([&] { return rec->RunningTasks() == 0 && !rec->IsRecording(); }));
  EXPECT_EQ(Tree(dir_.path()), std::vector<std::string>{});
  EXPECT_NE(logs.All().find("recording finalize: no segments produced for "), std::string::npos);

  // A zero duration captures nothing either.
  rec->startRecording(kURL, "Zero", 0s, std::nullopt, "");
  ASSERT_TRUE(Eventually([&] { return rec->RunningTasks() == 0; }));
  EXPECT_EQ(Tree(dir_.path()), std::vector<std::string>{});
}

TEST_F(RecorderTest, ACompleteSourceIsNotCapturedAgain) {
  auto script = std::make_shared<Script>();
  script->steps = {{"whole-file", Status::Ok(), true}, {"again", Status::Ok()}};
  auto rec = Make(script, 1ms);
  rec->startRecording("http://127.0.0.1:9/film.mp4", "Movie", 3600s, std::nullopt, "");
  ASSERT_TRUE(Eventually([&] { return rec->RunningTasks() == 0; }));
  EXPECT_EQ(script->calls(), 1u);
  const std::string out = OnlyRecording();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(Slurp(out), "whole-file");
}

TEST_F(RecorderTest, OnlyHttpSourcesAreRecordedAndARefusalStopsNothing) {
  auto script = std::make_shared<Script>();
  auto rec = Make(script);
  rec->startRecording(kURL, "Live", 3600s, std::nullopt, "");
  ASSERT_TRUE(Eventually([&] { return script->calls() >= 1; }));
  LogLines logs;
  for (const char* url : {"file:///etc/passwd", "/etc/passwd", "concat:/a|/b", "pipe:0",
                          "ftp://127.0.0.1/x.ts", "http:///nohost.ts"}) {
    rec->startRecording(url, "Bad", 10s, std::nullopt, "");
    EXPECT_TRUE(rec->IsRecording()) << url;
    EXPECT_NE(logs.All().find(std::string("recording refused: the source is not an http or https "
                                          "URL: ") + url),
              std::string::npos);
  }
  EXPECT_EQ(script->calls(), 1u);
  ASSERT_TRUE(rec->Active());
  EXPECT_EQ(rec->Active()->name, "Live");
}

TEST_F(RecorderTest, SameNameInOneSecondGetsTheNextFreeSecond) {
  // Each session writes one segment and then waits for its stop.
  std::atomic<int> written{0};
  RecorderOptions o;
  o.recordings_dir = [this] { return dir_.path(); };
  o.capture = [&](recordingSession& s, const std::string& path) {
    SegmentOutcome out;
    auto woken = std::make_shared<std::atomic<bool>>(false);
    if (!s.RegisterCancel([woken] { *woken = true; })) return out;
    EXPECT_TRUE(WriteFileReplacing(path, "seg-" + s.plan().name, 0644).ok());
    out.kept = true;
    ++written;
    Eventually([&] { return woken->load(); });
    return out;
  };
  Recorder rec(std::move(o));
  // The second start stops the first, which is still merging when the
  // second picks its name. Each stop comes after its session's segment is
  // written (a stop before that leaves nothing to save).
  rec.startRecording(kURL, "Show", 3600s, std::nullopt, "");
  ASSERT_TRUE(Eventually([&] { return written >= 1; }));
  rec.startRecording(kURL, "Show", 3600s, std::nullopt, "");
  ASSERT_TRUE(Eventually([&] { return written >= 2; }));
  rec.StopRecording();
  ASSERT_TRUE(Eventually([&] { return rec.RunningTasks() == 0; }));
  std::vector<std::string> files = Tree(dir_.path());
  std::vector<std::string> recordings;
  for (const std::string& f : files) {
    if (f.ends_with(".ts")) recordings.push_back(Slurp(dir_.Sub(f)));
  }
  EXPECT_EQ(recordings, (std::vector<std::string>{"seg-Show", "seg-Show"}))
      << ::testing::PrintToString(files);
}

TEST_F(RecorderTest, NamesComeFromTheLocalStartTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 2024-03-05 07:08:09 UTC.
  const WallTime t{std::chrono::seconds(1709622489)};
  EXPECT_EQ(RecordingFileName("News", t), "News_20240305_070809.ts");
  EXPECT_EQ(RecordingFileName("a/b:c", t), library::sanitizeFilename("a/b:c_20240305_070809.ts"));
  EXPECT_EQ(RoundSeconds(std::chrono::milliseconds(90'600)), 91);
  EXPECT_EQ(RoundSeconds(std::chrono::milliseconds(2'500)), 3);
  EXPECT_EQ(RoundSeconds(std::chrono::milliseconds(-2'500)), -3);
  EXPECT_EQ(RoundSeconds(std::chrono::milliseconds(400)), 0);
}

TEST_F(RecorderTest, ConcurrentStartsNeverLeaveTwoCapturesAndAStopEndsThemAll) {
  auto script = std::make_shared<Script>();
  auto rec = Make(script, 1ms);
  rec->startRecording(kURL, "Old", 3600s, std::nullopt, "");
  ASSERT_TRUE(Eventually([&] { return script->active() == 1; }));

  // Several clients ask for a recording at the same moment while one runs.
  constexpr int kStarters = 8;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> starters;
  for (int i = 0; i < kStarters; ++i) {
    starters.emplace_back([&, i] {
      ++ready;
      while (!go) std::this_thread::yield();
      rec->startRecording(kURL, "New" + std::to_string(i), 3600s, std::nullopt, "");
    });
  }
  ASSERT_TRUE(Eventually([&] { return ready == kStarters; }));
  go = true;
  for (std::thread& t : starters) t.join();
  // Every start is answered with exactly one capture running: the last
  // start's, which the status shows.
  ASSERT_TRUE(Eventually([&] { return script->active() == 1; }));
  EXPECT_EQ(script->max_active(), 1);
  ASSERT_TRUE(rec->Active());
  EXPECT_TRUE(rec->Active()->name.starts_with("New"));

  // One stop ends every capture.
  rec->StopRecording();
  EXPECT_TRUE(Eventually([&] { return script->active() == 0 && rec->RunningTasks() == 0; }, 5s))
      << script->active() << " capture(s) still running";
  EXPECT_FALSE(rec->IsRecording());
}

TEST_F(RecorderTest, AStopWhileAStartWaitsCancelsThatStart) {
  // The running capture ignores its stop for a while, so that the next
  // start waits for it.
  std::atomic<bool> release{false};
  std::atomic<int> captures{0};
  RecorderOptions o;
  o.recordings_dir = [this] { return dir_.path(); };
  o.capture = [&](recordingSession& s, const std::string&) {
    ++captures;
    Eventually([&] { return release.load() || std::chrono::steady_clock::now() >= s.end(); }, 10s);
    return SegmentOutcome{};
  };
  Recorder rec(std::move(o));
  rec.startRecording(kURL, "First", 3600s, std::nullopt, "");
  ASSERT_TRUE(Eventually([&] { return captures == 1; }));
  LogLines logs;
  std::thread starter([&] { rec.startRecording(kURL, "Second", 3600s, std::nullopt, ""); });
  ASSERT_TRUE(Eventually([&] { return logs.All().find("recording stop requested") != std::string::npos; }));
  rec.StopRecording();
  release = true;
  starter.join();
  ASSERT_TRUE(Eventually([&] { return rec.RunningTasks() == 0; }));
  EXPECT_EQ(captures, 1);
  EXPECT_FALSE(rec.IsRecording());
  EXPECT_EQ(Tree(dir_.path()), std::vector<std::string>{});
}

TEST_F(RecorderTest, ADurationTooLongForTheClocksRecordsUntilStopped) {
  // 1e10 s and more reach the engine as the largest duration there is; one
  // an hour shorter overflows the clocks all the same.
  for (std::chrono::nanoseconds duration :
       {std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max() - 1h}) {
    SCOPED_TRACE(duration.count());
    auto script = std::make_shared<Script>();
    script->steps = {{"data", Status::Ok()}};
    LogLines logs;
    auto rec = Make(script, 1ms);
    rec->startRecording(kURL, "Forever", duration, std::nullopt, "");
    ASSERT_TRUE(Eventually([&] { return script->calls() >= 2; })) << "nothing was captured";
    std::optional<ActiveRecording> active = rec->Active();
    ASSERT_TRUE(active);
    // The end shown lies centuries ahead, not before the start.
    EXPECT_GT(active->endTime, std::chrono::system_clock::now() + 24h * 365 * 200);
    const std::string expected_log =
        "duration=" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) +
        "s\n";
    EXPECT_NE(logs.All().find(expected_log), std::string::npos) << logs.All();
    rec->StopRecording();
    ASSERT_TRUE(Eventually([&] { return rec->RunningTasks() == 0; }));
    const std::string out = OnlyRecording();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(Slurp(out), "data");
    std::optional<library::recordingMetadata> m = library::loadRecordingMetadata(out);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->DurationSeconds, 1);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
  }
}

// --- Recovery after a crash ---------------------------------------------

class RecoveryTest : public RecorderTest {
 protected:
  // A segments directory as a killed server leaves it.
  std::string Leave(const std::string& name, WallTime end, bool finalizing,
                    const std::vector<std::pair<std::string, std::string>>& parts,
                    const std::string& url = kURL, const std::string& metadata = "") {
    const std::string output = dir_.Sub(name);
    const std::string segs = output + "_parts";
    EXPECT_TRUE(MakeDirs(segs).ok());
    for (const auto& [file, bytes] : parts) {
      EXPECT_TRUE(WriteFileReplacing(segs + "/" + file, bytes, 0644).ok());
    }
    SessionRecord r;
    r.url = url;
    r.name = "Show";
    r.start_unix_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          (end - 1h).time_since_epoch())
                          .count();
    r.end_unix_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count();
    r.finalizing = finalizing;
    r.metadata = metadata;
    for (const auto& [file, bytes] : parts) r.spans_ms[file] = 2000;
    EXPECT_TRUE(WriteSessionRecord(segs, r).ok());
    return output;
  }
};

TEST_F(RecoveryTest, ARecordingBeforeItsEndIsResumedInPlace) {
  auto script = std::make_shared<Script>();
  script->steps = {{"CC", Status::Ok()}};
  auto rec = Make(script, 1ms);
  const std::string out = Leave("Show_20240101_200000.ts", std::chrono::system_clock::now() + 1h,
                                false, {{"part_00001.ts", "AA"}, {"part_00002.ts", "BB"}});
  // A merge interrupted earlier left its temporary file.
  ASSERT_TRUE(WriteFileReplacing(dir_.Sub(".Other.merging.ts"), "junk", 0644).ok());
  EXPECT_EQ(rec->Recover(), 1u);
  EXPECT_TRUE(rec->IsRecording());
  ASSERT_TRUE(Eventually([&] { return script->calls() >= 2; }));
  EXPECT_TRUE(script->paths()[0].ends_with("_parts/part_00003.ts"));
  EXPECT_FALSE(fs::exists(dir_.Sub(".Other.merging.ts")));
  rec->StopRecording();
  ASSERT_TRUE(Eventually([&] { return rec->RunningTasks() == 0; }));
  EXPECT_EQ(Slurp(out), "AABBCC");
  EXPECT_FALSE(fs::exists(out + "_parts"));
  std::optional<library::recordingMetadata> m = library::loadRecordingMetadata(out);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->DurationSeconds, 5);  // 2 s + 2 s before the crash, 1 s after
}

TEST_F(RecoveryTest, RecordingsPastTheirEndOrStoppedAreMergedNotResumed) {
  auto script = std::make_shared<Script>();
  auto rec = Make(script);
  const auto now = std::chrono::system_clock::now();
  const std::string ended = Leave("A_20240101_200000.ts", now - 1min, false,
                                  {{"part_00001.ts", "x1"}, {"part_00002.ts", "x2"}});
  // Stopped by a user (finalizing) though its end is ahead: merged, not
  // resumed.
  const std::string stopped = Leave("B_20240101_200000.ts", now + 1h, true,
                                    {{"part_00001.ts", "y1"}});
  // Merged and renamed into place before the kill: only the clean-up was
  // left.
  ASSERT_TRUE(WriteFileReplacing(dir_.Sub("C_20240101_200000.ts"), "done", 0644).ok());
  Leave("C_20240101_200000.ts", now - 1min, true, {});
  // Nothing captured: removed with its sidecars.
  const std::string empty = Leave("D_20240101_200000.ts", now - 1min, false, {});
  ASSERT_TRUE(WriteFileReplacing(dir_.Sub("D_20240101_200000.meta.json"), "{}", 0644).ok());
  // Not ours (no record): left alone.
  ASSERT_TRUE(MakeDirs(dir_.Sub("E.ts_parts")).ok());
  ASSERT_TRUE(WriteFileReplacing(dir_.Sub("E.ts_parts/part_00001.ts"), "e", 0644).ok());

  EXPECT_EQ(rec->Recover(), 2u);
  EXPECT_FALSE(rec->IsRecording());
  ASSERT_TRUE(Eventually([&] { return rec->RunningTasks() == 0; }));
  EXPECT_EQ(script->calls(), 0u);
  EXPECT_EQ(Slurp(ended), "x1x2");
  EXPECT_EQ(Slurp(stopped), "y1");
  EXPECT_EQ(Slurp(dir_.Sub("C_20240101_200000.ts")), "done");
  EXPECT_EQ(Tree(dir_.path()),
            (std::vector<std::string>{"A_20240101_200000.meta.json", "A_20240101_200000.ts",
                                      "B_20240101_200000.meta.json", "B_20240101_200000.ts",
                                      "C_20240101_200000.ts", "E.ts_parts",
                                      "E.ts_parts/part_00001.ts"}));
}

// The session record keeps the metadata as the engine encoded it, which may
// be longer than the 65,536 characters a client may send (every "<" grows
// to six bytes of JSON): recovery still reads it whole.
TEST_F(RecoveryTest, MetadataLongerThanAClientMaySendSurvivesRecovery) {
  auto script = std::make_shared<Script>();
  auto rec = Make(script);
  library::recordingMetadata m;
  m.ChannelTitle = "News <24>";
  m.ProgramTitle = std::string(20'000, '<');
  const std::string encoded = library::encodeRecordingMetadata(m);
  ASSERT_GT(encoded.size(), 65'536u);
  const std::string out = Leave("Long_20240101_200000.ts", std::chrono::system_clock::now() - 1min,
                                false, {{"part_00001.ts", "x1"}}, kURL, encoded);
  EXPECT_EQ(rec->Recover(), 1u);
  ASSERT_TRUE(Eventually([&] { return rec->RunningTasks() == 0; }));
  EXPECT_EQ(Slurp(out), "x1");
  std::optional<library::recordingMetadata> got = library::loadRecordingMetadata(out);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ChannelTitle, m.ChannelTitle);
  EXPECT_EQ(got->ProgramTitle, m.ProgramTitle);
}

// A stand-in for ffmpeg that merges playlist recordings: it answers a
// listing ("-i <file>") with one second of H.264, and a concatenation by
// noting that it runs (a file named by its pid in <dir>/running), waiting
// `concat_seconds`, writing how many concatenations ran at that moment to
// <dir>/seen and copying the listed files into the output.
class FakeMergeFFmpeg {
 public:
  FakeMergeFFmpeg(const ::lumra::testing::TempDir& dir, const std::string& concat_seconds)
      : dir_(dir.Sub("fake")), path_(dir_ + "/ffmpeg") {
    fs::create_directories(dir_ + "/running");
    const std::string script = R"(#!/bin/sh
d=')" + dir_ + R"('
case " $* " in
*" concat "*)
  list=; out=; prev=
  for a in "$@"; do
    [ "$prev" = "-i" ] && list=$a
    prev=$a; out=$a
  done
  echo $$ > "$d/running/$$"
  sleep )" + concat_seconds + R"( &
  wait
  ls "$d/running" | wc -l >> "$d/seen"
  rm -f "$d/running/$$"
  sed -n "s/^file '\(.*\)'$/\1/p" "$list" | while read -r f; do cat "$f"; done > "$out"
  exit 0 ;;
esac
echo "  Duration: 00:00:01.00, start: 1.4, bitrate: 1 kb/s"
echo "  Stream #0:0[0x100]: Video: h264 (High), yuv420p"
exit 1
)";
    EXPECT_TRUE(WriteFileReplacing(path_, script, 0755).ok());
  }
  const std::string& path() const { return path_; }
  // The counts the concatenations saw, one per finished concatenation.
  std::vector<int> seen() const {
    std::vector<int> out;
    Result<std::string> text = ReadFile(dir_ + "/seen");
    if (!text) return out;
    size_t pos = 0;
    while (pos < text->size()) {
      size_t nl = text->find('\n', pos);
      if (nl == std::string::npos) nl = text->size();
      out.push_back(std::atoi(text->substr(pos, nl - pos).c_str()));
      pos = nl + 1;
    }
    return out;
  }
  // The pids of the concatenations running now.
  std::vector<pid_t> running() const {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator(dir_ + "/running")) {
      out.push_back(static_cast<pid_t>(std::atoi(e.path().filename().c_str())));
    }
    return out;
  }

 private:
  const std::string dir_;
  const std::string path_;
};

constexpr char kPlaylistURL[] = "http://127.0.0.1:9/live.m3u8";  // merged by ffmpeg

TEST_F(RecoveryTest, InterruptedRecordingsAreMergedAtMostTwoAtATime) {
  FakeMergeFFmpeg ffmpeg(dir_, "0.3");
  RecorderOptions o;
  o.recordings_dir = [this] { return dir_.Sub("rec"); };
  o.ffmpeg_path = [&] { return ffmpeg.path(); };
  o.capture = [](recordingSession&, const std::string&) { return SegmentOutcome{}; };
  ASSERT_TRUE(MakeDirs(dir_.Sub("rec")).ok());
  const auto past = std::chrono::system_clock::now() - 1min;
  std::vector<std::string> outputs;
  for (int i = 0; i < 6; ++i) {
    outputs.push_back(Leave("rec/Show" + std::to_string(i) + "_20240101_200000.ts", past, false,
                            {{"part_00001.ts", "a" + std::to_string(i)},
                             {"part_00002.ts", "b" + std::to_string(i)}},
                            kPlaylistURL));
  }
  LogLines logs;
  Recorder rec(std::move(o));
  EXPECT_EQ(rec.Recover(), 6u);
  // No thread per recording: two tasks take the merges one after another.
  EXPECT_LE(rec.RunningTasks(), 2u);
  ASSERT_TRUE(Eventually([&] { return rec.RunningTasks() == 0; }, 30s));
  const std::vector<int> seen = ffmpeg.seen();
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_LE(*std::max_element(seen.begin(), seen.end()), 2)
      << ::testing::PrintToString(seen);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(Slurp(outputs[i]), "a" + std::to_string(i) + "b" + std::to_string(i));
  }
  EXPECT_EQ(logs.All().find("concat failed"), std::string::npos) << logs.All();
}

TEST_F(RecoveryTest, AMergeCutByTheShutdownLimitLeavesNoChildAndKeepsTheSegments) {
  FakeMergeFFmpeg ffmpeg(dir_, "60");
  RecorderOptions o;
  o.recordings_dir = [this] { return dir_.Sub("rec"); };
  o.ffmpeg_path = [&] { return ffmpeg.path(); };
  o.capture = [](recordingSession&, const std::string&) { return SegmentOutcome{}; };
  ASSERT_TRUE(MakeDirs(dir_.Sub("rec")).ok());
  const std::string out = Leave("rec/Long_20240101_200000.ts", std::chrono::system_clock::now() - 1min,
                                false, {{"part_00001.ts", "AA"}, {"part_00002.ts", "BB"}},
                                kPlaylistURL);
  auto rec = std::make_unique<Recorder>(std::move(o));
  EXPECT_EQ(rec->Recover(), 1u);
  std::vector<pid_t> concat;
  ASSERT_TRUE(Eventually([&] { return !(concat = ffmpeg.running()).empty(); }));
  ASSERT_EQ(concat.size(), 1u);
  ASSERT_EQ(::kill(-concat[0], 0), 0) << "the concatenation's process group is not there";

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(rec->Shutdown(200ms));
  // The concatenation and what it started (its process group) are gone
  // once Shutdown returns, and its task has ended.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  EXPECT_TRUE(Eventually([&] { return ::kill(-concat[0], 0) != 0 && errno == ESRCH; }, 2s))
      << "the concatenation outlived the shutdown";
  EXPECT_EQ(rec->RunningTasks(), 0u);
  // The recording is merged at the next start: segments and record stay,
  // no output and no temporary file.
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(Slurp(out + "_parts/part_00001.ts"), "AA");
  EXPECT_EQ(Slurp(out + "_parts/part_00002.ts"), "BB");
  EXPECT_TRUE(fs::exists(SessionRecordPath(out + "_parts")));
  for (const std::string& f : Tree(dir_.Sub("rec"))) {
    EXPECT_EQ(f.find(".merging"), std::string::npos) << f;
    EXPECT_EQ(f.find(".parts.txt"), std::string::npos) << f;
  }
  rec.reset();
}

// --- Shutdown and storms ---------------------------------------------------

TEST_F(RecorderTest, ShutdownStopsAndFinalizesWithinTheLimit) {
  auto script = std::make_shared<Script>();
  script->steps = {{"tail", Status::Ok()}};
  auto rec = Make(script, 10s);  // the pause must not hold up the shutdown
  rec->startRecording(kURL, "Late", 3600s, std::nullopt, "");
  ASSERT_TRUE(Eventually([&] { return script->calls() >= 1 && rec->IsRetrying(); }));
  EXPECT_TRUE(rec->Shutdown(5s));
  EXPECT_EQ(rec->RunningTasks(), 0u);
  const std::string out = OnlyRecording();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(Slurp(out), "tail");
  // No recording starts after the shutdown.
  rec->startRecording(kURL, "After", 10s, std::nullopt, "");
  EXPECT_FALSE(rec->IsRecording());
  EXPECT_EQ(OnlyRecording(), out);
}

TEST_F(RecorderTest, ShutdownGivesUpAtTheLimitAndKeepsTheSegments) {
  std::atomic<bool> release{false};
  RecorderOptions o;
  o.recordings_dir = [this] { return dir_.path(); };
  o.capture = [&](recordingSession&, const std::string& path) {
    // A capture that ignores the stop for a while.
    EXPECT_TRUE(WriteFileReplacing(path, "kept", 0644).ok());
    Eventually([&] { return release.load(); }, 10s);
    SegmentOutcome out;
    out.kept = true;
    return out;
  };
  auto rec = std::make_unique<Recorder>(std::move(o));
  rec->startRecording(kURL, "Stuck", 3600s, std::nullopt, "");
  ASSERT_TRUE(Eventually([&] {
    for (const std::string& f : Tree(dir_.path())) {
      if (f.ends_with("part_00001.ts")) return true;
    }
    return false;
  }));
  LogLines logs;
  EXPECT_FALSE(rec->Shutdown(100ms));
  EXPECT_NE(logs.All().find("segments kept for recovery"), std::string::npos);
  release = true;
  rec.reset();  // waits for the task
}

TEST_F(RecorderTest, StartStopStormLeavesOneCaptureAtATimeAndNothingBehind) {
  auto script = std::make_shared<Script>();
  auto rec = Make(script, 1ms);
  for (int i = 0; i < 100; ++i) {
    rec->startRecording(kURL, "Storm", 3600s, std::nullopt, "");
    // Now and then the capture is let in, so that the storm also replaces
    // and stops running captures, not only starts that never reached one.
    if (i % 10 == 5) {
      ASSERT_TRUE(Eventually([&] { return script->active() == 1; }));
    }
    if (i % 3 == 0) rec->StopRecording();
  }
  rec->StopRecording();
  ASSERT_TRUE(Eventually([&] { return rec->RunningTasks() == 0; }, 30s));
  EXPECT_EQ(script->max_active(), 1);
  // Nothing was captured: no file and no segments directory remain.
  EXPECT_EQ(Tree(dir_.path()), std::vector<std::string>{});
}

// --- Starts in two steps (the scheduler's) --------------------------------

// A prepared start has its session record on disk before it is started: a
// process that ends right after the preparation (nothing stops it: the
// record is all that is left) is resumed by the next start into the same
// file.
TEST_F(RecoveryTest, APreparedStartIsResumedAfterTheProcessEnds) {
  auto script = std::make_shared<Script>();
  std::string output;
  {
    auto first = Make(script);
    std::optional<PreparedRecording> p = first->PrepareRecording(kURL, "Film", 3600s, std::nullopt);
    ASSERT_TRUE(p);
    output = p->outputPath;
    EXPECT_FALSE(first->IsRecording());
  }
  EXPECT_EQ(script->calls(), 0u);
  auto second = Make(script);
  EXPECT_EQ(second->Recover(), 1u);
  ASSERT_TRUE(second->IsRecording());
  EXPECT_EQ(second->Active()->outputPath, output);
  ASSERT_TRUE(Eventually([&] { return script->calls() >= 1; }));
  EXPECT_TRUE(script->paths()[0].starts_with(output + "_parts/"));
}

// Of two recordings whose end is ahead (a prepared scheduled start beside
// the recording it was about to replace), the one that started last is
// resumed, whatever their names' order.
TEST_F(RecoveryTest, TheNewestRecordingAheadIsResumed) {
  auto script = std::make_shared<Script>();
  auto rec = Make(script, 1ms);
  const auto now = std::chrono::system_clock::now();
  // Leave starts each record one hour before its end.
  const std::string older = Leave("A_20240101_200000.ts", now + 1h, false, {{"part_00001.ts", "a"}});
  const std::string newer = Leave("Z_20240101_210000.ts", now + 2h, false, {});
  EXPECT_EQ(rec->Recover(), 2u);
  ASSERT_TRUE(rec->IsRecording());
  EXPECT_EQ(rec->Active()->outputPath, newer);
  rec->StopRecording();
  ASSERT_TRUE(Eventually([&] { return rec->RunningTasks() == 0; }));
  EXPECT_EQ(Slurp(older), "a");
}

TEST_F(RecorderTest, APreparedStartStopsTheRunningRecordingAndDropLeavesNothing) {
  auto script = std::make_shared<Script>();
  auto rec = Make(script, 1ms);
  rec->startRecording(kURL, "Client", 3600s, std::nullopt, "");
  ASSERT_TRUE(Eventually([&] { return script->active() == 1; }));
  std::optional<PreparedRecording> dropped = rec->PrepareRecording(kURL, "Gone", 60s, std::nullopt);
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(fs::exists(SessionRecordPath(dropped->segmentsDir)));
  rec->DropPrepared(*dropped);
  EXPECT_FALSE(fs::exists(dropped->segmentsDir));
  EXPECT_FALSE(fs::exists(library::MetadataSidecarPath(dropped->outputPath)));

  std::optional<PreparedRecording> p = rec->PrepareRecording(kURL, "Sched", 60s, std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_EQ(rec->Active()->name, "Client");
  rec->startPrepared(std::move(*p), "");
  EXPECT_EQ(rec->Active()->name, "Sched");
  rec->StopRecording();
  ASSERT_TRUE(Eventually([&] { return rec->RunningTasks() == 0; }));
  EXPECT_EQ(script->max_active(), 1);
}

}  // namespace
}  // namespace lumra::recording

namespace lumra::recording {
namespace {

// The start and stop hooks: each start that becomes the active recording
// (also a prepared one) is told with its format, whole seconds and agent; a
// stop is told when it finds a recording running, also when a start
// replaces one. Each hook reads the engine's state, which it could not with
// the engine's lock held.
TEST_F(RecorderTest, StartAndStopHooksSeeWhatTheEngineDid) {
  auto script = std::make_shared<Script>();
  std::mutex mu;
  std::vector<std::string> events;
  RecorderOptions o;
  o.recordings_dir = [this] { return dir_.path(); };
  o.capture = [script](recordingSession& s, const std::string& p) { return (*script)(s, p); };
  Recorder* engine = nullptr;
  o.on_started = [&](std::string_view format, int64_t seconds, std::string_view agent) {
    const bool recording = engine->IsRecording();
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::string(format) + " " + std::to_string(seconds) + " '" +
                     std::string(agent) + "' " + (recording ? "recording" : "idle"));
  };
  o.on_stopped = [&] {
    engine->IsRecording();
    std::lock_guard<std::mutex> lock(mu);
    events.push_back("stopped");
  };
  Recorder rec(std::move(o));
  engine = &rec;
  rec.StopRecording();  // nothing running
  rec.startRecording("ftp://127.0.0.1/x.ts", "Refused", 60s, std::nullopt, "LumraPlayer/1");
  rec.startRecording("http://127.0.0.1:9/live.m3u8", "First", 90'700ms, std::nullopt,
                     "LumraPlayer/1");
  rec.startRecording(kURL, "Second", 3600s, std::nullopt, "");
  std::optional<PreparedRecording> prepared =
      rec.PrepareRecording(kURL, "Third", 30s, std::nullopt);
  ASSERT_TRUE(prepared.has_value());
  rec.startPrepared(std::move(*prepared), "lumra-tv");
  rec.StopRecording();
  rec.StopRecording();
  ASSERT_TRUE(Eventually([&] { return rec.RunningTasks() == 0; }));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(events, (std::vector<std::string>{"hls 90 'LumraPlayer/1' recording", "stopped",
                                              "ts 3600 '' recording", "stopped",
                                              "ts 30 'lumra-tv' recording", "stopped"}));
}

}  // namespace
}  // namespace lumra::recording
