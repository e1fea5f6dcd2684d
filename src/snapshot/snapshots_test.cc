/*
 * Runs a Snapshots object against the real ffmpeg or against shell scripts standing in for it,
 * with recordings, pictures and sidecars in a scratch directory. A test builds its options with
 * the fixture, triggers a capture directly, by listing or by segment, then polls the pending
 * state, the gate's counters or the files until the work has settled. The scripts report back
 * through one shared file, runs_, to which each run appends, and the blocking script waits until a
 * second file, release_, exists. Cases of refused work check at once that nothing is pending,
 * while cases of accepted work must wait, since captures run on task threads.
 */
#include "snapshot/snapshots.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/timer.h"
#include "ffmpeg/fake_ffmpeg_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/metadata.h"
#include "process/testing.h"
#include "snapshot/snapshot_testing.h"

namespace lumra::snapshot {
namespace {

using ::lumra::library::loadRecordingMetadata;
using ::lumra::library::recordingMetadata;
using ::lumra::process::testing::ScriptDir;
using ::lumra::testing::LogLines;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace ::lumra::snapshot::testing;  // NOLINT: snapshot test helpers
using std::chrono::milliseconds;

// Compares the ending with case respected, and needs at least one character before it, so ".ts"
// alone is not a video. The size test also keeps the subtraction from wrapping: "a.ts" has 4
// characters, and the last 3 are compared with ".ts".
bool IsVideoName(std::string_view name) {
  for (std::string_view ext : {".ts", ".mp4", ".mkv"}) {
    if (name.size() > ext.size() && name.substr(name.size() - ext.size()) == ext) return true;
  }
  return false;
}

// Leaves the other fields at their defaults, so a candidate list differs from the one without
// metadata only through this name.
recordingMetadata WithSnapshot(const std::string& name) {
  recordingMetadata m;
  m.SnapshotFilename = name;
  return m;
}

// FakeGate stands for the recording engine: one active session at most,
// with its output path and snapshotScheduled flag.
class FakeGate : public SegmentSnapshotGate {
 public:
  // Replaces any earlier session and clears its mark. The counters go on, so a test reads tries
  // and resets as totals over its whole run.
  void StartSession(const std::string& output) {
    MutexLock lock(mu_);
    active_ = output;
    scheduled_ = false;
  }
  // The check and the set happen under one lock, so of two simultaneous callers only one gets
  // true.
  bool TryMarkScheduled(const std::string& output_path) override {
    MutexLock lock(mu_);
    // Counted before the decision, so refused calls show up too; a test can tell "the gate was
    // asked and said no" from "the gate was never asked".
    ++tries_;
    if (!active_ || *active_ != output_path || scheduled_) return false;
    scheduled_ = true;
    return true;
  }
  void ResetScheduled(const std::string& output_path) override {
    MutexLock lock(mu_);
    // Counted even when the path no longer matches. The comparison below keeps a late failure of
    // an earlier output from clearing the mark of a newer session.
    ++resets_;
    if (active_ && *active_ == output_path) scheduled_ = false;
  }
  bool scheduled() {
    MutexLock lock(mu_);
    return scheduled_;
  }
  int tries() {
    MutexLock lock(mu_);
    return tries_;
  }
  int resets() {
    MutexLock lock(mu_);
    return resets_;
  }

 private:
  // Guards all the fields below: the test's thread reads them while a snapshot task may be
  // resetting the mark.
  Mutex mu_;
  // Empty until StartSession, and until then every attempt to mark is refused.
  std::optional<std::string> active_;
  bool scheduled_ = false;
  int tries_ = 0;
  int resets_ = 0;
};

// Scratch directories, counters and the timer service shared by the tests. Each test's Snapshots
// is a local of the test body, so it is destroyed before these members, which its options reach
// through this and a pointer.
class SnapshotsTest : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so rec_ already holds its path.
  SnapshotsTest() { std::filesystem::create_directories(rec_); }

  // Options for a Snapshots on ffmpeg (the real one unless a fake is given)
  // whose recordings directory is rec_.
  SnapshotsOptions Options(const std::string& fake = "") {
    SnapshotsOptions o;
    const ffmpegCapabilities caps = fake.empty() ? RealFFmpegCaps() : FakeCaps(fake);
    // The lambdas keep copies of the capabilities and the path, because caps is a local that is
    // gone when a capture asks for them.
    o.capture.snapshot_choice = [caps] { return caps; };
    o.capture.configured_ffmpeg_path = [p = caps.path] { return p; };
    // Names a directory that no test here creates and empties the fixed candidates, so these two
    // settings offer no ffmpeg besides the one chosen above.
    o.capture.places.packages_root = t_.Sub("no-packages");
    o.capture.places.fixed_candidates = {};
    o.recordings_dir = [this] {
      // Counted so that a test can prove the directory was not asked for. The counter is atomic
      // because a task thread may make the call as well.
      ++dir_calls_;
      return rec_;
    };
    o.is_video_file = IsVideoName;
    o.timers = &timers_;
    // Short enough to keep the segment tests quick, while the capture still has to go through a
    // timer.
    o.segment_delay = milliseconds(50);
    return o;
  }

