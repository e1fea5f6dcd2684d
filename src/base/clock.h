// A clock that tests can advance: the admission window and token expiries
// cannot be waited for.
#pragma once

#include <chrono>

namespace lumra {

using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime Now() const = 0;
  static const Clock& Real();
};

}  // namespace lumra
