// LoginThrottle slows down the guessing of passwords from one address.
//
// Every login attempt of an address counts as failed from its start until
// it is known to have succeeded, so that attempts sent at the same time
// cannot slip past the count while their passwords are being checked. From
// the 5th consecutive failure of an address on, each failure locks that
// address out: 1 s after the 5th, 2 s after the 6th, doubling up to 5
// minutes; while it is locked out its logins are refused without a
// password check, and are not counted. A success clears the address.
// Other addresses are never affected.
//
// The table is bounded: an address with no attempt for an hour and no
// lockout running is forgotten (swept at most once a minute, and whenever
// the table is full); when the table is full of live entries, the one with
// the oldest attempt is dropped to make room.
//
// Thread-safe: mu_ guards the table and is held for each whole operation;
// nothing else is done under it (no logging, no other lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "base/mutex.h"

namespace lumra::auth {

// The number of consecutive failures that starts the lockouts, the first
// lockout and the longest.
inline constexpr int kFailuresBeforeLockout = 5;
inline constexpr std::chrono::seconds kFirstLockout{1};
inline constexpr std::chrono::seconds kLongestLockout{300};
// How long an address without attempts is remembered, how often the table
// is swept, and its size.
inline constexpr std::chrono::hours kForgetFailuresAfter{1};
inline constexpr std::chrono::minutes kThrottleSweepInterval{1};
inline constexpr size_t kMaxThrottledAddresses = 4096;

class LoginThrottle {
 public:
  explicit LoginThrottle(const Clock& clock = Clock::Real(),
                         size_t max_addresses = kMaxThrottledAddresses);
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // LockoutAfter is the lockout that the given count of consecutive
  // failures starts: zero below 5, then 1 s doubling up to 5 minutes.
  static std::chrono::seconds LockoutAfter(int64_t failures);

  // LockedOut is true while logins from address are refused.
  bool LockedOut(const std::string& address) EXCLUDES(mu_);

  struct Attempt {
    bool allowed = false;  // false: locked out, nothing counted
    // The lockout this attempt started if it fails (zero: none), and the
    // consecutive failures it makes, for the log.
    std::chrono::seconds lockout{0};
    int64_t failures = 0;
  };
  // Begin counts a login attempt of address as failed, unless the address
  // is locked out.
  Attempt Begin(const std::string& address) EXCLUDES(mu_);
  // Succeeded clears the address: its count and any lockout.
  void Succeeded(const std::string& address) EXCLUDES(mu_);

  // The number of addresses remembered.
  size_t size() const EXCLUDES(mu_);

 private:
  struct Entry {
    int64_t failures = 0;
    SteadyTime last_attempt{};
    SteadyTime locked_until{};
  };
  // Sweep forgets the addresses that are neither locked out nor tried
  // within kForgetFailuresAfter.
  void Sweep(SteadyTime now) REQUIRES(mu_);
  // MakeRoom sweeps, then drops the entry with the oldest attempt while the
  // table is still full.
  void MakeRoom(SteadyTime now) REQUIRES(mu_);

  const Clock& clock_;
  const size_t max_addresses_;

  mutable Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
  SteadyTime next_sweep_ GUARDED_BY(mu_) = SteadyTime();
};

}  // namespace lumra::auth
