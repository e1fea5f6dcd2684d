// WorkerPool runs jobs on threads with small stacks. A job never waits for a
// free worker: when none is idle a new thread starts, so a slow job (a long
// download) cannot hold up the others. Idle workers beyond a few are retired
// after a while, so an idle server keeps few threads.
//
// Thread-safe. Shutdown waits for running jobs and for every worker to end.
#pragma once

#include <chrono>
#include <condition_variable>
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
  };
  WorkerPool() : WorkerPool(Options{}) {}
  explicit WorkerPool(Options options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Submit runs the job on a worker. Returns false (and drops the job) only
  // when no thread can be started or the pool is shut down.
  bool Submit(std::unique_ptr<Job> job);
  void Shutdown();

  size_t live_workers();

 private:
  static void* Main(void* self);
  void Loop();

  const Options options_;
  std::mutex mu_;
  std::condition_variable work_cv_;  // a job arrived, or shutdown
  std::condition_variable done_cv_;  // a worker ended
  std::deque<std::unique_ptr<Job>> queue_;  // guarded by mu_
  size_t live_ = 0;                          // guarded by mu_
  size_t idle_ = 0;                          // guarded by mu_
  bool shutdown_ = false;                    // guarded by mu_
};

}  // namespace lumra::net
