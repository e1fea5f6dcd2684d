#include "base/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock_testing.h"

namespace lumra {
namespace {

using namespace std::chrono_literals;

// Polls cond every millisecond until it holds or the limit passes.
template <typename Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Delays in [0, range) from a fixed linear congruential sequence.
std::vector<int> PseudoRandomDelays(int n, int range) {
  std::vector<int> out;
  std::uint32_t x = 12345;
  for (int i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    out.push_back(static_cast<int>((x >> 8) % static_cast<std::uint32_t>(range)));
  }
  return out;
}

// Indices ordered by delay, equal delays in index order: the order in which
// timers added in index order must run.
std::vector<int> DueOrder(const std::vector<int>& delays) {
  std::vector<int> order(delays.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return delays[a] < delays[b]; });
  return order;
}

class TimerQueueTest : public ::testing::Test {
 protected:
  SteadyTime At(std::chrono::milliseconds d) const { return t0_ + d; }

  ManualClock clock_;
  const SteadyTime t0_ = clock_.Now();
  TimerQueue queue_;
  std::vector<int> ran_;
};

TEST_F(TimerQueueTest, RunsOnlyWhatIsDueInDueOrderWithTiesInAddOrder) {
  const std::pair<int, std::chrono::milliseconds> timers[] = {
      {0, 30ms}, {1, 10ms}, {2, 20ms}, {3, 10ms}, {4, 0ms}};
  for (const auto& [n, delay] : timers)
    queue_.Add(At(delay), 0ms, [this, n = n] { ran_.push_back(n); });
  EXPECT_EQ(queue_.NextDue(), At(0ms));

  EXPECT_EQ(queue_.RunDue(At(0ms)), 1);
  EXPECT_EQ(queue_.NextDue(), At(10ms));
  EXPECT_EQ(queue_.RunDue(At(10ms) - 1ns), 0);
  EXPECT_EQ(queue_.RunDue(At(30ms)), 4);
  EXPECT_EQ(ran_, (std::vector<int>{4, 1, 3, 2, 0}));
  EXPECT_EQ(queue_.size(), 0u);
  EXPECT_EQ(queue_.NextDue(), std::nullopt);
}

TEST_F(TimerQueueTest, TenThousandOneShotsRunInDueOrderAndCancelledOnesLeaveNoTrace) {
  const std::vector<int> delays = PseudoRandomDelays(10000, 5000);
  std::vector<TimerId> ids;
  for (int i = 0; i < 10000; ++i) {
    ids.push_back(queue_.Add(At(std::chrono::milliseconds(delays[i])), 0ms,
                             [this, i] { ran_.push_back(i); }));
  }
  // Every third timer is cancelled before it is due.
  for (int i = 0; i < 10000; i += 3) EXPECT_TRUE(queue_.Cancel(ids[i]));
  EXPECT_EQ(queue_.size(), 10000u - 3334u);

  for (int step = 0; step <= 5; ++step) queue_.RunDue(At(std::chrono::milliseconds(step * 1000)));

  std::vector<int> expected;
  for (int i : DueOrder(delays)) {
    if (i % 3 != 0) expected.push_back(i);
  }
  EXPECT_EQ(ran_, expected);
  EXPECT_EQ(queue_.size(), 0u);
  EXPECT_EQ(queue_.NextDue(), std::nullopt);
}

TEST_F(TimerQueueTest, PeriodicKeepsItsGridAndRunsOnceForMissedTicks) {
  int runs = 0;
  queue_.Add(At(10ms), 10ms, [&] { ++runs; });

  EXPECT_EQ(queue_.RunDue(At(10ms)), 1);
  EXPECT_EQ(queue_.NextDue(), At(20ms));
  EXPECT_EQ(queue_.RunDue(At(19ms)), 0);
  // Ticks at 20, 30 and 40 ms have passed by 45 ms: one run, then the grid.
  EXPECT_EQ(queue_.RunDue(At(45ms)), 1);
  EXPECT_EQ(queue_.NextDue(), At(50ms));
  EXPECT_EQ(queue_.RunDue(At(50ms)), 1);
  // Late by exactly whole periods: the tick at 80 ms is the run itself.
  EXPECT_EQ(queue_.RunDue(At(80ms)), 1);
  EXPECT_EQ(queue_.NextDue(), At(90ms));
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(queue_.size(), 1u);
}

TEST_F(TimerQueueTest, CancelReportsWhetherItPreventedARunAndHandsBackTheCallback) {
  auto token = std::make_shared<int>(0);
  const TimerId pending = queue_.Add(At(5ms), 0ms, [token] { ++*token; });
  const TimerId fired = queue_.Add(At(0ms), 0ms, [] {});
  EXPECT_EQ(queue_.RunDue(At(0ms)), 1);

  TimerQueue::Callback removed;
  EXPECT_TRUE(queue_.Cancel(pending, &removed));
  ASSERT_TRUE(removed);
  EXPECT_EQ(token.use_count(), 2);  // the caller decides when the captures go
  removed = nullptr;
  EXPECT_EQ(token.use_count(), 1);

  EXPECT_FALSE(queue_.Cancel(pending));  // twice
  EXPECT_FALSE(queue_.Cancel(fired));    // a one-shot that has run
  EXPECT_FALSE(queue_.Cancel(kNoTimer));
  EXPECT_FALSE(queue_.Cancel(9999));
  EXPECT_EQ(queue_.RunDue(At(1h)), 0);
  EXPECT_EQ(*token, 0);
  EXPECT_EQ(queue_.size(), 0u);
}

TEST_F(TimerQueueTest, CallbacksCancelThemselvesAndOthersAndAddTimers) {
  int periodic_runs = 0;
  std::optional<bool> periodic_self_cancel;
  std::optional<bool> oneshot_self_cancel;
  TimerId periodic = kNoTimer;
  TimerId oneshot = kNoTimer;
  TimerId victim = kNoTimer;

  periodic = queue_.Add(At(10ms), 10ms, [&] {
    if (++periodic_runs == 2) periodic_self_cancel = queue_.Cancel(periodic);
  });
  oneshot = queue_.Add(At(1ms), 0ms, [&] {
    oneshot_self_cancel = queue_.Cancel(oneshot);
    EXPECT_TRUE(queue_.Cancel(victim));  // due in the same pass, not yet run
    queue_.Add(At(100ms), 0ms, [&] { ran_.push_back(100); });
  });
  victim = queue_.Add(At(2ms), 0ms, [&] { ran_.push_back(2); });

  EXPECT_EQ(queue_.RunDue(At(20ms)), 2);  // the one-shot and the periodic's first run
  EXPECT_EQ(oneshot_self_cancel, false);  // already running: nothing left to prevent
  EXPECT_EQ(queue_.RunDue(At(20ms)), 0);
  EXPECT_EQ(queue_.RunDue(At(30ms)), 1);
  EXPECT_EQ(periodic_self_cancel, true);
  EXPECT_EQ(queue_.RunDue(At(1h)), 1);  // only the timer the callback added
  EXPECT_EQ(periodic_runs, 2);
  EXPECT_EQ(ran_, std::vector<int>{100});
  EXPECT_EQ(queue_.size(), 0u);
}

TEST_F(TimerQueueTest, PeriodicCancelledWhileTakenIsNotRearmed) {
  const TimerId id = queue_.Add(At(1ms), 1ms, [] {});
  std::optional<TimerQueue::Fired> fired = queue_.TakeDue(At(1ms));
  ASSERT_TRUE(fired);
  EXPECT_EQ(queue_.size(), 1u);
  EXPECT_TRUE(queue_.Cancel(id));
  EXPECT_FALSE(queue_.Rearm(*fired, At(1ms)));
  EXPECT_TRUE(fired->fn);  // left for the taker to destroy
  EXPECT_EQ(queue_.size(), 0u);
  EXPECT_EQ(queue_.NextDue(), std::nullopt);
}

// The threaded service on a clock the test moves: what runs, and in which
// order, is fixed; only when the thread gets to it is not.
TEST(TimerServiceManualClock, RunsTenThousandTimersInDueOrderWhenTheClockMoves) {
  ManualClock clock;
  TimerService service(clock);
  const std::vector<int> delays = PseudoRandomDelays(10000, 1000);
  std::mutex mu;
  std::vector<int> ran;
  for (int i = 0; i < 10000; ++i) {
    service.After(std::chrono::seconds(1 + delays[i]), [&, i] {
      std::lock_guard lock(mu);
      ran.push_back(i);
    });
  }
  const auto ran_count = [&] {
    std::lock_guard lock(mu);
    return ran.size();
  };
  const size_t due_by_500 =
      std::count_if(delays.begin(), delays.end(), [](int d) { return d < 500; });

  EXPECT_EQ(service.pending(), 10000u);
  clock.Advance(500s);
  service.Wake();
  ASSERT_TRUE(Eventually([&] { return ran_count() == due_by_500; }));
  EXPECT_EQ(service.pending(), 10000u - due_by_500);

  clock.Advance(1000s);
  service.Wake();
  ASSERT_TRUE(Eventually([&] { return ran_count() == 10000u; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, DueOrder(delays));
}

TEST(TimerServiceManualClock, OverrunningPeriodicSkipsMissedTicksWithoutDrift) {
  ManualClock clock;
  TimerService service(clock);
  std::atomic<int> runs = 0;
  service.Every(10s, [&] {
    if (runs.load() == 0) clock.Advance(25s);  // the first run takes 25 s
    ++runs;
  });
  std::atomic<int> runs_at_sentinel = -1;
  const auto sentinel = [&](std::chrono::seconds delay) {
    runs_at_sentinel = -1;
    service.After(delay, [&] { runs_at_sentinel = runs.load(); });
  };

  clock.Advance(10s);  // t = 10: first tick
  service.Wake();
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  // The run returned at t = 35; the ticks at 20 and 30 are gone, and a
  // timer due at 37 runs before the next periodic run.
  sentinel(2s);
  clock.Advance(2s);
  service.Wake();
  ASSERT_TRUE(Eventually([&] { return runs_at_sentinel.load() != -1; }));
  EXPECT_EQ(runs_at_sentinel.load(), 1);

  clock.Advance(3s);  // t = 40: on the grid
  service.Wake();
  ASSERT_TRUE(Eventually([&] { return runs.load() == 2; }));
  // Not at 45, where a period counted from the late return would fall.
  clock.Advance(5s);
  sentinel(0s);
  service.Wake();
  ASSERT_TRUE(Eventually([&] { return runs_at_sentinel.load() != -1; }));
  EXPECT_EQ(runs_at_sentinel.load(), 2);
}

TEST(TimerService, RunsEveryTimerOnItsOneThreadInDueOrder) {
  TimerService service;
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 20; ++i) {
    service.After(std::chrono::milliseconds(i), [&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 20;
  }));
  std::lock_guard lock(mu);
  std::vector<int> expected(20);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(std::count(threads.begin(), threads.end(), threads[0]), 20);
  EXPECT_EQ(service.pending(), 0u);
}

TEST(TimerService, PeriodicCancelledFromItsOwnCallbackRunsNoMore) {
  TimerService service;
  std::atomic<TimerId> id = kNoTimer;
  std::atomic<int> runs = 0;
  std::atomic<int> cancel_result = -1;
  id = service.Every(1ms, [&] {
    if (id.load() == kNoTimer) return;  // Every has not returned yet
    if (++runs == 3) cancel_result = service.Cancel(id.load()) ? 1 : 0;
  });
  ASSERT_TRUE(Eventually([&] { return cancel_result.load() != -1; }));
  EXPECT_EQ(cancel_result.load(), 1);
  // Timers run in due order on one thread: once a timer due 20 ms from now
  // has run, a live 1 ms periodic timer would have run again.
  std::atomic<bool> later = false;
  service.After(20ms, [&] { later = true; });
  ASSERT_TRUE(Eventually([&] { return later.load(); }));
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(service.pending(), 0u);
  // A period of zero would keep the thread busy for ever.
  EXPECT_EQ(service.Every(0ms, [&] { ++runs; }), kNoTimer);
  EXPECT_EQ(service.pending(), 0u);
}

TEST(TimerService, CancelAndWaitFromItsOwnCallbackDoesNotWaitForItself) {
  TimerService service;
  std::atomic<TimerId> id = kNoTimer;
  std::atomic<int> result = -1;
  id = service.Every(1ms, [&] {
    if (id.load() == kNoTimer || result.load() != -1) return;
    result = service.CancelAndWait(id.load()) ? 1 : 0;
  });
  ASSERT_TRUE(Eventually([&] { return result.load() != -1; }));
  EXPECT_EQ(result.load(), 1);
  EXPECT_TRUE(Eventually([&] { return service.pending() == 0; }));
}

// A timer function takes the lock of the state it cleans up; the owner of
// that state cancels the timer while holding the same lock.
TEST(TimerService, CancelUnderALockTheRunningCallbackWaitsForDoesNotDeadlock) {
  TimerService service;
  std::mutex state_mu;
  std::atomic<bool> entered = false;
  std::atomic<int> runs = 0;
  auto token = std::make_shared<int>(0);
  std::unique_lock held(state_mu);
  const TimerId id = service.Every(1ms, [&, token] {
    entered = true;
    std::lock_guard lock(state_mu);
    ++runs;
  });
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));

