// WorkerPool runs jobs on threads with small stacks.
//
// At most max_running workers live, idle or running a job; a job beyond
// them waits in the queue for the next worker that finishes. A worker that
// waits for something outside the process (a slow peer: see BlockingScope)
// does not count while it waits, and a new worker starts for a waiting job,
// so a slow job (a long download to a slow player) never holds up the
// others. The limit bounds the threads a burst of requests can start: each
// costs its stack's touched pages and a share of the allocator's memory,
// and on a busy box a thousand quick requests would otherwise each start
// one.
//
// Idle workers beyond keep_idle retire after idle_timeout.
//
// Thread-safe. Shutdown runs the jobs still queued and waits for every
// worker to end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace lumra::net {

class Job {
 public:
  virtual ~Job() = default;
  virtual void Run() = 0;
};

class WorkerPool {
 public:
  struct Options {
    size_t stack_bytes = 512 * 1024;  // virtual; only touched pages cost memory
    size_t keep_idle = 4;             // idle workers kept without a time limit
    std::chrono::milliseconds idle_timeout{10'000};
    size_t max_running = DefaultMaxRunning();
  };
  // Twice the cores, at least 8: jobs also wait for the disk and for locks,
  // and those waits count against the limit.
  static size_t DefaultMaxRunning();

  // BlockingScope marks a wait of the calling worker for something outside
  // the process (a peer that takes no more bytes). While it lasts the
  // worker does not count against max_running, and a queued job gets a
  // worker of its own. Scopes may nest; on a thread that is no worker of a
  // pool it does nothing.
  class BlockingScope {
   public:
    BlockingScope();
    ~BlockingScope();
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;

   private:
    WorkerPool* pool_;
  };

  WorkerPool() : WorkerPool(Options{}) {}
  explicit WorkerPool(Options options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Submit queues the job for a worker. Returns false (and drops the job)
  // only when the pool is shut down or no worker runs and none can be
  // started.
  bool Submit(std::unique_ptr<Job> job);
  void Shutdown();

  size_t live_workers();

 private:
  static void* Main(void* self);
  void Loop();
  // Starts a worker when a queued job has none and the limit allows it.
  // Returns false when a worker was needed but could not be started.
  bool StartWorkerIfNeededLocked();
  void EnterBlocking();
  void LeaveBlocking();

  const Options options_;
  std::mutex mu_;
  std::condition_variable work_cv_;         // a job arrived, or shutdown
  std::condition_variable done_cv_;         // a worker ended
  std::deque<std::unique_ptr<Job>> queue_;  // guarded by mu_
  size_t live_ = 0;                         // guarded by mu_
  size_t idle_ = 0;                         // guarded by mu_
  size_t blocked_ = 0;                      // guarded by mu_
  bool shutdown_ = false;                   // guarded by mu_
};

}  // namespace lumra::net
