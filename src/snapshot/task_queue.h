// A small queue of tasks run by a fixed number of threads of its own, so that
// a burst of work (a listing of thousands of recordings without pictures)
// runs a few at a time instead of all at once.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace lumra::snapshot {

// TaskQueue runs posted tasks on at most `threads` threads, in the order
// posted (urgent tasks go before the waiting ones).
//
// Ownership: owned by Snapshots (or a test). A task that is dropped (posted
// after the stop, or still waiting when the stop comes) is destroyed without
// being run, so whatever its function object owns is released either way.
// Tasks and dropped function objects are destroyed with no lock of the queue
// held.
//
// Stop: a stop request on the token, Stop() or the destructor drops the
// waiting tasks at once; Stop() and the destructor also wait for the
// running ones and join the threads. A running task is not interrupted: it
// sees the stop through its own token. Stop must not be called from a task.
//
// Locking: mu_ guards the waiting tasks, the running count and the stopped
// flag; it is held only to change them, never while a task runs or a
// function object is destroyed.
class TaskQueue {
 public:
  TaskQueue(size_t threads, std::stop_token stop);
  ~TaskQueue();  // Stop()
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Post queues task (at the front when urgent). Returns false after the
  // stop; task is then destroyed before Post returns.
  bool Post(std::function<void()> task, bool urgent = false) EXCLUDES(mu_);

  void Stop() EXCLUDES(mu_);

  size_t waiting() const EXCLUDES(mu_);
  size_t running() const EXCLUDES(mu_);

 private:
  void Work() EXCLUDES(mu_);
  // Halt marks the queue stopped and returns the tasks that were waiting.
  std::deque<std::function<void()>> Halt() EXCLUDES(mu_);

  mutable Mutex mu_;
  CondVar wake_;  // a task was posted, or the queue stopped
  std::deque<std::function<void()>> waiting_ GUARDED_BY(mu_);
  size_t running_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;

  std::vector<std::jthread> threads_;  // started by the constructor, joined by Stop
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;  // last: goes first
};

}  // namespace lumra::snapshot
