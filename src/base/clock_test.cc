#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/clock_testing.h"

namespace lumra {
namespace {

using namespace std::chrono_literals;

TEST(Clock, RealClocksReadTheirStdClocks) {
  const auto steady_before = std::chrono::steady_clock::now();
  const SteadyTime steady = Clock::Real().Now();
  const auto steady_after = std::chrono::steady_clock::now();
  EXPECT_LE(steady_before, steady);
  EXPECT_LE(steady, steady_after);

  const auto wall_before = std::chrono::system_clock::now();
  const WallTime wall = WallClock::Real().Now();
  const auto wall_after = std::chrono::system_clock::now();
  // The system time may be set between the reads; allow a generous margin.
  EXPECT_LE(wall_before - 1h, wall);
  EXPECT_LE(wall, wall_after + 1h);
}

TEST(ManualClock, StandsStillAndAdvancesThroughTheInterface) {
  ManualClock manual;
  const Clock& clock = manual;
  const SteadyTime start = clock.Now();
  EXPECT_NE(start, SteadyTime{});
  EXPECT_EQ(clock.Now(), start);
  manual.Advance(12h);
  manual.Advance(1ms);
  EXPECT_EQ(clock.Now() - start, 12h + 1ms);
}

TEST(ManualWallClock, SetsAndStepsBothWays) {
  ManualWallClock manual;
  const WallClock& clock = manual;
  EXPECT_EQ(clock.Now(), WallTime(std::chrono::seconds(1704067200)));
  manual.Advance(-30s);  // the system time was set back
  EXPECT_EQ(clock.Now(), WallTime(std::chrono::seconds(1704067170)));
  const WallTime later = WallTime(std::chrono::seconds(1800000000)) + 5ms;
  manual.Set(later);
  EXPECT_EQ(clock.Now(), later);
}

// Timer threads read the clock while the test moves it: moves from several
// threads must all count.
TEST(ManualClock, ConcurrentAdvancesAllCount) {
  ManualClock steady;
  ManualWallClock wall;
  const SteadyTime steady_start = steady.Now();
  const WallTime wall_start = wall.Now();
  constexpr int kThreads = 4;
  constexpr int kSteps = 20000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        SteadyTime last = steady.Now();
        for (int i = 0; i < kSteps; ++i) {
          steady.Advance(1us);
          wall.Advance(1us);
          const SteadyTime now = steady.Now();
          EXPECT_GE(now, last);  // a steady clock never goes back
          last = now;
        }
      });
    }
  }
  EXPECT_EQ(steady.Now() - steady_start, std::chrono::microseconds(kThreads * kSteps));
  EXPECT_EQ(wall.Now() - wall_start, std::chrono::microseconds(kThreads * kSteps));
}

}  // namespace
}  // namespace lumra