  // A fake ffmpeg that notes its start in runs_, waits (at most 30 s) for
  // the file release_, notes its end, then writes a picture (or fails).
  std::string BlockingFake(bool succeed = true) {
    // The loop gives up after 3000 turns of 0.01 s, so a test that fails before Release() leaves
    // no script waiting for ever. "end" is noted before the picture is written, so a test that
    // needs the picture must wait for the file or for the pending mark to go, not for "end".
    return t_.WriteScript("bin/ffmpeg", "echo start >> '" + runs_ + "'\n" + kLastArg +
                                            "i=0\nwhile [ ! -e '" + release_ +
                                            "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); "
                                            "done\necho end >> '" +
                                            runs_ + "'\n" + (succeed ? kWritePicture : "exit 1"));
  }
  int Count(const std::string& word) {
    Result<std::string> text = ReadFile(runs_);
    // The first run creates the file, so a missing one means that no fake has started yet.
    if (!text) return 0;
    int n = 0;
    // Counts substrings rather than whole lines, which is enough because neither "start" nor "end"
    // contains the other.
    for (size_t at = text->find(word); at != std::string::npos; at = text->find(word, at + 1)) ++n;
    return n;
  }
  // MaxConcurrent replays runs_ and returns the most runs at once.
  int MaxConcurrent() {
    Result<std::string> text = ReadFile(runs_);
    int now = 0, most = 0;
    if (!text) return 0;
    for (std::string_view line : Split(*text, "\n")) {
      // For start, start, end, start, end, end the running count goes 1, 2, 1, 2, 1, 0 and the
      // result is 2. A script notes "end" shortly before it exits, so a run started after that
      // exit is never counted as overlapping it.
      if (line == "start") most = std::max(most, ++now);
      if (line == "end") --now;
    }
    return most;
  }
  // Creates the file that release_ names. It stays there, so runs started later pass straight
  // through the wait.
  void Release() { t_.WriteFile("release", "", 0644); }

