// The scheduler loop with a wall clock and a steady timer that the test
// sets: the due window, late starts, copies of an entry, the order of the
// session record and the file, clock steps, dropped ticks, shutdown, and
// preemption through the real recording engine.
#include "schedule/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock_testing.h"
#include "base/files.h"
#include "recording/session_record.h"
#include "testing/temp_dir.h"

namespace lumra::schedule {
namespace {

using namespace std::chrono_literals;
using ::lumra::testing::TempDir;
namespace fs = std::filesystem;

constexpr char kTsURL[] = "http://127.0.0.1:9/live.ts";
constexpr int64_t kClockStart = 1704067200;  // the manual wall clock's start

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// FakeStarter stands in for the engine where only the calls matter. It
// notes what the schedule file held at each step.
class FakeStarter : public recording::RecordingStarter {
 public:
  explicit FakeStarter(std::string file) : file_(std::move(file)) {}
  struct Call {
    std::string what;  // "prepare", "start" or "drop"
    std::string name;
    std::chrono::nanoseconds duration{0};
    std::string file;  // the schedule file at the call
    std::optional<library::recordingMetadata> metadata;
  };

  std::optional<recording::PreparedRecording> PrepareRecording(
      const std::string& url, const std::string& name, std::chrono::nanoseconds duration,
      std::optional<library::recordingMetadata> metadata) override {
    Note({"prepare", name, duration, Slurp(), metadata});
    recording::PreparedRecording p;
    p.url = url;
    p.name = name;
    p.duration = duration;
    return p;
  }
  void startPrepared(recording::PreparedRecording p, std::string_view) override {
    Note({"start", p.name, p.duration, Slurp(), std::nullopt});
    std::unique_lock<std::mutex> lock(mu_);
    blocked_ = block_;
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [&] { return !block_; });
    blocked_ = false;
  }
  void DropPrepared(const recording::PreparedRecording& p) override {
    Note({"drop", p.name, p.duration, Slurp(), std::nullopt});
  }

  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<std::string> starts() {
    std::vector<std::string> out;
    for (const Call& c : calls()) {
      if (c.what == "start") out.push_back(c.name);
    }
    return out;
  }
  void Block(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    block_ = on;
    cv_.notify_all();
  }
  bool blocked() {
    std::lock_guard<std::mutex> lock(mu_);
    return blocked_;
  }

 private:
  std::string Slurp() {
    Result<std::string> r = ReadFile(file_);
    return r ? *r : "";
  }
  void Note(Call c) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(c));
  }

  const std::string file_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool block_ = false;
  bool blocked_ = false;
  std::vector<Call> calls_;
};

class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() {
    StoreOptions o;
    o.data_dir = data_.path();
    o.wall = &wall_;
    store_ = std::make_unique<ScheduleStore>(std::move(o));
    scheduler_ = MakeScheduler(starter_);
  }
  std::unique_ptr<Scheduler> MakeScheduler(recording::RecordingStarter& starter) {
    SchedulerOptions s;
    s.store = store_.get();
    s.starter = &starter;
    s.timers = &timers_;
    s.wall = &wall_;
    s.shutdown = shutdown_.get_token();
    return std::make_unique<Scheduler>(std::move(s));
  }
  void Add(const std::string& name, int64_t start, std::chrono::seconds d) {
    ASSERT_TRUE(store_->scheduleRecording(kTsURL, name, start, d, "", "").ok());
  }
  void At(int64_t unix) { wall_.Set(WallTime(std::chrono::seconds(unix))); }
  // Tick moves the steady clock on by one period until a pass has run. The
  // timer thread rearms its timer from the clock it sees after a tick, so a
  // move made before it got there only shifts the grid: the clock is moved
  // again until the pass comes (bounded).
  void Tick() {
    const uint64_t before = scheduler_->passes();
    for (int i = 0; i < 200; ++i) {
      steady_.Advance(1s);
      timers_.Wake();
      if (Eventually([&] { return scheduler_->passes() > before; }, 50ms)) return;
    }
    FAIL() << "no pass after 200 ticks";
  }

  TempDir data_{"lumra-scheduler-"};
  ManualWallClock wall_;
  ManualClock steady_;
  TimerService timers_{steady_};
  std::stop_source shutdown_;
  std::unique_ptr<ScheduleStore> store_;
  FakeStarter starter_{data_.Sub("scheduled_programs.json")};
  std::unique_ptr<Scheduler> scheduler_;
};

