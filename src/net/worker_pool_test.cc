#include "net/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lumra::net {
namespace {

using namespace std::chrono_literals;
using PoolClock = std::chrono::steady_clock;

class FnJob final : public Job {
 public:
  explicit FnJob(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Run() override { fn_(); }

 private:
  std::function<void()> fn_;
};

bool PoolEventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = PoolClock::now() + limit;
  while (PoolClock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// A gate jobs wait at (at most `limit`) until it opens; opening twice is
// harmless.
class PoolGate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts the jobs running at once and the most seen.
struct RunningGauge {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  void Enter() {
    const int n = ++now;
    int seen = most.load();
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
  }
  void Leave() {
    --now;
    ++done;
  }
};

TEST(WorkerPool, BurstFromSeveralThreadsRunsEveryJobWithinTheRunningLimit) {
  WorkerPool::Options options;
  options.max_running = 3;
  WorkerPool pool(options);
  RunningGauge gauge;
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        EXPECT_TRUE(pool.Submit(std::make_unique<FnJob>([&] {
          gauge.Enter();
          std::this_thread::sleep_for(2ms);
          gauge.Leave();
        })));
      }
    });
  }
  for (std::thread& t : submitters) t.join();
  ASSERT_TRUE(PoolEventually([&] { return gauge.done.load() == 100; }, 20s));
  EXPECT_LE(gauge.most.load(), 3);
  EXPECT_GE(gauge.most.load(), 2) << "the jobs never ran side by side";
  EXPECT_LE(pool.live_workers(), 3u);
}

// A job that waits for a slow peer (inside a BlockingScope) leaves its place
// to a queued job: here the queued job is the one that ends the wait, so
// without the scope the two would wait for each other for ever.
TEST(WorkerPool, JobWaitingInsideABlockingScopeDoesNotHoldUpQueuedJobs) {
  WorkerPool::Options options;
  options.max_running = 1;
  WorkerPool pool(options);
  PoolGate peer;
  std::atomic<bool> first_done{false};
  std::atomic<bool> second_ran{false};
  ASSERT_TRUE(pool.Submit(std::make_unique<FnJob>([&] {
    WorkerPool::BlockingScope waiting_for_peer;
    peer.Wait(10s);
    first_done = true;
  })));
  ASSERT_TRUE(pool.Submit(std::make_unique<FnJob>([&] {
    second_ran = true;
    peer.Open();
  })));
  EXPECT_TRUE(PoolEventually([&] { return second_ran.load() && first_done.load(); }, 5s));
  peer.Open();  // on failure: lets the first job end, so that the pool can shut down
}

// Outside a BlockingScope a waiting job keeps its place: a job queued
// behind it waits for it.
TEST(WorkerPool, JobBeyondTheLimitWaitsForARunningOne) {
  WorkerPool::Options options;
  options.max_running = 1;
  WorkerPool pool(options);
  PoolGate release;
  std::atomic<bool> second_ran{false};
  ASSERT_TRUE(pool.Submit(std::make_unique<FnJob>([&] { release.Wait(10s); })));
  ASSERT_TRUE(pool.Submit(std::make_unique<FnJob>([&] { second_ran = true; })));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(second_ran.load());
  EXPECT_EQ(pool.live_workers(), 1u);
  release.Open();
  EXPECT_TRUE(PoolEventually([&] { return second_ran.load(); }, 5s));
}

}  // namespace
}  // namespace lumra::net
