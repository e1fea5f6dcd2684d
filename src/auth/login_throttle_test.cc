// The lockouts of repeated failed logins, on a clock the test moves.
#include "auth/login_throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/clock_testing.h"

namespace lumra::auth {
namespace {

using std::chrono::seconds;

TEST(LoginThrottleTest, LockoutDoublesFromTheFifthFailureUpToFiveMinutes) {
  const struct {
    int64_t failures;
    seconds want;
  } cases[] = {
      {0, seconds(0)},    {1, seconds(0)},    {4, seconds(0)},           {5, seconds(1)},
      {6, seconds(2)},    {7, seconds(4)},    {10, seconds(32)},         {13, seconds(256)},
      {14, seconds(300)}, {64, seconds(300)}, {1'000'000, seconds(300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(LoginThrottle::LockoutAfter(c.failures), c.want);
  }
}

TEST(LoginThrottleTest, LocksOneAddressRefusesWithoutCountingAndClearsOnSuccess) {
  ManualClock clock;
  LoginThrottle throttle(clock);
  const std::string a = "192.0.2.1", b = "192.0.2.2";
  for (int i = 1; i <= 4; ++i) {
    LoginThrottle::Attempt at = throttle.Begin(a);
    EXPECT_TRUE(at.allowed);
    EXPECT_EQ(at.lockout, seconds(0));
  }
  EXPECT_FALSE(throttle.LockedOut(a));
  LoginThrottle::Attempt fifth = throttle.Begin(a);
  EXPECT_TRUE(fifth.allowed);
  EXPECT_EQ(fifth.failures, 5);
  EXPECT_EQ(fifth.lockout, seconds(1));
  EXPECT_TRUE(throttle.LockedOut(a));
  EXPECT_FALSE(throttle.Begin(a).allowed);  // refused, not counted
  EXPECT_FALSE(throttle.LockedOut(b));
  EXPECT_TRUE(throttle.Begin(b).allowed);

  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(throttle.LockedOut(a));
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(throttle.LockedOut(a));
  LoginThrottle::Attempt sixth = throttle.Begin(a);
  EXPECT_EQ(sixth.failures, 6);
  EXPECT_EQ(sixth.lockout, seconds(2));
  clock.Advance(seconds(2));

  // The next attempt succeeds: the address starts afresh.
  EXPECT_TRUE(throttle.Begin(a).allowed);
  throttle.Succeeded(a);
  EXPECT_FALSE(throttle.LockedOut(a));
  EXPECT_EQ(throttle.Begin(a).failures, 1);
}

// Attempts that arrive together are each counted before any password is
// checked: of 32 at once, 5 are let through, the rest find the lockout.
TEST(LoginThrottleTest, SimultaneousAttemptsCannotOutrunTheCount) {
  ManualClock clock;
  LoginThrottle throttle(clock);
  std::atomic<int> allowed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 4; ++i) {
        if (throttle.Begin("198.51.100.7").allowed) allowed.fetch_add(1);
      }
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(allowed.load(), kFailuresBeforeLockout);
}

TEST(LoginThrottleTest, TableForgetsIdleAddressesAndStaysBounded) {
  ManualClock clock;
  LoginThrottle throttle(clock, /*max_addresses=*/3);
  throttle.Begin("10.0.0.1");
  clock.Advance(seconds(1));
  throttle.Begin("10.0.0.2");
  clock.Advance(seconds(1));
  throttle.Begin("10.0.0.3");
  clock.Advance(seconds(1));
  // Full: the address with the oldest attempt makes room.
  throttle.Begin("10.0.0.4");
  EXPECT_EQ(throttle.size(), 3u);
  EXPECT_EQ(throttle.Begin("10.0.0.2").failures, 2);  // still remembered
  EXPECT_EQ(throttle.Begin("10.0.0.1").failures, 1);  // was dropped
  // An hour without attempts: forgotten at the next sweep.
  clock.Advance(kForgetFailuresAfter + kThrottleSweepInterval);
  throttle.Begin("10.0.0.9");
  EXPECT_EQ(throttle.size(), 1u);
}

}  // namespace
}  // namespace lumra::auth
