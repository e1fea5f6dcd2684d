#include "net/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <thread>

namespace lumra::net {

namespace {
// The pool whose worker the calling thread is (null elsewhere), and how
// deep it is in BlockingScopes.
thread_local WorkerPool* tls_pool = nullptr;
thread_local int tls_blocking_depth = 0;
}  // namespace

size_t WorkerPool::DefaultMaxRunning() {
  return std::max<size_t>(8, 2 * static_cast<size_t>(std::thread::hardware_concurrency()));
}

WorkerPool::BlockingScope::BlockingScope() : pool_(tls_pool) {
  if (pool_ != nullptr && tls_blocking_depth++ == 0) pool_->EnterBlocking();
}

WorkerPool::BlockingScope::~BlockingScope() {
  if (pool_ != nullptr && --tls_blocking_depth == 0) pool_->LeaveBlocking();
}

WorkerPool::WorkerPool(Options options) : options_(options) {}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::StartWorkerIfNeededLocked() {
  // Each idle worker takes one queued job; beyond those a job needs a new
  // worker, which the limit may refuse: then a busy one takes it later.
  // Idle workers count against the limit (one that has been woken for a job
  // may not have taken it yet).
  if (idle_ >= queue_.size()) return true;
  if (live_ - blocked_ >= std::max<size_t>(1, options_.max_running)) return true;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, options_.stack_bytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  const int err = pthread_create(&tid, &attr, &WorkerPool::Main, this);
  pthread_attr_destroy(&attr);
  if (err != 0) return live_ > 0;  // a live worker takes the job later
  ++live_;
  return true;
}

bool WorkerPool::Submit(std::unique_ptr<Job> job) {
  std::unique_lock lock(mu_);
  if (shutdown_) return false;
  queue_.push_back(std::move(job));
  if (idle_ > 0) work_cv_.notify_one();
  if (!StartWorkerIfNeededLocked()) {
    queue_.pop_back();
    return false;
  }
  return true;
}

void WorkerPool::EnterBlocking() {
  std::unique_lock lock(mu_);
  ++blocked_;
  // The worker's place is free for a queued job meanwhile. Should no thread
  // start, a running worker takes the job later.
  (void)StartWorkerIfNeededLocked();
}

void WorkerPool::LeaveBlocking() {
  std::unique_lock lock(mu_);
  --blocked_;
}

void* WorkerPool::Main(void* self) {
  tls_pool = static_cast<WorkerPool*>(self);
  tls_pool->Loop();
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
