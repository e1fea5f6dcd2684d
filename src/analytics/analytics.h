// Analytics is the usage-analytics sender that other subsystems call: the
// server's start, recordings started, stopped and scheduled, and the player
// application's user agents, at most once per agent in 12 hours. Reporting
// is off (every call does nothing) unless the launch configuration gives a
// measurement ID and an API secret; Start decides once, during the
// server's start.
//
// Threads: every method may be called from any thread once Start has
// returned; none waits for the network (the client's sender thread does).
//
// Locks: agentMu_ guards the agent throttle (agentLastLogged_), for each
// check-and-record only; the event is handed to the client after it is
// released. The client is published once by Start (an atomic pointer) and
// lives until the object goes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "analytics/client.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "settings/launch_config.h"

namespace lumra::analytics {

// normalizeAnalyticsUserAgent returns the agent to report: the trimmed
// text when it begins with "lumra" in any letter case (the player
// application's own agents), cut to at most 100 bytes at a character
// boundary; "" for every other agent.
std::string normalizeAnalyticsUserAgent(std::string_view agent);

struct AnalyticsOptions {
  // The clock of the agent throttle.
  const Clock* clock = &Clock::Real();
  // Agents remembered at most; a new agent beyond them, when none has aged
  // out, is not reported.
  size_t max_agents = 4096;
  ClientOptions client;
};

class Analytics {
 public:
  explicit Analytics(AnalyticsOptions options = {});
  ~Analytics();
  Analytics(const Analytics&) = delete;
  Analytics& operator=(const Analytics&) = delete;

  // Start creates the client of the launch configuration (see
  // newAnalyticsClient); called once, before any other method runs on
  // another thread.
  void Start(const settings::Config& cfg);
  // Stop ends the client's sender at once (a request in flight is
  // cancelled); later events are dropped.
  void Stop();
  bool enabled() const { return client_.load(std::memory_order_acquire) != nullptr; }

  // logEvent sends one event with its parameters (an object, or null).
  void logEvent(std::string_view name, nlohmann::json params = nullptr);

  // The events of the other subsystems.
  void ServerStarted(int port);
  void RecordStarted(std::string_view format, int64_t duration_seconds,
                     std::string_view user_agent);
  void RecordStopped();
  void RecordScheduled(std::string_view format, int64_t duration_seconds, int64_t start,
                       std::string_view user_agent);

  // trackAnalyticsUserAgent reports a normalised agent (see
  // normalizeAnalyticsUserAgent) seen by the API (source "api") or the
  // recording download ("stream"): the first time, and again once 12 hours
  // have passed since its last report. Agents last reported 12 hours ago or
  // more are forgotten whenever a new agent is recorded.
  void trackAnalyticsUserAgent(std::string_view agent, std::string_view source)
      EXCLUDES(agentMu_);

  // The agents remembered by the throttle.
  size_t TrackedAgents() const EXCLUDES(agentMu_);
  // Events dropped because the sender's queue was full.
  uint64_t DroppedEvents() const;

 private:
  void PruneAgentsLocked(SteadyTime now) REQUIRES(agentMu_);

  const AnalyticsOptions options_;
  std::unique_ptr<analyticsClient> owned_;  // set once by Start
  std::atomic<analyticsClient*> client_{nullptr};

  mutable Mutex agentMu_;
  std::map<std::string, SteadyTime, std::less<>> agentLastLogged_ GUARDED_BY(agentMu_);
};

}  // namespace lumra::analytics
