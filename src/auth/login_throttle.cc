/*
 * Keeps a count of login attempts per address and turns it into a lockout time. Begin charges an
 * attempt as a failure, and sets any lockout, before the caller knows the outcome; Succeeded then
 * erases the entry, so an attempt whose success is not reported stays counted. A lockout that has
 * run out leaves the count in place, and the next failure locks for longer.
 */
#include "auth/login_throttle.h"

#include <algorithm>

namespace lumra::auth {

// The limit is at least 1 because MakeRoom, at a limit of 0, would loop on an empty table and
// erase end().
LoginThrottle::LoginThrottle(const Clock& clock, size_t max_addresses)
    : clock_(clock), max_addresses_(std::max<size_t>(max_addresses, 1)) {}

std::chrono::seconds LoginThrottle::LockoutAfter(int64_t failures) {
  if (failures < kFailuresBeforeLockout) return std::chrono::seconds(0);
  // 13 failures give 8 doublings, 256 s; 14 give 9 and return early, which also keeps the shift
  // below in range.
  const int64_t doublings = failures - kFailuresBeforeLockout;
  // 2^9 s is already beyond the longest lockout.
  if (doublings >= 9) return kLongestLockout;
  return std::min(kFirstLockout * (int64_t{1} << doublings), kLongestLockout);
}

bool LoginThrottle::LockedOut(const std::string& address) {
  const SteadyTime now = clock_.Now();
  MutexLock lock(mu_);
  auto it = entries_.find(address);
  return it != entries_.end() && now < it->second.locked_until;
}

LoginThrottle::Attempt LoginThrottle::Begin(const std::string& address) {
  const SteadyTime now = clock_.Now();
  MutexLock lock(mu_);
  if (now >= next_sweep_) {
    Sweep(now);
    next_sweep_ = now + kThrottleSweepInterval;
  }
  // Looked up after the sweep, which may erase this very entry and invalidate an earlier iterator.
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    if (entries_.size() >= max_addresses_) MakeRoom(now);
    it = entries_.emplace(address, Entry{}).first;
  }
  Entry& e = it->second;
  // Returns before last_attempt and locked_until change, so refused attempts do not prolong a
  // lockout.
  if (now < e.locked_until) return Attempt{};
  e.failures += 1;
  e.last_attempt = now;
  Attempt attempt;
  attempt.allowed = true;
  attempt.failures = e.failures;
  attempt.lockout = LockoutAfter(e.failures);
  if (attempt.lockout.count() > 0) e.locked_until = now + attempt.lockout;
  return attempt;
}

void LoginThrottle::Succeeded(const std::string& address) {
  MutexLock lock(mu_);
  entries_.erase(address);
}

size_t LoginThrottle::size() const {
  MutexLock lock(mu_);
  return entries_.size();
}

void LoginThrottle::Sweep(SteadyTime now) {
  std::erase_if(entries_, [now](const auto& kv) {
    const Entry& e = kv.second;
    return now >= e.locked_until && now - e.last_attempt >= kForgetFailuresAfter;
  });
}

void LoginThrottle::MakeRoom(SteadyTime now) {
  Sweep(now);
  while (entries_.size() >= max_addresses_) {
    auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.last_attempt < b.second.last_attempt; });
    entries_.erase(oldest);
  }
}

}  // namespace lumra::auth