  // Must stay the first member: the three paths below are built from it during initialisation.
  ScriptDir t_;
  const std::string rec_ = t_.Sub("rec");
  const std::string runs_ = t_.Sub("runs");
  const std::string release_ = t_.Sub("release");
  std::atomic<int> dir_calls_{0};
  TimerService timers_;
};

// Only the extension of the last path element is replaced: "x.tar.gz" keeps ".tar", and the dot in
// the directory "/rec.d" is left alone.
TEST_F(SnapshotsTest, SnapshotPath) {
  Snapshots s(Options());
  EXPECT_EQ(s.snapshotPath("/rec/a.ts"), "/rec/a.jpg");
  EXPECT_EQ(s.snapshotPath("/rec/a"), "/rec/a.jpg");
  EXPECT_EQ(s.snapshotPath("/rec/x.tar.gz"), "/rec/x.tar.jpg");
  EXPECT_EQ(s.snapshotPath("/rec.d/a"), "/rec.d/a.jpg");
  EXPECT_EQ(s.snapshotPath(""), "");
}

// In the case with sub/a.ts, the name "pics//./x/../b.jpg" is joined to the recordings directory,
// not to the recording's own, and cleaning removes "//", "." and "x/..", which leaves pics/b.jpg.
// For x_logo.ts the list is empty because each sidecar candidate, such as x_logo.jpg, contains
// "_logo.".
TEST_F(SnapshotsTest, CandidatePaths) {
  Snapshots s(Options());
  const std::string r = rec_;
  struct Case {
    std::string recording;
    std::optional<recordingMetadata> m;
    std::vector<std::string> want;
  } cases[] = {
      {"", WithSnapshot("/pics/a.png"), {}},
      {r + "/a.ts", std::nullopt, {r + "/a.jpg", r + "/a.jpeg", r + "/a.png", r + "/a.webp"}},
      // A relative name is resolved against the recordings directory; the
      // second r/a.jpg is dropped.
      {r + "/a.ts",
       WithSnapshot("a.jpg"),
       {r + "/a.jpg", r + "/a.jpeg", r + "/a.png", r + "/a.webp"}},
      {r + "/a.ts",
       WithSnapshot(" /pics/a.png \n"),
       {"/pics/a.png", r + "/a.jpg", r + "/a.jpeg", r + "/a.png", r + "/a.webp"}},
      {r + "/sub/a.ts",
       WithSnapshot("pics//./x/../b.jpg"),
       {r + "/pics/b.jpg", r + "/sub/a.jpg", r + "/sub/a.jpeg", r + "/sub/a.png",
        r + "/sub/a.webp"}},
      {r + "/a.ts",
       WithSnapshot("   "),
       {r + "/a.jpg", r + "/a.jpeg", r + "/a.png", r + "/a.webp"}},
      // Logos are never snapshots.
      {r + "/x_logo.ts", std::nullopt, {}},
      {r + "/a.ts",
       WithSnapshot("a_LOGO.png"),
       {r + "/a.jpg", r + "/a.jpeg", r + "/a.png", r + "/a.webp"}},
      {r + "/a.ts",
       WithSnapshot("/p/_Logo-big.jpg"),
       {r + "/a.jpg", r + "/a.jpeg", r + "/a.png", r + "/a.webp"}},
      // A relative recording path is joined to the recordings directory too.
      {"b.mp4", std::nullopt, {r + "/b.jpg", r + "/b.jpeg", r + "/b.png", r + "/b.webp"}},
      {"//rec2///c.ts",
       std::nullopt,
       {"/rec2/c.jpg", "/rec2/c.jpeg", "/rec2/c.png", "/rec2/c.webp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recording);
    EXPECT_EQ(s.snapshotCandidatePaths(c.recording, c.m), c.want);
  }
  // The recordings directory (which takes the settings lock) is asked for
  // only when a candidate is relative.
  dir_calls_ = 0;
  (void)s.snapshotCandidatePaths(r + "/a.ts", WithSnapshot("/pics/a.png"));
  // The recording path is absolute, so its four sidecar candidates are too, and the record's name
  // is absolute as well: nothing needs the directory.
  EXPECT_EQ(dir_calls_, 0);
  (void)s.snapshotCandidatePaths(r + "/a.ts", WithSnapshot("a.png"));
  EXPECT_EQ(dir_calls_, 1);
}

// The candidates are tried in their fixed order: a.jpg fails on its size, a.jpeg on being a
// directory, a.png on being absent, and a.webp is the first that passes.
TEST_F(SnapshotsTest, ExistingSnapshotPath) {
  Snapshots s(Options());
  // A zero-byte a.jpg and a directory a.jpeg are no pictures; a.webp is.
  t_.WriteFile("rec/a.jpg", "", 0644);
  std::filesystem::create_directories(rec_ + "/a.jpeg");
  // Four bytes that are no real picture are enough, since the lookup asks for a size above zero
  // and does not decode the content.
  t_.WriteFile("rec/a.webp", "RIFF", 0644);
  EXPECT_EQ(s.existingSnapshotPath(rec_ + "/a.ts", std::nullopt), rec_ + "/a.webp");
  EXPECT_EQ(s.snapshotFilename(rec_ + "/a.ts", std::nullopt), "a.webp");
  // A directory named b.jpg alone: nothing.
  std::filesystem::create_directories(rec_ + "/b.jpg");
  EXPECT_EQ(s.existingSnapshotPath(rec_ + "/b.ts", std::nullopt), "");
  EXPECT_EQ(s.snapshotFilename(rec_ + "/b.ts", std::nullopt), "");
  // The record's picture comes first.
  t_.WriteFile("rec/pics/own.png", "png", 0644);
  // a.webp is still there, but the record's name is listed before the sidecar names. The result is
  // the last element only, without "pics/".
  EXPECT_EQ(s.snapshotFilename(rec_ + "/a.ts", WithSnapshot("pics/own.png")), "own.png");
  // A recording named like a logo never finds one.
  t_.WriteFile("rec/x_logo.jpg", "jpg", 0644);
  EXPECT_EQ(s.existingSnapshotPath(rec_ + "/x_logo.ts", std::nullopt), "");
  EXPECT_EQ(s.existingSnapshotPath("", std::nullopt), "");
}

TEST_F(SnapshotsTest, CaptureFromFileRecordsThePictureInTheSidecar) {
  const std::string rec = rec_ + "/News_20240101_200000.ts";
  ASSERT_TRUE(CopyMedia("video.ts", rec));
  recordingMetadata before;
  before.ChannelTitle = "Alpha";
  before.DurationSeconds = 4;
  // Saved before the capture, so that the test shows the picture's name being added to an existing
  // sidecar with the title and duration kept.
  library::saveRecordingMetadata(before, rec);
  Snapshots s(Options());
  ASSERT_TRUE(s.captureSnapshotFromFileIfNeeded(rec, rec));
  EXPECT_TRUE(IsJPEG(rec_ + "/News_20240101_200000.jpg"));
  std::optional<recordingMetadata> after = loadRecordingMetadata(rec);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->SnapshotFilename, "News_20240101_200000.jpg");
  EXPECT_EQ(after->ChannelTitle, "Alpha");
  EXPECT_EQ(after->DurationSeconds, 4);
  EXPECT_EQ(s.snapshotFilename(rec, after), "News_20240101_200000.jpg");
  // The exact list also shows that the capture leaves no temporary file beside the recording.
  EXPECT_THAT(Names(rec_), ElementsAre("News_20240101_200000.jpg", "News_20240101_200000.meta.json",
                                       "News_20240101_200000.ts"));
}

// ffmpeg's image output reads "%d" in a file name as a place for the frame number. The picture
// must still appear under the literal name, because the sidecar and the later lookup use that
// name.
TEST_F(SnapshotsTest, CaptureFromFileWithPercentDInTheName) {
  const std::string rec = rec_ + "/A%d_20240101_200000.ts";
  ASSERT_TRUE(CopyMedia("video.ts", rec));
  Snapshots s(Options());
  ASSERT_TRUE(s.captureSnapshotFromFileIfNeeded(rec, rec));
  EXPECT_TRUE(IsJPEG(rec_ + "/A%d_20240101_200000.jpg"));
  ASSERT_TRUE(loadRecordingMetadata(rec).has_value());
  EXPECT_EQ(loadRecordingMetadata(rec)->SnapshotFilename, "A%d_20240101_200000.jpg");
}

TEST_F(SnapshotsTest, CaptureFromFileSkipsAnExistingPictureAndKeepsTheSidecarOnFailure) {
  const std::string fake = t_.WriteScript("bin/ffmpeg", RecordArgs(runs_) + "exit 1");
  Snapshots s(Options(fake));
  // A picture is there: nothing runs, no sidecar is written.
  t_.WriteFile("rec/a.png", "png", 0644);
  // True means that the recording has a picture, not that one was made now: the source does not
  // exist and is never opened by a run.
  EXPECT_TRUE(s.captureSnapshotFromFileIfNeeded("/src/a.ts", rec_ + "/a.ts"));
  EXPECT_THAT(RecordedRuns(runs_), IsEmpty());
  EXPECT_FALSE(loadRecordingMetadata(rec_ + "/a.ts").has_value());
  // A failed capture leaves no sidecar behind and an existing one as it was.
  LogLines log;
  EXPECT_FALSE(s.captureSnapshotFromFileIfNeeded("/src/b.mp4", rec_ + "/b.mp4"));
  EXPECT_FALSE(loadRecordingMetadata(rec_ + "/b.mp4").has_value());
  recordingMetadata kept;
  kept.ProgramTitle = "News";
  library::saveRecordingMetadata(kept, rec_ + "/c.mp4");
  EXPECT_FALSE(s.captureSnapshotFromFileIfNeeded("/src/c.mp4", rec_ + "/c.mp4"));
  // Compares the whole record, so a failed capture may neither add a picture name nor drop the
  // title.
  EXPECT_EQ(loadRecordingMetadata(rec_ + "/c.mp4"), kept);
  EXPECT_EQ(RecordedRuns(runs_).size(), 2u * (9 + 1));  // 9 attempts and the probe, twice
  EXPECT_FALSE(s.captureSnapshotFromFileIfNeeded("/src/a.ts", ""));
}

TEST_F(SnapshotsTest, BackgroundSnapshotOfAListedRecording) {
  const std::string rec = rec_ + "/Listed_20240101_200000.ts";
  ASSERT_TRUE(CopyMedia("video.ts", rec));
  Snapshots s(Options());
  // The blanks and the newline are trimmed before the path is used as the key of the pending set,
  // so the plain path finds the entry below.
  s.scheduleRecordingSnapshotAsync("  " + rec + "\n");
  // Requires the sidecar as well as the cleared mark, so a failed capture ends here by timeout and
  // not in a read of missing metadata further down.
  ASSERT_TRUE(WaitFor([&] { return !s.IsSnapshotPending(rec) && loadRecordingMetadata(rec); }));
  EXPECT_TRUE(IsJPEG(rec_ + "/Listed_20240101_200000.jpg"));
  EXPECT_EQ(loadRecordingMetadata(rec)->SnapshotFilename, "Listed_20240101_200000.jpg");
}

TEST_F(SnapshotsTest, BackgroundSnapshotOnlyForVideoFilesWithoutAPicture) {
  const std::string fake = t_.WriteScript("bin/ffmpeg", RecordArgs(runs_) + "exit 1");
  Snapshots s(Options(fake));
  t_.WriteFile("rec/has.jpg", "jpg", 0644);
  // Hidden files are never recordings: a merge being written, a Mac's
  // metadata on a share.
  t_.WriteFile("rec/._x.ts", "x", 0644);
  t_.WriteFile("rec/.x.merging.ts", "x", 0644);
  // Each path is refused inside the call itself, before anything is queued, which is why the
  // checks need no wait. The cases cover a blank path, a name that is no video, a picture already
  // present and a leading dot.
  for (const std::string& p :
       {std::string(""), std::string("   "), rec_ + "/notes.txt", rec_ + "/has.ts",
        rec_ + "/x_logo.png", rec_ + "/._x.ts", rec_ + "/.x.merging.ts"}) {
    s.scheduleRecordingSnapshotAsync(p);
    EXPECT_FALSE(s.IsSnapshotPending(p)) << p;
  }
  EXPECT_EQ(s.RunningTasks() + s.WaitingTasks(), 0u);
  EXPECT_THAT(RecordedRuns(runs_), IsEmpty());
}

TEST_F(SnapshotsTest, TwoTriggersForOneRecordingStartOneTask) {
  // The blocked fake holds the first capture open, so the later triggers are sure to meet a
  // pending entry and not a finished one.
  Snapshots s(Options(BlockingFake()));
  const std::string rec = rec_ + "/a.mp4";
  s.scheduleRecordingSnapshotAsync(rec);
  s.scheduleRecordingSnapshotAsync(" " + rec);
  ASSERT_TRUE(WaitFor([&] { return Count("start") == 1; }));
  s.scheduleRecordingSnapshotAsync(rec);  // while the first one runs
  EXPECT_TRUE(s.IsSnapshotPending(rec));
  EXPECT_EQ(s.RunningTasks(), 1u);
  // A duplicate is dropped, not queued behind the running capture.
  EXPECT_EQ(s.WaitingTasks(), 0u);
  Release();
  ASSERT_TRUE(WaitFor([&] { return !s.IsSnapshotPending(rec); }));
  EXPECT_EQ(Count("start"), 1);
  // Read without another wait, so this relies on the sidecar being written before the pending mark
  // is removed.
  EXPECT_EQ(loadRecordingMetadata(rec)->SnapshotFilename, "a.jpg");
  // Listed again with its picture: nothing more.
  s.scheduleRecordingSnapshotAsync(rec);
  EXPECT_FALSE(s.IsSnapshotPending(rec));
}

// A recording whose capture failed is not tried again on every listing (a
// series is dozens of ffmpeg runs and log lines), only once the file has
// changed.
TEST_F(SnapshotsTest, AFailedBackgroundCaptureWaitsUntilTheFileChanges) {
  const std::string fake = t_.WriteScript("bin/ffmpeg", RecordArgs(runs_) + "exit 1");
  Snapshots s(Options(fake));
  const std::string rec = rec_ + "/a.mp4";
  t_.WriteFile("rec/a.mp4", "not video", 0644);
  // The argument is the total of runs since the test began, not the runs of the last attempt: 10,
  // then 20, then 30. The cleared mark is needed too, since the failure must be remembered before
  // the next listing.
  const auto settled = [&](size_t runs) {
    return WaitFor([&] { return !s.IsSnapshotPending(rec) && RecordedRuns(runs_).size() == runs; });
  };
  s.scheduleRecordingSnapshotAsync(rec);
  ASSERT_TRUE(settled(10));  // 9 attempts and the probe

  // Size and modification time are unchanged, so each listing is refused at once from the
  // remembered failure.
  for (int listing = 0; listing < 3; ++listing) {
    s.scheduleRecordingSnapshotAsync(rec);
    EXPECT_FALSE(s.IsSnapshotPending(rec));
    EXPECT_EQ(s.RunningTasks() + s.WaitingTasks(), 0u);
  }
  EXPECT_EQ(RecordedRuns(runs_).size(), 10u);

  // Grown: tried again, then left alone again.
  t_.WriteFile("rec/a.mp4", "not video either", 0644);
  // The content has grown from 9 to 16 bytes, so the stamp no longer equals the remembered one.
  // The new failure is then stored with the new stamp.
  s.scheduleRecordingSnapshotAsync(rec);
  ASSERT_TRUE(settled(20));
  s.scheduleRecordingSnapshotAsync(rec);
  EXPECT_FALSE(s.IsSnapshotPending(rec));
  // The same size with another modification time: tried again.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  // UTIME_OMIT leaves the access time alone, and the modification time is set back to
  // 1,000,000,000 s after the epoch. The size stays at 16 bytes, so only the time can cause the
  // retry.
  ASSERT_EQ(::utimensat(AT_FDCWD, rec.c_str(), times, 0), 0);
  s.scheduleRecordingSnapshotAsync(rec);
  ASSERT_TRUE(settled(30));
}

TEST_F(SnapshotsTest, TheMemoryOfFailuresIsBounded) {
  const std::string fake = t_.WriteScript("bin/ffmpeg", RecordArgs(runs_) + "exit 1");
  SnapshotsOptions o = Options(fake);
  o.max_remembered_failures = 2;
  Snapshots s(o);
  size_t runs = 0;
  // Each failing capture adds 10 runs, nine attempts and the probe, so the expected total grows
  // 10, 20, 30 and reaches 40 when a.mp4 is tried again at the end.
  const auto fail_once = [&](const std::string& rec) {
    s.scheduleRecordingSnapshotAsync(rec);
    runs += 10;
    return WaitFor([&] { return !s.IsSnapshotPending(rec) && RecordedRuns(runs_).size() == runs; });
  };
  // With room for two failures, remembering c.mp4 pushes out a.mp4, the oldest.
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
    t_.WriteFile(std::string("rec/") + name, "not video", 0644);
    ASSERT_TRUE(fail_once(rec_ + "/" + name)) << name;
  }
  // b and c are remembered; a, the oldest, was forgotten.
  s.scheduleRecordingSnapshotAsync(rec_ + "/b.mp4");
  s.scheduleRecordingSnapshotAsync(rec_ + "/c.mp4");
  EXPECT_EQ(s.RunningTasks() + s.WaitingTasks(), 0u);
  EXPECT_TRUE(fail_once(rec_ + "/a.mp4"));
}

TEST_F(SnapshotsTest, ManyListedRecordingsRunTwoAtATime) {
  SnapshotsOptions o = Options(BlockingFake());
  o.max_running_tasks = 2;
  Snapshots s(o);
  std::vector<std::string> recs;
  for (int i = 0; i < 10; ++i) {
    recs.push_back(rec_ + "/r" + std::to_string(i) + ".ts");
    s.scheduleRecordingSnapshotAsync(recs.back());
  }
  // The count stays at 2 until Release(), because both running scripts are blocked and hold the
  // only two task slots. That makes the exact numbers below stable: 10 queued less 2 running
  // leaves 8 waiting.
  ASSERT_TRUE(WaitFor([&] { return Count("start") == 2; }));
  EXPECT_EQ(s.RunningTasks(), 2u);
  EXPECT_EQ(s.WaitingTasks(), 8u);
  // Pending covers waiting tasks as well as running ones, so a recording still in the queue is not
  // queued twice either.
  for (const std::string& r : recs) EXPECT_TRUE(s.IsSnapshotPending(r)) << r;
  Release();
  ASSERT_TRUE(WaitFor([&] {
    for (const std::string& r : recs) {
      if (s.IsSnapshotPending(r)) return false;
    }
    return true;
  }));
  EXPECT_EQ(Count("start"), 10);
  // Equality checks both sides: two did run together, and never three, even while the queue
  // drained.
  EXPECT_EQ(MaxConcurrent(), 2);
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(std::filesystem::exists(rec_ + "/r" + std::to_string(i) + ".jpg"));
}

TEST_F(SnapshotsTest, AHangingFFmpegHoldsNoLockAndIsKilledAtItsLimit) {
  // exec replaces the shell with sleep, so the kill reaches the sleeping process itself and leaves
  // no child of a shell behind.
  const std::string fake =
      t_.WriteScript("bin/ffmpeg", "echo start >> '" + runs_ + "'\nexec sleep 60");
  SnapshotsOptions o = Options(fake);
  // The attempt and the series have the same limit, so a single hanging attempt uses up the
  // series. Each recording then costs two starts: that attempt and the diagnostics probe, which
  // hangs too and has its own 200 ms limit.
  o.capture.limits.attempt = milliseconds(2000);
  o.capture.limits.series = milliseconds(2000);
  o.capture.limits.diagnostics = milliseconds(200);
  o.max_running_tasks = 1;
  Snapshots s(o);
  LogLines log;
  // Each line adds 1 only if all three parts match, so the probe's or other lines are not counted
  // as attempts.
  auto attempt_lines = [&] {
    int n = 0;
    for (const std::string& l : log.lines()) {
      // The attempt's limit is what is left of the series' limit, which may
      // already be a millisecond less than the attempt limit.
      n += l.starts_with("snapshot capture attempt failed: ") &&
           l.find(" err=time limit of ") != std::string::npos &&
           l.find(" ms reached: signal: killed ") != std::string::npos;
    }
    return n;
  };
  const std::string a = rec_ + "/a.mp4", b = rec_ + "/b.mp4";
  s.scheduleRecordingSnapshotAsync(a);
  ASSERT_TRUE(WaitFor([&] { return Count("start") == 1; }));

  // While ffmpeg hangs, the request paths answer: they are done before its
  // attempt has ended.
  auto requests = std::async(std::launch::async, [&] {
    // These calls run on their own thread, so a lock held across the hanging capture would show up
    // as a failed wait below instead of blocking the test body here.
    t_.WriteFile("rec/c.jpg", "jpg", 0644);
    std::string found = s.existingSnapshotPath(rec_ + "/c.mp4", std::nullopt);
    s.scheduleRecordingSnapshotAsync(b);
    s.scheduleRecordingSnapshotAsync(a);
    return found;
  });
  ASSERT_EQ(requests.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // No attempt has been logged as ended, so the answers came while ffmpeg was still hanging and
  // not after its limit had freed something.
  EXPECT_EQ(attempt_lines(), 0);
  EXPECT_EQ(requests.get(), rec_ + "/c.jpg");
  EXPECT_TRUE(s.IsSnapshotPending(a));
  EXPECT_TRUE(s.IsSnapshotPending(b));
  // The single task slot is taken by a, so b is pending but its ffmpeg has not started.
  EXPECT_EQ(Count("start"), 1);

  // The attempt limit ends a's capture; b's follows and ends the same way.
  ASSERT_TRUE(WaitFor([&] { return !s.IsSnapshotPending(a) && !s.IsSnapshotPending(b); }));
  EXPECT_EQ(attempt_lines(), 2);
  EXPECT_EQ(Count("start"), 2 * 2);  // an attempt and the diagnostics probe each
  EXPECT_TRUE(::lumra::process::testing::NoChildLeft());
}

TEST_F(SnapshotsTest, ShutdownEndsRunningAndWaitingWorkAtOnce) {
  std::stop_source server_stop;
  SnapshotsOptions o = Options(BlockingFake());
  o.stop = server_stop.get_token();
  o.max_running_tasks = 1;
  Snapshots s(o);
  LogLines log;
  std::vector<std::string> recs = {rec_ + "/a.ts", rec_ + "/b.ts", rec_ + "/c.ts"};
  for (const std::string& r : recs) s.scheduleRecordingSnapshotAsync(r);
  ASSERT_TRUE(WaitFor([&] { return Count("start") == 1; }));
  EXPECT_EQ(s.WaitingTasks(), 2u);

  const auto start = std::chrono::steady_clock::now();
  // Uses the server's token and not Stop(), to show that the token alone ends the work. The waits
  // below allow 10 s, less than the 30 s after which the script would finish by itself, so it has
  // to be killed to pass.
  server_stop.request_stop();
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const std::string& r : recs) {
          if (s.IsSnapshotPending(r)) return false;
        }
        return s.RunningTasks() == 0;
      },
      std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(s.WaitingTasks(), 0u);
  // The two waiting captures were dropped, not started and then killed.
  EXPECT_EQ(Count("start"), 1);
  EXPECT_TRUE(::lumra::process::testing::NoChildLeft());
  // Nothing new starts after the stop; a stop is not a failure.
  s.scheduleRecordingSnapshotAsync(rec_ + "/d.ts");
  EXPECT_FALSE(s.IsSnapshotPending(rec_ + "/d.ts"));
  // The token has already stopped the object, so this call also shows that stopping twice does no
  // harm.
  s.Stop();
  EXPECT_THAT(log.lines(), IsEmpty());
  // The recordings were never created as files, so an empty directory means that no picture,
  // partial file or sidecar was left by the killed capture.
  EXPECT_THAT(Names(rec_), IsEmpty());
}

