/*
 * Provides the real clocks behind the two interfaces, each a thin wrapper over its std::chrono
 * clock.
 */
#include "base/clock.h"

namespace lumra {
namespace {
class RealClock final : public Clock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
};

class RealWallClock final : public WallClock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& Clock::Real() {
  // Built on first use, once even under concurrent calls.
  static const RealClock clock;
  return clock;
}

const WallClock& WallClock::Real() {
  static const RealWallClock clock;
  return clock;
}

}  // namespace lumra
