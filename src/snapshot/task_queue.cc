#include "snapshot/task_queue.h"

#include <utility>

namespace lumra::snapshot {

TaskQueue::TaskQueue(size_t threads, std::stop_token stop) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  // Registered last: the callback may run at once, on this thread, when a
  // stop was requested already.
  on_stop_.emplace(std::move(stop), std::function<void()>([this] { (void)Halt(); }));
}

TaskQueue::~TaskQueue() {
  on_stop_.reset();  // no callback runs after this
  Stop();
}

std::deque<std::function<void()>> TaskQueue::Halt() {
  std::deque<std::function<void()>> dropped;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    dropped.swap(waiting_);
  }
  wake_.SignalAll();
  return dropped;  // destroyed by the caller, with mu_ released
}

bool TaskQueue::Post(std::function<void()> task, bool urgent) {
  {
    MutexLock lock(mu_);
    if (!stopped_) {
      if (urgent) {
        waiting_.push_front(std::move(task));
      } else {
        waiting_.push_back(std::move(task));
      }
      wake_.Signal();
      return true;
    }
  }
  task = nullptr;  // dropped outside the lock
  return false;
}

void TaskQueue::Stop() {
  (void)Halt();
  for (std::jthread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

size_t TaskQueue::waiting() const {
  MutexLock lock(mu_);
  return waiting_.size();
}

size_t TaskQueue::running() const {
  MutexLock lock(mu_);
  return running_;
}

void TaskQueue::Work() {
  while (true) {
    std::function<void()> task;
    {
      MutexLock lock(mu_);
      while (!stopped_ && waiting_.empty()) wake_.Wait(mu_);
      if (stopped_) return;
      task = std::move(waiting_.front());
      waiting_.pop_front();
      ++running_;
    }
    task();
    task = nullptr;  // what the task owned goes before it counts as done
    MutexLock lock(mu_);
    --running_;
  }
}

}  // namespace lumra::snapshot
