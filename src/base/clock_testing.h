// Clocks that a test moves by hand. Both are safe to read and move from any
// thread (the time is one atomic), since the code under test often reads
// them on its own threads while the test moves them.
//
// A TimerService running on a ManualClock does not notice a move by itself:
// call its Wake() after Advance.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>

#include "base/clock.h"

namespace lumra {

// A steady clock that stands still until Advance. It starts one hour after
// the steady clock's epoch, so that a zero time point never looks current.
class ManualClock final : public Clock {
 public:
  ManualClock() : ManualClock(SteadyTime(std::chrono::hours(1))) {}
  explicit ManualClock(SteadyTime start) : ticks_(start.time_since_epoch().count()) {}

  SteadyTime Now() const override {
    return SteadyTime(SteadyTime::duration(ticks_.load(std::memory_order_acquire)));
  }
  // Moves the clock forward; a steady clock never goes back, so d >= 0.
  void Advance(SteadyTime::duration d) {
    assert(d.count() >= 0);
    ticks_.fetch_add(d.count(), std::memory_order_acq_rel);
  }

 private:
  std::atomic<SteadyTime::rep> ticks_;
};

// A wall clock that stands still until Set or Advance; unlike the steady one
// it may be moved backwards, as the system time can be. It starts at
// 2024-01-01 00:00:00 UTC unless told otherwise.
class ManualWallClock final : public WallClock {
 public:
  ManualWallClock() : ManualWallClock(WallTime(std::chrono::seconds(1704067200))) {}
  explicit ManualWallClock(WallTime start) : ticks_(start.time_since_epoch().count()) {}

  WallTime Now() const override {
    return WallTime(WallTime::duration(ticks_.load(std::memory_order_acquire)));
  }
  void Set(WallTime t) { ticks_.store(t.time_since_epoch().count(), std::memory_order_release); }
  // Moves the clock by d, which may be negative.
  void Advance(WallTime::duration d) { ticks_.fetch_add(d.count(), std::memory_order_acq_rel); }

 private:
  std::atomic<WallTime::rep> ticks_;
};

}  // namespace lumra
