// Scheduler: the loop that turns due scheduled entries into recordings.
//
// A periodic 1 s timer on the server's shared TimerService (steady clock)
// marks a pass as pending and wakes the scheduler's own thread, which runs
// tickSchedule; a tick that comes while a pass runs is dropped (at most one
// pending), and the timer thread never waits for a pass. Due times are
// compared on the wall clock, read once per pass, so a wall clock that is
// set forward or back changes which entries are due but never stops or
// bunches the ticks.
//
// One pass: ended entries are dropped (in memory), the first due entry is
// taken, its recording is prepared (the session record is written, so that
// a crash from here on resumes it), every entry with its key is removed
// from the schedule and the file, and the recording is started through the
// engine's serialised start, which stops a running recording first. At
// most one start per pass; nothing here downloads, so no logo delays a
// start.
//
// Threads and locks: the scheduler's thread runs every pass; Start and Stop
// come from the server's start and shutdown. mu_ guards the pending tick
// and the pass count only; the store and the engine are called with it
// released.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <thread>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/timer.h"
#include "recording/recorder.h"
#include "schedule/store.h"

namespace lumra::schedule {

struct SchedulerOptions {
  ScheduleStore* store = nullptr;
  recording::RecordingStarter* starter = nullptr;
  TimerService* timers = nullptr;
  const WallClock* wall = &WallClock::Real();
  // The server's shutdown signal: ends the loop; no start after it.
  std::stop_token shutdown;
  std::chrono::milliseconds period{1000};
};

class Scheduler {
 public:
  explicit Scheduler(SchedulerOptions options) : options_(std::move(options)) {}
  ~Scheduler() { Stop(); }
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // schedulerLoop: starts the timer and the thread (once).
  void Start() EXCLUDES(mu_);
  // Cancels the timer and ends the thread after the pass in progress, if
  // any. A running recording is not touched. Idempotent.
  void Stop() EXCLUDES(mu_);

  // One pass (see the file comment).
  void tickSchedule();

  // Passes the loop has finished so far.
  uint64_t passes() const EXCLUDES(mu_);

 private:
  void Loop(std::stop_token stop) EXCLUDES(mu_);
  void Wake() EXCLUDES(mu_);

  const SchedulerOptions options_;
  TimerId timer_ = kNoTimer;  // touched by Start and Stop only
  std::jthread thread_;

  mutable Mutex mu_;
  CondVar wake_;
  bool tick_pending_ GUARDED_BY(mu_) = false;
  uint64_t passes_ GUARDED_BY(mu_) = 0;
};

}  // namespace lumra::schedule