TEST_F(SnapshotsTest, SegmentTriggerOnlyForTheActiveOutputAndOnlyOnce) {
  const std::string fake = t_.WriteScript("bin/ffmpeg", RecordArgs(runs_) + "exit 1");
  Snapshots s(Options(fake));
  FakeGate gate;
  // An empty segment or output path is turned away before the gate is asked, hence no tries.
  s.scheduleSnapshotFromSegmentIfNeeded("", rec_ + "/a.ts", gate);
  s.scheduleSnapshotFromSegmentIfNeeded(rec_ + "/a.ts_parts/0.ts", "", gate);
  EXPECT_EQ(gate.tries(), 0);
  // No active session, then another output than the active one.
  s.scheduleSnapshotFromSegmentIfNeeded(rec_ + "/a.ts_parts/0.ts", rec_ + "/a.ts", gate);
  gate.StartSession(rec_ + "/b.ts");
  s.scheduleSnapshotFromSegmentIfNeeded(rec_ + "/a.ts_parts/0.ts", rec_ + "/a.ts", gate);
  EXPECT_EQ(gate.tries(), 2);
  EXPECT_FALSE(gate.scheduled());
  // Without the gate's mark no timer is armed, so there is nothing that could run later.
  EXPECT_EQ(timers_.pending(), 0u);
  EXPECT_THAT(RecordedRuns(runs_), IsEmpty());
}

