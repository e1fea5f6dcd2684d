// Timers: one-shot and periodic callbacks on a steady clock, all run by one
// background thread in the order they fall due.
//
// TimerQueue is the bookkeeping alone, with no thread and no lock: timers
// ordered by due time, cancellation, and the rule for periodic timers. Tests
// drive it with a ManualClock's times. TimerService owns a TimerQueue and one
// std::jthread that sleeps until the earliest due time and runs what is due.
//
// Periodic timers keep to their grid: a timer created at T with period P is
// due at T+P, T+2P, ... however late each run starts, so it does not drift.
// When a run ends after one or more later ticks have passed (the callback
// overran, or the thread was busy), those ticks are skipped: the next run is
// the first tick after the moment the callback returned. Ticks never queue
// up into a burst of runs.
//
// Memory: a timer is one entry in an ordered map plus one in a hash index,
// about 160 bytes with a std::function whose captures fit inside it; a
// cancelled or finished timer is removed at once (only the index's bucket
// array stays at the largest size it reached, 8 to 16 bytes per timer).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/mutex.h"

namespace lumra {

// Identifies a timer for cancellation. Ids are not reused within a queue or
// service; kNoTimer is never issued and cancelling it does nothing.
using TimerId = std::uint64_t;
inline constexpr TimerId kNoTimer = 0;

// Not thread-safe: one owner calls it (TimerService under its lock, or a
// test). A callback run by RunDue may call Add and Cancel on the same queue.
class TimerQueue {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using Callback = std::function<void()>;

  // A timer taken out of the queue by TakeDue, to be run by the taker.
  struct Fired {
    TimerId id = kNoTimer;
    SteadyTime due{};
    Duration period{};  // zero for a one-shot timer
    Callback fn;
  };

  // Adds a timer first due at `due`. A positive period makes it periodic
  // (due again every period after `due`); zero or negative makes it one-shot.
  TimerId Add(SteadyTime due, Duration period, Callback fn);

  // Removes the timer. Returns true when that prevented a future run: the
  // timer was pending, or it is a periodic timer taken by TakeDue and not yet
  // rearmed (Rearm then drops it). Returns false for a one-shot timer already
  // taken, a cancelled one, or an unknown id. The removed callback, when
  // there is one, is moved to *removed if given, so that a caller holding a
  // lock can destroy it after releasing that lock.
  bool Cancel(TimerId id, Callback* removed = nullptr);

  // The earliest due time of a pending timer; none when nothing is pending.
  std::optional<SteadyTime> NextDue() const;

  // Takes the earliest timer due at or before now, if any. A one-shot timer
  // is forgotten; a periodic one stays known (Cancel finds it) until Rearm.
  std::optional<Fired> TakeDue(SteadyTime now);

  // Puts a periodic timer taken by TakeDue back, due at the first tick of
  // its grid after now, moving its callback into the queue. Returns false,
  // leaving fired.fn in place, when the timer is one-shot or was cancelled
  // since it was taken.
  bool Rearm(Fired& fired, SteadyTime now);

  // Runs every timer due at or before now, in due order (equal due times in
  // the order they were added), rearming periodic ones as if each callback
  // returned at now. Returns how many callbacks ran.
  int RunDue(SteadyTime now);

  // Pending timers plus periodic timers taken and not yet rearmed.
  size_t size() const { return index_.size(); }

 private:
  struct Entry {
    Duration period;
    Callback fn;
  };
  struct Slot {
    SteadyTime due;
    bool taken;  // a periodic timer between TakeDue and Rearm
  };

  TimerId next_id_ = 1;
  std::map<std::pair<SteadyTime, TimerId>, Entry> by_due_;
  std::unordered_map<TimerId, Slot> index_;
};

// TimerService runs timers on one std::jthread on the given steady clock.
//
// Threads and locks:
//  - Every method may be called from any thread, including from a callback.
//  - Callbacks run one at a time on the service's thread, with the service's
//    lock released, so a callback may add and cancel timers (itself too).
//    A slow callback delays every later timer: hand long work (a process,
//    network or disk I/O) to a thread of its own and keep callbacks short.
//  - Cancel never waits for a running callback, so it may be called while
//    holding a lock that the callback takes.
//  - CancelAndWait also waits until a running callback of that timer has
//    returned and its function object is destroyed. The caller must hold no
//    lock the callback takes. From the service's own thread (inside a
//    callback) it does not wait, which would never end.
//  - Stop waits for a running callback too, with the same rule, except when
//    called from a callback.
//
// With a clock other than the real one, the thread sleeps for the real time
// that the clock says is left until the next due time and does not see the
// clock move: a test calls Wake() after moving it.
//
// The service must outlive every use of a TimerId it issued, and must not be
// destroyed from one of its own callbacks.
class TimerService {
 public:
  using Duration = TimerQueue::Duration;
  using Callback = TimerQueue::Callback;

  explicit TimerService(const Clock& clock = Clock::Real());
  ~TimerService();  // Stop()
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Runs fn once, delay from now (a negative delay counts as zero). After
  // Stop, returns kNoTimer and drops fn.
  TimerId After(Duration delay, Callback fn) EXCLUDES(mu_);

  // Runs fn every period, first one period from now; see the file comment
  // for late runs. period must be positive: a non-positive period, or a call
  // after Stop, returns kNoTimer and drops fn.
  TimerId Every(Duration period, Callback fn) EXCLUDES(mu_);
  // The same with the first run `first` from now (a negative delay counts
  // as zero) and the grid from there.
  TimerId Every(Duration first, Duration period, Callback fn) EXCLUDES(mu_);

  // Returns true when this prevented a future run (see TimerQueue::Cancel):
  // false for a one-shot timer that has already started or finished. A
  // callback that is running goes on to its end.
  bool Cancel(TimerId id) EXCLUDES(mu_);

  // Cancel, then wait for a running callback of the timer to return (not
  // when called on the service's thread). Returns what Cancel returns.
  bool CancelAndWait(TimerId id) EXCLUDES(mu_);

  // Drops every pending timer, waits for a running callback (unless called
  // from one) and ends the thread. No callback starts after Stop has begun.
  // Idempotent; safe to call from several threads.
  void Stop() EXCLUDES(mu_);

  // Makes the thread look at the clock again: for tests on a ManualClock.
  void Wake() EXCLUDES(mu_);

  // Timers that may still run (pending, or a periodic one that is running).
  size_t pending() const EXCLUDES(mu_);

 private:
  TimerId Add(Duration first, Duration period, Callback fn) EXCLUDES(mu_);
  void Loop() EXCLUDES(mu_);

  // Constant after construction.
  const Clock& clock_;
  std::thread::id thread_id_;  // of thread_; set before any timer exists

  mutable Mutex mu_;
  CondVar wake_;  // the earliest due time moved earlier, Wake, or Stop
  CondVar done_;  // a callback returned and running_ was cleared
  TimerQueue queue_ GUARDED_BY(mu_);
  TimerId running_ GUARDED_BY(mu_) = kNoTimer;  // the callback running now
  bool stopped_ GUARDED_BY(mu_) = false;

  std::mutex join_mu_;  // lets concurrent Stop calls join thread_ one at a time
  std::jthread thread_;
};

}  // namespace lumra
