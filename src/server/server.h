// Server is the one server object: it owns every piece of mutable state of
// the process, runs the start sequence and answers the requests that the
// connection front end reads.
//
// Ownership and locks:
//  - cfg_ is set once by the entry point; only the ffmpeg choice rewrites
//    cfg_.FFmpegPath, during start, before the listener opens.
//  - mu_ guards the server state marked GUARDED_BY(mu_). mu_ is not
//    re-entrant: code holding it reads the recordings directory through
//    recordingsDirLocked. It is never held across a file write of the
//    settings or token files, a socket write or a process start.
//  - admission_ (open connections and admission times per address) has its
//    own lock (connMu); the front end and its worker threads call it.
//  - fields marked "set once" are written by Start before the listener opens
//    and before any task that reads them starts.
// No operation holds two of these locks at once.
//
// Threads: the caller of Start runs the accept loop (the front end's epoll
// loop); worker threads answer requests; one thread refreshes the public
// address. Stop ends them all; Start then returns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "base/status.h"
#include "ffmpeg/selector.h"
#include "net/admission.h"
#include "net/conn.h"
#include "net/front_end.h"
#include "net/http_request.h"
#include "settings/launch_config.h"
#include "settings/runtime_config.h"

namespace lumra::server {

using settings::Config;

class Server final : private net::ConnectionHandler {
 public:
  explicit Server(Config cfg);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Start runs the start sequence and then serves until Stop. It returns a
  // start failure ("create data dir: …", "init logging: …", "recordings dir
  // is not writable: …", "listen: …"), or ok after Stop.
  Status Start();
  // Stop raises the shutdown signal: the accept loop and the background
  // tasks end, and Start returns. Safe from any thread, any number of times.
  void Stop();

  // Access token and the request rule.
  std::string accessTokenValue() EXCLUDES(mu_);
  bool requireLocalToken() EXCLUDES(mu_);
  Status regenerateAccessToken() EXCLUDES(mu_);
  // True when an HTTP request must be refused for lack of the valid token.
  bool requiresToken(const net::Conn& conn, const net::HttpRequest& req) EXCLUDES(mu_);
  bool requiresAccessToken(const net::Conn& conn, const net::HttpRequest& req) EXCLUDES(mu_);

  // Runtime settings.
  std::string recordingsDir() EXCLUDES(mu_);
  std::string recordingsDirLocked() REQUIRES(mu_);
  nlohmann::json apiConfig() EXCLUDES(mu_);
  Status updateConfig(std::string_view body) EXCLUDES(mu_);

  std::string publicIP() EXCLUDES(mu_);
  const Config& cfg() const { return cfg_; }

 private:
  // Connection front end callbacks.
  std::optional<std::string> GateCommand(const net::Conn& conn, std::string_view line) override;
  bool CommandAnswersAtOnce(std::string_view line) override;
  bool HTTPAnswersAtOnce(const net::HttpRequest& request) override;
  void HandleCommand(net::Conn& conn, std::string line) override;
  void HandleHTTP(net::Conn& conn, net::HttpRequest request) override;
  void AcceptError(const Status& error) override;

  // Start steps.
  void loadRuntimeConfig() EXCLUDES(mu_);
  Status saveRuntimeConfig() EXCLUDES(mu_);
  void loadAccessToken() EXCLUDES(mu_);
  Status saveAccessToken() EXCLUDES(mu_);

  // HTTP.
  void handleHTTP(net::Conn& conn, const net::HttpRequest& req);
  void serveUI(net::Conn& conn);
  void serveAsset(net::Conn& conn, std::string_view name, std::string_view content_type);
  void handleAPI(net::Conn& conn, const net::HttpRequest& req);
  void handleAuthAPI(net::Conn& conn, const net::HttpRequest& req);
  void serveRecording(net::Conn& conn, const net::HttpRequest& req);
  void writeLogs(net::Conn& conn);
  void trackAnalyticsUserAgent(std::string_view agent, std::string_view source);
  void writeTokenDocument(net::Conn& conn);

  // Public address.
  void refreshPublicIP(std::stop_token stop);
  void setPublicIP(std::string_view ip) EXCLUDES(mu_);

  // Waits up to `d` for the shutdown signal; true when it was raised.
  bool WaitForShutdown(std::stop_token stop, std::chrono::seconds d);

  Config cfg_;  // set once (FFmpegPath rewritten once during start)
  std::string logFilePath_;  // set once
  std::string localIP_;      // set once
  std::chrono::system_clock::time_point startTime_{};  // set once

  // The recording and snapshot ffmpeg choices, each made once; the first
  // rewrites cfg_.FFmpegPath.
  FFmpegSelector ffmpeg_{&cfg_.FFmpegPath};

  Mutex mu_;
  settings::runtimeConfig runtimeConfig_ GUARDED_BY(mu_);
  std::string accessToken_ GUARDED_BY(mu_);
  std::string publicIP_ GUARDED_BY(mu_);

  net::AdmissionTable admission_;
  net::FrontEnd front_end_;

  // The shutdown signal.
  std::atomic<bool> shutdown_{false};
  std::mutex shutdown_mu_;
  std::condition_variable_any shutdown_cv_;
  std::jthread public_ip_task_;
};

}  // namespace lumra::server