TEST_F(SnapshotsTest, FirstSegmentGivesThePicture) {
  const std::string out = rec_ + "/Live_20240101_200000.ts";
  const std::string seg = out + "_parts/000.ts";
  ASSERT_TRUE(CopyMedia("video.ts", seg));
  Snapshots s(Options());
  FakeGate gate;
  gate.StartSession(out);
  s.scheduleSnapshotFromSegmentIfNeeded(seg, out, gate);
  EXPECT_TRUE(gate.scheduled());
  // This segment file does not exist, but that does not matter: the mark is already set, so the
  // gate refuses and the call only raises the number of tries to 2.
  s.scheduleSnapshotFromSegmentIfNeeded(out + "_parts/001.ts", out, gate);  // already scheduled
  ASSERT_TRUE(WaitFor([&] { return loadRecordingMetadata(out).has_value(); }));
  EXPECT_TRUE(IsJPEG(rec_ + "/Live_20240101_200000.jpg"));
  EXPECT_EQ(loadRecordingMetadata(out)->SnapshotFilename, "Live_20240101_200000.jpg");
  EXPECT_EQ(gate.tries(), 2);
  // Success leaves the mark set, which keeps the later segments of the session from starting
  // further captures.
  EXPECT_EQ(gate.resets(), 0);
  EXPECT_TRUE(gate.scheduled());
}

