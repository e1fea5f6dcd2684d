// ActivityTracker keeps the live picture of which client devices stream
// which recordings. A device is its client address text; what it streams is
// a resource, the recording's file name. The download reports the start and
// the end of each streaming response; the tracker counts open responses per
// device and resource and, once a resource has none left, keeps it listed
// for its grace (15 s when the file exists in the recordings directory,
// otherwise 10 s) before a one-shot timer forgets it. A device whose last
// resource is gone is forgotten by a second timer 10 s later. Nothing is
// persisted.
//
// Time is the steady clock: a system clock set backwards must not keep an
// entry listed for ever.
//
// Timers: at most one pending removal timer per (address, resource) and one
// per address, on the shared TimerService. Each timer carries a generation
// number; a timer that was replaced (a start cancelled it while it was
// already firing) finds a different generation and changes nothing. A timer
// that fires before the grace has passed (its clock and ours disagree)
// re-arms itself for the rest, so nothing is left behind.
//
// Threads and locks: every method may be called from any thread. mu_ guards
// all state; timer functions take it on the timer thread. Under mu_ the
// tracker only calls TimerService::After and ::Cancel, which never wait for
// a callback. The recordings directory and the file system are consulted
// before mu_ is taken. The destructor cancels every timer and waits for a
// running one with mu_ released.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/timer.h"

namespace lumra::activity {

using Duration = std::chrono::steady_clock::duration;

// Grace of a resource whose file exists in the recordings directory, and of
// any other resource (also an empty name).
inline constexpr Duration kExistingFileGrace = std::chrono::seconds(15);
inline constexpr Duration kMissingFileGrace = std::chrono::seconds(10);
// Used wherever a grace of zero or less is met.
inline constexpr Duration kFallbackGrace = std::chrono::seconds(10);
// Delay of the device removal timer, and how long a device must have been
// idle before it is removed.
inline constexpr Duration kDeviceRemovalDelay = std::chrono::seconds(10);

// streamGraceInterval: 15 s when name is not empty and dir joined with name
// exists (its metadata can be read), otherwise 10 s. Touches the file system.
Duration streamGraceInterval(const std::string& dir, std::string_view name);

// The pair that trackStreamStart returns and trackStreamEnd takes.
struct streamResourceKey {
  std::string ip;
  std::string resource;
  auto operator<=>(const streamResourceKey&) const = default;
};

struct activeStreamResource {
  std::string name;
  Duration idleGrace{};
  int64_t connections = 0;  // open responses; never below 0
  SteadyTime lastActivity{};
};

struct activeStreamDevice {
  std::string ip;
  std::string userAgent;  // the first non-empty agent seen
  std::map<std::string, activeStreamResource> resources;
  SteadyTime lastActivity{};
};

// One listed resource of a streaming device, for the status document.
struct StreamClientResource {
  std::string name;
  int64_t count = 0;  // open responses; 0 while lingering in its grace
  SteadyTime lastActivity{};
};

// One streaming device with at least one listed resource.
struct StreamClient {
  std::string ip;
  std::string userAgent;
  std::vector<StreamClientResource> resources;  // most recent first
  SteadyTime lastActivity{};
};

struct ActivityTrackerOptions {
  TimerService* timers = nullptr;  // required; outlives the tracker
  const Clock* clock = &Clock::Real();
  // The effective recordings directory; called without the tracker's lock.
  std::function<std::string()> recordings_dir;
  // For tests: runs at the start of every timer function, before the lock.
  std::function<void()> timer_fired_hook;
};

class ActivityTracker {
 public:
  explicit ActivityTracker(ActivityTrackerOptions options);
  ~ActivityTracker();
  ActivityTracker(const ActivityTracker&) = delete;
  ActivityTracker& operator=(const ActivityTracker&) = delete;

  // trackStreamStart counts one more open response of resource `name` for
  // the device at client address `ip` ("unknown" for a peer without an IP),
  // cancels the pending removal timers of that device and resource, and
  // returns the pair to give to trackStreamEnd. `agent` is kept when the
  // device has none yet.
  streamResourceKey trackStreamStart(const std::string& ip, const std::string& name,
                                     std::string_view agent) EXCLUDES(mu_);

  // trackStreamEnd counts one response less (never below 0) and, when none
  // is left open, schedules the resource's removal after its grace. Does
  // nothing for an empty address or an entry no longer tracked.
  void trackStreamEnd(const std::string& ip, const std::string& name) EXCLUDES(mu_);

  // Devices with their resources, copied.
  std::map<std::string, activeStreamDevice> activeStreams() const EXCLUDES(mu_);

  // The devices to show: each with its resources that are open or still
  // within their grace (now - lastActivity <= grace), most recent first;
  // devices with none are left out; devices most recent first. Empty (never
  // absent) when nobody streams.
  std::vector<StreamClient> streamClients() const EXCLUDES(mu_);

  // Pending removal timers of resources and of devices.
  size_t PendingResourceTimers() const EXCLUDES(mu_);
  size_t PendingDeviceTimers() const EXCLUDES(mu_);

 private:
  struct PendingTimer {
    TimerId id = kNoTimer;
    uint64_t generation = 0;
  };

  // One pending timer per key: these return at once when one is pending.
  void scheduleResourceRemovalLocked(const std::string& ip, const std::string& name)
      REQUIRES(mu_);
  void scheduleDeviceRemovalLocked(const std::string& ip) REQUIRES(mu_);
  // Start a timer that runs fn(generation) after delay.
  PendingTimer ArmLocked(Duration delay, std::function<void(uint64_t)> fn) REQUIRES(mu_);
  void CancelLocked(const PendingTimer& timer) REQUIRES(mu_);
  void ResourceTimerFired(const streamResourceKey& key, uint64_t generation) EXCLUDES(mu_);
  void DeviceTimerFired(const std::string& ip, uint64_t generation) EXCLUDES(mu_);

  // Constant after construction.
  TimerService& timers_;
  const Clock& clock_;
  const std::function<std::string()> recordings_dir_;
  const std::function<void()> timer_fired_hook_;

  mutable Mutex mu_;
  std::map<std::string, activeStreamDevice> activeStreams_ GUARDED_BY(mu_);
  std::map<streamResourceKey, PendingTimer> activeStreamTimers_ GUARDED_BY(mu_);
  std::map<std::string, PendingTimer> activeDeviceTimers_ GUARDED_BY(mu_);
  uint64_t next_generation_ GUARDED_BY(mu_) = 1;
  // Every timer issued whose function has not finished, by generation: the
  // destructor cancels them and waits for a running one.
  std::map<uint64_t, TimerId> live_timers_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace lumra::activity
