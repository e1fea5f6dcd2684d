/*
 * Turns calls from other subsystems into named events with JSON parameters and passes them to the
 * client that Start publishes. While no client is published, events vanish here and the drop count
 * reads 0. Player agents first pass a throttle map, and the event is built only after its lock is
 * released.
 */
#include "analytics/analytics.h"

#include "analytics/texts.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace lumra::analytics {

std::string normalizeAnalyticsUserAgent(std::string_view agent) {
  agent = TrimSpace(agent);
  if (agent.size() < kAgentPrefix.size() ||
      !EqualsIgnoreCaseAscii(agent.substr(0, kAgentPrefix.size()), kAgentPrefix)) {
    return "";
  }
  // A cut inside a multi-byte character would leave invalid UTF-8, which
  // the event's JSON cannot carry as it is.
  if (agent.size() > kMaxAgentBytes) agent = agent.substr(0, UTF8CutPoint(agent, kMaxAgentBytes));
  return std::string(agent);
}

Analytics::Analytics(AnalyticsOptions options) : options_(std::move(options)) {}

Analytics::~Analytics() { Stop(); }

void Analytics::Start(const settings::Config& cfg) {
  // Ownership is set before the release store, so a thread whose acquire load sees the pointer
  // also sees a fully built client. A null result leaves reporting off.
  owned_ = newAnalyticsClient(cfg, options_.client);
  client_.store(owned_.get(), std::memory_order_release);
}

void Analytics::Stop() {
  // The pointer stays set, so enabled() remains true after a stop and later events still reach the
  // stopped client.
  if (analyticsClient* c = client_.load(std::memory_order_acquire)) c->Stop();
}

void Analytics::logEvent(std::string_view name, nlohmann::json params) {
  if (analyticsClient* c = client_.load(std::memory_order_acquire)) {
    c->logEvent(name, std::move(params));
  }
}

void Analytics::ServerStarted(int port) {
  if (!enabled()) return;
  nlohmann::json params = nlohmann::json::object();
  params[std::string(kParamPort)] = port;
  logEvent(kEventServerStart, std::move(params));
}

void Analytics::RecordStarted(std::string_view format, int64_t duration_seconds,
                              std::string_view user_agent) {
  if (!enabled()) return;
  nlohmann::json params = nlohmann::json::object();
  params[std::string(kParamFormat)] = std::string(format);
  params[std::string(kParamDuration)] = duration_seconds;
  // An empty agent leaves the key out instead of sending an empty text.
  if (!user_agent.empty()) params[std::string(kParamUserAgent)] = std::string(user_agent);
  logEvent(kEventRecordStart, std::move(params));
}

// With no parameters to build, the null check inside logEvent is enough.
void Analytics::RecordStopped() { logEvent(kEventRecordStop); }

void Analytics::RecordScheduled(std::string_view format, int64_t duration_seconds, int64_t start,
                                std::string_view user_agent) {
  if (!enabled()) return;
  nlohmann::json params = nlohmann::json::object();
  params[std::string(kParamFormat)] = std::string(format);
  params[std::string(kParamDuration)] = duration_seconds;
  params[std::string(kParamStart)] = start;
  if (!user_agent.empty()) params[std::string(kParamUserAgent)] = std::string(user_agent);
  logEvent(kEventRecordScheduled, std::move(params));
}

void Analytics::trackAnalyticsUserAgent(std::string_view agent, std::string_view source) {
  if (!enabled() || agent.empty()) return;
  const SteadyTime now = options_.clock->Now();
  {
    // Lookup and update share one lock hold, so when several threads bring the same new agent, one
    // records it and the others find it fresh.
    MutexLock lock(agentMu_);
    auto it = agentLastLogged_.find(agent);
    if (it != agentLastLogged_.end()) {
      if (now - it->second < kAgentPeriod) return;
      it->second = now;
    } else {
      // Pruning comes before the size check so that aged entries make room: with a limit of 2 and
      // both entries 12 hours old, both go and the new agent fits.
      PruneAgentsLocked(now);
      if (agentLastLogged_.size() >= options_.max_agents) return;
      agentLastLogged_.emplace(std::string(agent), now);
    }
  }
  nlohmann::json params = nlohmann::json::object();
  params[std::string(kParamUserAgent)] = std::string(agent);
  params[std::string(kParamSource)] = std::string(source);
  logEvent(kEventClientAgent, std::move(params));
}

void Analytics::PruneAgentsLocked(SteadyTime now) {
  // The exact complement of the throttle's "<" test: an entry aged exactly one period is due there
  // and removed here.
  std::erase_if(agentLastLogged_,
                [now](const auto& entry) { return now - entry.second >= kAgentPeriod; });
}

size_t Analytics::TrackedAgents() const {
  MutexLock lock(agentMu_);
  return agentLastLogged_.size();
}

uint64_t Analytics::DroppedEvents() const {
  analyticsClient* c = client_.load(std::memory_order_acquire);
  return c != nullptr ? c->dropped() : 0;
}

}  // namespace lumra::analytics