TEST_F(SnapshotsTest, AFailedSegmentCaptureLetsTheNextSegmentTryAgain) {
  const std::string fake = t_.WriteScript("bin/ffmpeg", RecordArgs(runs_) + "exit 1");
  Snapshots s(Options(fake));
  LogLines log;
  FakeGate gate;
  const std::string out = rec_ + "/Live.mp4";
  gate.StartSession(out);
  // The segments have to exist, though not as valid media: a segment missing when its capture is
  // due is passed over without an ffmpeg run.
  t_.WriteFile("rec/seg0.mp4", "not media", 0644);
  t_.WriteFile("rec/seg1.mp4", "not media", 0644);
  s.scheduleSnapshotFromSegmentIfNeeded(rec_ + "/seg0.mp4", out, gate);
  ASSERT_TRUE(WaitFor([&] { return gate.resets() == 1; }));
  EXPECT_FALSE(gate.scheduled());
  // Checked right after the reset is seen, so the reset must come after all nine attempts and the
  // probe.
  EXPECT_EQ(RecordedRuns(runs_).size(), 10u);
  EXPECT_EQ(RecordedRuns(runs_)[0][4], rec_ + "/seg0.mp4");  // -hide_banner -loglevel warning -i
  s.scheduleSnapshotFromSegmentIfNeeded(rec_ + "/seg1.mp4", out, gate);
  EXPECT_TRUE(gate.scheduled());
  ASSERT_TRUE(WaitFor([&] { return gate.resets() == 2; }));
  // Runs 0 to 9 belong to the first segment, so index 10 is the first attempt on the second one;
  // argument 4 is again the source after -i.
  EXPECT_EQ(RecordedRuns(runs_)[10][4], rec_ + "/seg1.mp4");
}

