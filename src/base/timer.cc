#include "base/timer.h"

#include <algorithm>
#include <cassert>

namespace lumra {
namespace {

using Duration = TimerQueue::Duration;

// t + d, held at the end of the clock's range instead of overflowing.
SteadyTime AddSaturating(SteadyTime t, Duration d) {
  if (d <= Duration::zero()) return t;
  if (d > SteadyTime::max() - t) return SteadyTime::max();
  return t + d;
}

// The longest single sleep of the service's thread. Due times further away
// are waited for in steps, which also keeps the deadline arithmetic of the
// condition variable from overflowing.
constexpr Duration kMaxSleep = std::chrono::hours(1);

}  // namespace

TimerId TimerQueue::Add(SteadyTime due, Duration period, Callback fn) {
  const TimerId id = next_id_++;
  if (period < Duration::zero()) period = Duration::zero();
  by_due_.emplace(std::make_pair(due, id), Entry{period, std::move(fn)});
  index_.emplace(id, Slot{due, false});
  return id;
}

bool TimerQueue::Cancel(TimerId id, Callback* removed) {
  const auto slot = index_.find(id);
  if (slot == index_.end()) return false;
  if (!slot->second.taken) {
    const auto entry = by_due_.find(std::make_pair(slot->second.due, id));
    assert(entry != by_due_.end());
    if (removed != nullptr) *removed = std::move(entry->second.fn);
    by_due_.erase(entry);
  }
  index_.erase(slot);
  return true;
}

std::optional<SteadyTime> TimerQueue::NextDue() const {
  if (by_due_.empty()) return std::nullopt;
  return by_due_.begin()->first.first;
}

std::optional<TimerQueue::Fired> TimerQueue::TakeDue(SteadyTime now) {
  const auto first = by_due_.begin();
  if (first == by_due_.end() || first->first.first > now) return std::nullopt;
  Fired fired{first->first.second, first->first.first, first->second.period,
              std::move(first->second.fn)};
  by_due_.erase(first);
  if (fired.period > Duration::zero()) {
    index_[fired.id].taken = true;
  } else {
    index_.erase(fired.id);
  }
  return fired;
}

bool TimerQueue::Rearm(Fired& fired, SteadyTime now) {
  if (fired.period <= Duration::zero()) return false;
  const auto slot = index_.find(fired.id);
  if (slot == index_.end()) return false;  // cancelled while taken
  assert(slot->second.taken);
  // The first tick due + k * period that lies after now (k >= 1).
  SteadyTime next = AddSaturating(fired.due, fired.period);
  if (next <= now) {
    const Duration late = now - fired.due;
    next = AddSaturating(AddSaturating(fired.due, late - late % fired.period), fired.period);
  }
  slot->second = Slot{next, false};
  by_due_.emplace(std::make_pair(next, fired.id), Entry{fired.period, std::move(fired.fn)});
  return true;
}

int TimerQueue::RunDue(SteadyTime now) {
  int ran = 0;
  while (std::optional<Fired> fired = TakeDue(now)) {
    fired->fn();
    ++ran;
    Rearm(*fired, now);
  }
  return ran;
}

TimerService::TimerService(const Clock& clock) : clock_(clock) {
  thread_ = std::jthread([this] { Loop(); });
  thread_id_ = thread_.get_id();
}

TimerService::~TimerService() {
  assert(std::this_thread::get_id() != thread_id_);
  Stop();
}

TimerId TimerService::Add(Duration first, Duration period, Callback fn) {
  // Declared before the lock: after Stop, fn is destroyed once it is released.
  Callback callback = std::move(fn);
  MutexLock lock(mu_);
  if (stopped_) return kNoTimer;
  const SteadyTime due = AddSaturating(clock_.Now(), first);
  const std::optional<SteadyTime> next = queue_.NextDue();
  const TimerId id = queue_.Add(due, period, std::move(callback));
  if (!next || due < *next) wake_.Signal();
  return id;
}

TimerId TimerService::After(Duration delay, Callback fn) {
  return Add(delay, Duration::zero(), std::move(fn));
}

TimerId TimerService::Every(Duration period, Callback fn) {
  return Every(period, period, std::move(fn));
}

TimerId TimerService::Every(Duration first, Duration period, Callback fn) {
  if (period <= Duration::zero()) return kNoTimer;
  return Add(std::max(first, Duration::zero()), period, std::move(fn));
}

bool TimerService::Cancel(TimerId id) {
  Callback removed;  // destroyed after the lock is released
  MutexLock lock(mu_);
  return queue_.Cancel(id, &removed);
}

bool TimerService::CancelAndWait(TimerId id) {
  Callback removed;  // destroyed after the lock is released
  MutexLock lock(mu_);
  const bool prevented = queue_.Cancel(id, &removed);
  if (id != kNoTimer && std::this_thread::get_id() != thread_id_) {
    while (running_ == id) done_.Wait(mu_);
  }
  return prevented;
}

void TimerService::Stop() {
  TimerQueue dropped;  // destroyed outside the lock
  {
    MutexLock lock(mu_);
    stopped_ = true;
    dropped = std::exchange(queue_, TimerQueue());
    wake_.SignalAll();
  }
  // From a callback the thread cannot join itself; it ends when the
  // callback returns, and the destructor joins it.
  if (std::this_thread::get_id() == thread_id_) return;
  std::lock_guard join(join_mu_);
  if (thread_.joinable()) thread_.join();
}

void TimerService::Wake() {
  MutexLock lock(mu_);
  wake_.Signal();
}

size_t TimerService::pending() const {
  MutexLock lock(mu_);
  return queue_.size();
}

void TimerService::Loop() {
  mu_.Lock();
  while (!stopped_) {
    const SteadyTime now = clock_.Now();
    std::optional<TimerQueue::Fired> fired = queue_.TakeDue(now);
    if (!fired) {
      if (const std::optional<SteadyTime> next = queue_.NextDue()) {
        const Duration left = *next - now;
        wake_.WaitUntil(mu_,
                        std::chrono::steady_clock::now() + (left < kMaxSleep ? left : kMaxSleep));
      } else {
        wake_.Wait(mu_);
      }
      continue;
    }
    running_ = fired->id;
    mu_.Unlock();
    fired->fn();
    // A one-shot timer is done: its captures go before the lock is taken
    // again and before CancelAndWait callers are released.
    if (fired->period <= Duration::zero()) fired->fn = nullptr;
    const SteadyTime returned = clock_.Now();
    mu_.Lock();
    if (fired->fn && (stopped_ || !queue_.Rearm(*fired, returned))) {
      // A periodic timer cancelled while it ran.
      Callback dead = std::move(fired->fn);
      mu_.Unlock();
      dead = nullptr;
      mu_.Lock();
    }
    running_ = kNoTimer;
    done_.SignalAll();
  }
  mu_.Unlock();
}

}  // namespace lumra