TEST_F(SchedulerTest, TheDueWindow) {
  struct Case {
    int64_t now;
    bool started;
  };
  // Start 1000 s from now, 60 s long.
  const Case cases[] = {{kClockStart + 999, false},
                        {kClockStart + 1000, true},
                        {kClockStart + 1059, true},
                        {kClockStart + 1060, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now - kClockStart);
    store_->clearScheduledPrograms();
    At(kClockStart);
    Add("Due", kClockStart + 1000, 60s);
    const size_t before = starter_.starts().size();
    At(c.now);
    scheduler_->tickSchedule();
    EXPECT_EQ(starter_.starts().size(), before + (c.started ? 1 : 0));
    // Started or ended, the entry is gone; not yet due, it stays.
    EXPECT_EQ(store_->Count(), c.now < kClockStart + 1000 ? 1u : 0u);
  }
}

TEST_F(SchedulerTest, ALateStartRecordsTheFullDuration) {
  Add("Late", kClockStart - 15, 60s);
  scheduler_->tickSchedule();
  const std::vector<FakeStarter::Call> calls = starter_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].what, "start");
  EXPECT_EQ(calls[1].duration, 60s);
  ASSERT_TRUE(calls[0].metadata);
  EXPECT_EQ(calls[0].metadata->ChannelTitle, "Late");
}

// Copies of one entry (identical, and with other metadata) start once; the
// session record is prepared while the entry is still in the file, and the
// file no longer holds it when the start begins.
TEST_F(SchedulerTest, CopiesStartOnceAndLeaveTheFileBetweenRecordAndStart) {
  const std::string e = std::string(kTsURL) + "|Twice|" + std::to_string(kClockStart) + "|60";
  ASSERT_TRUE(WriteFileReplacing(data_.Sub("scheduled_programs.json"),
                                 "[\"" + e + "\",\"" + e + "\",\"" + e + "|other\"]", 0644)
                  .ok());
  store_->loadScheduledPrograms();
  ASSERT_EQ(store_->Count(), 3u);
  scheduler_->tickSchedule();
  scheduler_->tickSchedule();
  const std::vector<FakeStarter::Call> calls = starter_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].what, "prepare");
  EXPECT_NE(calls[0].file.find("Twice"), std::string::npos);
  EXPECT_EQ(calls[1].what, "start");
  EXPECT_EQ(calls[1].file, "null");
  EXPECT_EQ(store_->Count(), 0u);
}

TEST_F(SchedulerTest, TwoEntriesWithTheSameStartStartOnePerPass) {
  Add("First", kClockStart, 60s);
  Add("Second", kClockStart, 60s);
  scheduler_->tickSchedule();
  EXPECT_EQ(starter_.starts(), std::vector<std::string>{"First"});
  scheduler_->tickSchedule();
  EXPECT_EQ(starter_.starts(), (std::vector<std::string>{"First", "Second"}));
}

TEST_F(SchedulerTest, TheLoopTicksOnTheSteadyClockThroughWallClockSteps) {
  scheduler_->Start();
  Add("Step", kClockStart + 10, 60s);
  // The wall clock goes back an hour: ticks go on, nothing is due.
  At(kClockStart - 3600);
  Tick();
  Tick();
  EXPECT_TRUE(starter_.starts().empty());
  // Forward into the window: started at the next tick.
  At(kClockStart + 20);
  Tick();
  EXPECT_EQ(starter_.starts(), std::vector<std::string>{"Step"});
  // Forward past the end of another entry: dropped, never started.
  Add("Missed", kClockStart + 30, 60s);
  At(kClockStart + 200);
  Tick();
  EXPECT_EQ(starter_.starts(), std::vector<std::string>{"Step"});
  EXPECT_EQ(store_->Count(), 0u);
}