  EXPECT_TRUE(service.Cancel(id));  // returns although the callback is blocked on us
  EXPECT_EQ(runs.load(), 0);
  held.unlock();

  EXPECT_FALSE(service.CancelAndWait(id));  // nothing left to prevent, but it waits
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(token.use_count(), 1);  // and the function object is gone
  EXPECT_EQ(service.pending(), 0u);
}

TEST(TimerService, StopDropsPendingTimersAndWaitsForTheRunningCallback) {
  TimerService service;
  std::atomic<bool> entered = false;
  std::atomic<bool> release = false;
  std::atomic<bool> finished = false;
  std::atomic<int> others = 0;
  service.After(0ms, [&] {
    entered = true;
    Eventually([&] { return release.load(); });
    finished = true;
  });
  service.After(0ms, [&] { ++others; });
  service.Every(1ms, [&] { ++others; });
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));

  std::atomic<bool> stopped = false;
  std::thread stopper([&] {
    service.Stop();
    stopped = true;
  });
  EXPECT_TRUE(Eventually([&] { return service.pending() == 0; }));  // Stop dropped them
  EXPECT_FALSE(stopped.load());  // and waits for the running callback
  release = true;
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(others.load(), 0);

  EXPECT_EQ(service.After(0ms, [&] { ++others; }), kNoTimer);
  EXPECT_EQ(service.Every(1ms, [&] { ++others; }), kNoTimer);
  service.Stop();  // again
  EXPECT_EQ(others.load(), 0);
}

TEST(TimerService, StopReturnsPromptlyWithTimersFarAhead) {
  TimerService service;
  std::atomic<int> runs = 0;
  service.After(1h, [&] { ++runs; });
  service.Every(1h, [&] { ++runs; });
  const auto start = std::chrono::steady_clock::now();
  service.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(runs.load(), 0);
}

TEST(TimerService, StopFromACallbackEndsTheServiceWithoutDeadlock) {
  auto service = std::make_unique<TimerService>();
  std::atomic<bool> done = false;
  std::atomic<int> others = 0;
  service->After(0ms, [&] {
    service->Stop();
    done = true;
  });
  service->After(1h, [&] { ++others; });
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  EXPECT_EQ(service->pending(), 0u);
  EXPECT_EQ(service->After(0ms, [&] { ++others; }), kNoTimer);
  service.reset();  // joins the thread
  EXPECT_EQ(others.load(), 0);
}

}  // namespace
}  // namespace lumra