TEST_F(SnapshotsTest, ASegmentMergedBeforeTheDelayIsNotCaptured) {
  // A short recording merges (and removes its segments) before the delay
  // passes: no ffmpeg run, no failure lines; the merge makes the picture.
  const std::string fake = t_.WriteScript("bin/ffmpeg", RecordArgs(runs_) + "exit 1");
  Snapshots s(Options(fake));
  LogLines log;
  FakeGate gate;
  const std::string out = rec_ + "/Short.ts";
  gate.StartSession(out);
  // The part file is never created, which looks to the capture the same as a segment already
  // removed by the merge.
  s.scheduleSnapshotFromSegmentIfNeeded(out + "_parts/part_00001.ts", out, gate);
  ASSERT_TRUE(gate.scheduled());
  ASSERT_TRUE(WaitFor(
      [&] { return timers_.pending() == 0 && s.RunningTasks() == 0 && s.WaitingTasks() == 0; }));
  EXPECT_THAT(RecordedRuns(runs_), IsEmpty());
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(SnapshotsTest, SegmentCaptureDoesNotRunOnTheTimerThread) {
  Snapshots s(Options(BlockingFake()));
  FakeGate gate;
  const std::string out = rec_ + "/Live.mp4";
  gate.StartSession(out);
  // An empty file is enough here, since the fake never reads its input; the segment only has to
  // exist when the delay has passed.
  t_.WriteFile("rec/seg0.mp4", "", 0644);
  s.scheduleSnapshotFromSegmentIfNeeded(rec_ + "/seg0.mp4", out, gate);
  ASSERT_TRUE(WaitFor([&] { return Count("start") == 1; }));
  // ffmpeg is blocked; another timer still runs.
  std::atomic<bool> fired{false};
  timers_.After(milliseconds(0), [&] { fired = true; });
  EXPECT_TRUE(WaitFor([&] { return fired.load(); }, std::chrono::seconds(5)));
  // No run had ended when the other timer fired, so the timer thread was free while ffmpeg was
  // still blocked.
  EXPECT_EQ(Count("end"), 0);
  Release();
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(rec_ + "/Live.jpg"); }));
}

}  // namespace
}  // namespace lumra::snapshot
