#include "net/worker_pool.h"

#include <pthread.h>

namespace lumra::net {

WorkerPool::WorkerPool(Options options) : options_(options) {}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::Submit(std::unique_ptr<Job> job) {
  std::unique_lock lock(mu_);
  if (shutdown_) return false;
  queue_.push_back(std::move(job));
  if (idle_ >= queue_.size()) {
    work_cv_.notify_one();
    return true;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, options_.stack_bytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  const int err = pthread_create(&tid, &attr, &WorkerPool::Main, this);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    // No new thread: the job waits for a busy worker if there is one.
    if (live_ > 0) return true;
    queue_.pop_back();
    return false;
  }
  ++live_;
  return true;
}

void* WorkerPool::Main(void* self) {
  static_cast<WorkerPool*>(self)->Loop();
  return nullptr;
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  while (true) {
    if (!queue_.empty()) {
      std::unique_ptr<Job> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job->Run();
      job.reset();
      lock.lock();
      continue;
    }
    if (shutdown_) break;
    ++idle_;
    bool timed_out = false;
    if (idle_ > options_.keep_idle) {
      timed_out = !work_cv_.wait_for(lock, options_.idle_timeout,
                                     [&] { return !queue_.empty() || shutdown_; });
    } else {
      work_cv_.wait(lock, [&] { return !queue_.empty() || shutdown_; });
    }
    --idle_;
    if (timed_out) break;
  }
  --live_;
  done_cv_.notify_all();
}

void WorkerPool::Shutdown() {
  std::unique_lock lock(mu_);
  shutdown_ = true;
  work_cv_.notify_all();
  done_cv_.wait(lock, [&] { return live_ == 0; });
}

size_t WorkerPool::live_workers() {
  std::lock_guard lock(mu_);
  return live_;
}

}  // namespace lumra::net
