// analyticsClient sends usage events to the collection service (the
// Google Analytics 4 Measurement Protocol): one POST to
// "<endpoint>/mp/collect?measurement_id=…&api_secret=…" per event, with the
// body {"client_id":…,"events":[{"name":…,"params":{…}}]} (keys sorted),
// the common parameters added to every event. Each request has 4 s; its
// answer is read and dropped, and nothing is retried or logged.
//
// Threads: logEvent never waits for the network. It encodes the body on the
// caller's thread and hands it to the client's one sender thread through a
// small bounded queue; when the queue is full the event is dropped. Stop
// ends the sender at once, also in the middle of a request to a collector
// that does not answer.
//
// Locks: mu_ guards the queue and the drop count, for moments only; the
// request is sent with it released. Everything else is constant after
// construction.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "settings/launch_config.h"

namespace lumra::analytics {

// The identity and the build every event carries; constant.
struct ClientFields {
  std::string measurementID;
  std::string apiSecret;
  std::string clientID;
  std::string installationID;
  std::string platform;
  std::string arch;
  std::string buildVersion;
};

struct ClientOptions {
  // The collection service's base address: scheme, host, optional port.
  std::string endpoint;
  // Events waiting to be sent, at most; more are dropped.
  size_t queue_capacity = 16;
  // The limit of one request, connection and answer included.
  std::chrono::milliseconds request_limit{4000};
};

// The platform and processor names of this build: "linux_nas" ("macos" on
// an Apple system), and the architecture as Go names it ("arm", "arm64",
// "amd64", "386").
std::string_view BuildPlatform();
std::string_view BuildArch();

class analyticsClient {
 public:
  analyticsClient(ClientFields fields, ClientOptions options);
  // Stops the sender (see Stop).
  ~analyticsClient();
  analyticsClient(const analyticsClient&) = delete;
  analyticsClient& operator=(const analyticsClient&) = delete;

  // logEvent queues one event; params may be null (no extra parameters).
  // An empty name does nothing; so does a full queue or a stopped client.
  void logEvent(std::string_view name, nlohmann::json params = nullptr) EXCLUDES(mu_);

  // Stop ends the sender thread and joins it: a request in flight is
  // cancelled at once, events still queued are dropped. Later events are
  // dropped. Safe to call more than once, from one thread at a time.
  void Stop() EXCLUDES(mu_);

  // Events dropped because the queue was full.
  uint64_t dropped() const EXCLUDES(mu_);
  const ClientFields& fields() const { return fields_; }
  // The request's address, query included.
  const std::string& url() const { return url_; }

 private:
  void Run(std::stop_token stop) EXCLUDES(mu_);
  void Post(const std::string& body, std::stop_token stop) const;

  const ClientFields fields_;
  const ClientOptions options_;
  const std::string url_;

  mutable Mutex mu_;
  CondVar wake_;
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;

  std::jthread sender_;  // last: starts after the members it uses
};

// newAnalyticsClient returns the client of the launch configuration, or
// null: silently when the measurement ID or the API secret is empty (no
// file is read or written then), with the log line "analytics disabled: …"
// when the identities cannot be settled (the data directory cannot be
// made). A client is announced with "analytics enabled: installation_id=…
// platform=… arch=… build=…".
std::unique_ptr<analyticsClient> newAnalyticsClient(const settings::Config& cfg,
                                                    ClientOptions options = {});

}  // namespace lumra::analytics
