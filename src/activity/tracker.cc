/*
 * Counts open streaming responses per client address and resource, and forgets idle entries
 * through one-shot timers. A start cancels pending removals and raises the count. The end that
 * brings it to zero arms a resource timer, whose function drops the resource and, if it was the
 * last, arms the device timer. Pending entries are found by key, while live_timers_ follows an
 * issued timer until it is cancelled or its function has taken the lock. The Locked helpers need
 * mu_ held; the two Fired functions take it themselves.
 */
#include "activity/tracker.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "base/path.h"

namespace lumra::activity {

namespace {
// Both the timer's delay and the later idle check read the grace through here, so they agree on
// when a resource has expired.
Duration GraceOf(const activeStreamResource& r) {
  return r.idleGrace > Duration::zero() ? r.idleGrace : kFallbackGrace;
}
}  // namespace

Duration streamGraceInterval(const std::string& dir, std::string_view name) {
  // Answered before the stat, so the directory itself cannot pass for a recording. Below, any stat
  // failure, not only a missing file, gives the shorter grace.
  if (name.empty()) return kMissingFileGrace;
  struct stat st {};
  if (::stat(JoinPath(dir, std::string(name)).c_str(), &st) == 0) return kExistingFileGrace;
  return kMissingFileGrace;
}

ActivityTracker::ActivityTracker(ActivityTrackerOptions options)
    : timers_(*options.timers),
      clock_(*options.clock),
      recordings_dir_(std::move(options.recordings_dir)),
      timer_fired_hook_(std::move(options.timer_fired_hook)) {}

ActivityTracker::~ActivityTracker() {
  std::vector<TimerId> ids;
  {
    MutexLock lock(mu_);
    // Set in the same locked section as the copy, so ArmLocked can add no timer that the copy
    // lacks. The ids are copied because a finishing function erases its own live_timers_ entry
    // once the lock is free.
    stopping_ = true;
    for (const auto& [generation, id] : live_timers_) ids.push_back(id);
  }
  // Without the lock: a running timer function may be waiting for it.
  for (TimerId id : ids) timers_.CancelAndWait(id);
}

streamResourceKey ActivityTracker::trackStreamStart(const std::string& ip,
                                                    const std::string& name,
                                                    std::string_view agent) {
  // The settings and the file system are asked before the lock is taken.
  const Duration grace = streamGraceInterval(recordings_dir_ ? recordings_dir_() : "", name);
  MutexLock lock(mu_);
  // The entry is erased even when the cancel comes too late: a function already running then finds
  // no entry and returns.
  if (auto it = activeDeviceTimers_.find(ip); it != activeDeviceTimers_.end()) {
    CancelLocked(it->second);
    activeDeviceTimers_.erase(it);
  }
  if (auto it = activeStreamTimers_.find({ip, name}); it != activeStreamTimers_.end()) {
    CancelLocked(it->second);
    activeStreamTimers_.erase(it);
  }
  auto [dev_it, new_device] = activeStreams_.try_emplace(ip);
  activeStreamDevice& device = dev_it->second;
  if (new_device) device.ip = ip;
  if (device.userAgent.empty() && !agent.empty()) device.userAgent = std::string(agent);
  auto [res_it, new_resource] = device.resources.try_emplace(name);
  activeStreamResource& resource = res_it->second;
  // The grace is fixed when the entry is created. A recording first seen as missing keeps 10 s
  // even if its file appears later, until the entry is removed and created again.
  if (new_resource) {
    resource.name = name;
    resource.idleGrace = grace;
  } else if (resource.idleGrace == Duration::zero()) {
    resource.idleGrace = grace;
  }
  ++resource.connections;
  const SteadyTime now = clock_.Now();
  resource.lastActivity = now;
  device.lastActivity = now;
  return {ip, name};
}

void ActivityTracker::trackStreamEnd(const std::string& ip, const std::string& name) {
  if (ip.empty()) return;
  MutexLock lock(mu_);
  auto dev_it = activeStreams_.find(ip);
  if (dev_it == activeStreams_.end()) return;
  auto res_it = dev_it->second.resources.find(name);
  if (res_it == dev_it->second.resources.end()) return;
  activeStreamResource& resource = res_it->second;
  if (resource.connections > 0) --resource.connections;
  const SteadyTime now = clock_.Now();
  resource.lastActivity = now;
  dev_it->second.lastActivity = now;
  // With two open responses the first end leaves 1 and arms nothing; the second leaves 0 and arms
  // the timer. A surplus end still moves lastActivity on, which makes the pending timer wait
  // longer.
  if (resource.connections <= 0) scheduleResourceRemovalLocked(ip, name);
}

void ActivityTracker::scheduleResourceRemovalLocked(const std::string& ip,
                                                    const std::string& name) {
  streamResourceKey key{ip, name};
  if (activeStreamTimers_.contains(key)) return;
  Duration delay = kFallbackGrace;
  if (auto dev_it = activeStreams_.find(ip); dev_it != activeStreams_.end()) {
    auto res_it = dev_it->second.resources.find(name);
    if (res_it != dev_it->second.resources.end()) delay = GraceOf(res_it->second);
  }
  PendingTimer timer = ArmLocked(delay, [this, key](uint64_t generation) {
    ResourceTimerFired(key, generation);
  });
  // mu_ is held from arming until after this line, so the entry is in place before the function
  // can look for it. The lambda has its own copy of key, so the move does not touch it.
  if (timer.id != kNoTimer) activeStreamTimers_.emplace(std::move(key), timer);
}

void ActivityTracker::scheduleDeviceRemovalLocked(const std::string& ip) {
  if (activeDeviceTimers_.contains(ip)) return;
  PendingTimer timer = ArmLocked(kDeviceRemovalDelay, [this, ip](uint64_t generation) {
    DeviceTimerFired(ip, generation);
  });
  if (timer.id != kNoTimer) activeDeviceTimers_.emplace(ip, timer);
}

// A result with kNoTimer as id means nothing was armed, and callers then record no entry.
// Generations start at 1, so none equals the default 0.
ActivityTracker::PendingTimer ActivityTracker::ArmLocked(Duration delay,
                                                         std::function<void(uint64_t)> fn) {
  if (stopping_) return {};
  const uint64_t generation = next_generation_++;
  // The function cannot run its body before this returns: it takes mu_.
  const TimerId id =
      timers_.After(delay, [fn = std::move(fn), generation] { fn(generation); });
  if (id == kNoTimer) return {};
  live_timers_.emplace(generation, id);
  return {id, generation};
}

void ActivityTracker::CancelLocked(const PendingTimer& timer) {
  // Cancel never waits for a running function, which may be waiting for
  // mu_; such a function finds its generation gone and changes nothing.
  if (timers_.Cancel(timer.id)) live_timers_.erase(timer.generation);
}

void ActivityTracker::ResourceTimerFired(const streamResourceKey& key, uint64_t generation) {
  if (timer_fired_hook_) timer_fired_hook_();
  MutexLock lock(mu_);
  // Done before any early return, so that a stale timer also leaves live_timers_.
  live_timers_.erase(generation);
  if (stopping_) return;
  auto timer_it = activeStreamTimers_.find(key);
  // A stale timer: cancelled too late, its key now belongs to a newer one.
  if (timer_it == activeStreamTimers_.end() || timer_it->second.generation != generation) return;
  // The old entry has to go first: emplace does not overwrite, so a re-armed timer would otherwise
  // go unrecorded and later be taken for stale.
  activeStreamTimers_.erase(timer_it);

  auto dev_it = activeStreams_.find(key.ip);
  if (dev_it == activeStreams_.end()) return;
  activeStreamDevice& device = dev_it->second;
  auto res_it = device.resources.find(key.resource);
  if (res_it == device.resources.end()) return;
  const activeStreamResource& resource = res_it->second;
  // Open again: its next end schedules a new timer.
  if (resource.connections > 0) return;
  const SteadyTime now = clock_.Now();
  // With a 15 s grace and the last activity at 5 s, a timer firing at 15 s sees 10 s idle and
  // re-arms for 5 s.
  const Duration idle = now - resource.lastActivity;
  const Duration grace = GraceOf(resource);
  if (idle < grace) {
    // Early, or the resource was active since the timer started: wait for
    // the rest of the grace.
    PendingTimer timer = ArmLocked(grace - idle, [this, key](uint64_t next) {
      ResourceTimerFired(key, next);
    });
    if (timer.id != kNoTimer) activeStreamTimers_.emplace(key, timer);
    return;
  }
  device.resources.erase(res_it);
  // Every grace is at least the device delay, so the device has been idle
  // that long; its own timer checks again in any case.
  if (device.resources.empty()) scheduleDeviceRemovalLocked(key.ip);
}

void ActivityTracker::DeviceTimerFired(const std::string& ip, uint64_t generation) {
  if (timer_fired_hook_) timer_fired_hook_();
  MutexLock lock(mu_);
  live_timers_.erase(generation);
  if (stopping_) return;
  auto timer_it = activeDeviceTimers_.find(ip);
  if (timer_it == activeDeviceTimers_.end() || timer_it->second.generation != generation) return;
  activeDeviceTimers_.erase(timer_it);
  auto dev_it = activeStreams_.find(ip);
  if (dev_it == activeStreams_.end()) return;
  const activeStreamDevice& device = dev_it->second;
  if (!device.resources.empty()) return;
  // The same check as for resources, against the fixed device delay: 7 s idle would re-arm for 3
  // s.
  const Duration idle = clock_.Now() - device.lastActivity;
  if (idle < kDeviceRemovalDelay) {
    PendingTimer timer = ArmLocked(kDeviceRemovalDelay - idle, [this, ip](uint64_t next) {
      DeviceTimerFired(ip, next);
    });
    if (timer.id != kNoTimer) activeDeviceTimers_.emplace(ip, timer);
    return;
  }
  activeStreams_.erase(dev_it);
}

std::map<std::string, activeStreamDevice> ActivityTracker::activeStreams() const {
  MutexLock lock(mu_);
  return activeStreams_;
}

// Filters by the clock, not by which timers have run, so a late timer does not keep an expired
// resource in the list.
std::vector<StreamClient> ActivityTracker::streamClients() const {
  std::vector<StreamClient> clients;
  MutexLock lock(mu_);
  const SteadyTime now = clock_.Now();
  for (const auto& [ip, device] : activeStreams_) {
    StreamClient client;
    for (const auto& [name, r] : device.resources) {
      // At exactly the grace a resource is still listed here, although ResourceTimerFired would
      // already remove it.
      if (r.connections > 0 || now - r.lastActivity <= GraceOf(r)) {
        client.resources.push_back({r.name, r.connections, r.lastActivity});
      }
    }
    if (client.resources.empty()) continue;
    // Stable, so equal times keep the map's order: by name here, by address below.
    std::stable_sort(client.resources.begin(), client.resources.end(),
                     [](const auto& a, const auto& b) { return a.lastActivity > b.lastActivity; });
    client.ip = ip;
    client.userAgent = device.userAgent;
    client.lastActivity = device.lastActivity;
    clients.push_back(std::move(client));
  }
  std::stable_sort(clients.begin(), clients.end(),
                   [](const auto& a, const auto& b) { return a.lastActivity > b.lastActivity; });
  return clients;
}

// A cancelled timer whose function is already running is not counted, since its entry goes at the
// cancel.
size_t ActivityTracker::PendingResourceTimers() const {
  MutexLock lock(mu_);
  return activeStreamTimers_.size();
}

size_t ActivityTracker::PendingDeviceTimers() const {
  MutexLock lock(mu_);
  return activeDeviceTimers_.size();
}

}  // namespace lumra::activity