TEST_F(SchedulerTest, PassesComeJustAfterEachSecondOfTheWallClock) {
  wall_.Set(WallTime(std::chrono::seconds(kClockStart)) + 300ms);
  scheduler_->Start();
  const auto advance = [&](std::chrono::milliseconds step) {
    steady_.Advance(step);
    timers_.Wake();
  };
  const auto passes_stay = [&](uint64_t n) {
    return !Eventually([&] { return scheduler_->passes() != n; }, 100ms);
  };
  advance(700ms);  // the wall clock's next second begins
  advance(10ms);
  EXPECT_TRUE(passes_stay(0));
  advance(15ms);  // 25 ms into that second
  EXPECT_TRUE(Eventually([&] { return scheduler_->passes() == 1; }, 2s));
  advance(990ms);
  EXPECT_TRUE(passes_stay(1));
  advance(10ms);
  EXPECT_TRUE(Eventually([&] { return scheduler_->passes() == 2; }, 2s));
}

TEST_F(SchedulerTest, TicksDuringALongPassAreDroppedNotQueued) {
  scheduler_->Start();
  Add("Slow", kClockStart, 60s);
  starter_.Block(true);
  steady_.Advance(1100ms);  // the first pass, just after the wall clock's next second
  timers_.Wake();
  ASSERT_TRUE(Eventually([&] { return starter_.blocked(); }));
  for (int i = 0; i < 5; ++i) {
    steady_.Advance(1s);
    timers_.Wake();
  }
  // Every tick has been seen by the timer thread once it has nothing due.
  ASSERT_TRUE(Eventually([&] { return timers_.pending() == 1; }));
  std::this_thread::sleep_for(50ms);
  starter_.Block(false);
  ASSERT_TRUE(Eventually([&] { return scheduler_->passes() >= 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(scheduler_->passes(), 2u);
}

TEST_F(SchedulerTest, TheShutdownSignalEndsTheLoopAndNothingStartsAfter) {
  scheduler_->Start();
  Tick();
  shutdown_.request_stop();
  Add("After", kClockStart, 60s);
  steady_.Advance(1s);
  timers_.Wake();
  scheduler_->tickSchedule();
  const auto t0 = std::chrono::steady_clock::now();
  scheduler_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(starter_.starts().empty());
}

// The real engine: a scheduled start that meets a recording started by a
// client at the same moment replaces it; the two never capture at once.
TEST_F(SchedulerTest, AScheduledStartPreemptsAndNeverRunsBesideAnotherCapture) {
  TempDir recs("lumra-scheduler-recs-");
  std::atomic<int> active{0}, most{0};
  recording::RecorderOptions o;
  o.recordings_dir = [&] { return recs.path(); };
  o.wall = &wall_;
  o.retry_pause = 1ms;
  o.capture = [&](recording::recordingSession& s, const std::string&) {
    const int now_active = ++active;
    int seen = most.load();
    while (seen < now_active && !most.compare_exchange_weak(seen, now_active)) {
    }
    auto woken = std::make_shared<std::atomic<bool>>(false);
    if (s.RegisterCancel([woken] { *woken = true; })) {
      for (int i = 0; i < 5000 && !*woken; ++i) std::this_thread::sleep_for(1ms);
    }
    --active;
    return recording::SegmentOutcome{};
  };
  recording::Recorder recorder(std::move(o));
  std::unique_ptr<Scheduler> scheduler = MakeScheduler(recorder);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Add("Sched" + std::to_string(round), kClockStart, 3600s);
    std::thread client([&] { recorder.startRecording(kTsURL, "Client", 3600s, std::nullopt, ""); });
    scheduler->tickSchedule();
    client.join();
    ASSERT_TRUE(recorder.IsRecording());
    // Whichever came second is the one recording.
    const std::string name = recorder.Active()->name;
    EXPECT_TRUE(name == "Client" || name == "Sched" + std::to_string(round)) << name;
  }
  // Then a due entry stops a running client recording.
  recorder.startRecording(kTsURL, "Client", 3600s, std::nullopt, "");
  Add("Last", kClockStart, 3600s);
  scheduler->tickSchedule();
  EXPECT_EQ(recorder.Active()->name, "Last");
  // Its session record was written before the start.
  EXPECT_TRUE(fs::exists(recording::SessionRecordPath(recorder.Active()->outputPath + "_parts")));
  recorder.StopRecording();
  ASSERT_TRUE(Eventually([&] { return recorder.RunningTasks() == 0; }, 30s));
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace lumra::schedule
