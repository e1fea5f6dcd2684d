// Clocks that tests can move: the admission window, token expiries, grace
// timers and a 12-hour session expiry cannot be waited for.
//
// Clock (also spelled SteadyClock) is monotonic and measures intervals and
// deadlines. WallClock is the calendar time for what is shown, stored or
// compared with a schedule; it can jump in both directions when the system
// time is set. Code takes a `const Clock&` or `const WallClock&` and defaults
// to Real(); the test doubles are in base/clock_testing.h.
//
// Implementations must be safe to call from any thread: timer threads and
// request threads read the same clock.
#pragma once

#include <chrono>

namespace lumra {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime Now() const = 0;
  // std::chrono::steady_clock; lives for the whole program.
  static const Clock& Real();
};

using SteadyClock = Clock;

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual WallTime Now() const = 0;
  // std::chrono::system_clock; lives for the whole program.
  static const WallClock& Real();
};

}  // namespace lumra
