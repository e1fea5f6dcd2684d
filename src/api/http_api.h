// HttpApi answers HTTP requests: it routes them to the embedded page and its
// pictures, to the JSON API (behind the access-token check; the account
// endpoints under "/api/auth/" are in auth_api.cc) and to the recording
// download. It owns no state of its own beyond what is set once
// at start: every endpoint calls the subsystem that owns the data.
//
// Threads: HTTPAnswersAtOnce runs on an event loop and must not block;
// handleHTTP runs on an event loop for the requests HTTPAnswersAtOnce
// accepts, on a worker thread for all others (always for the recording
// download, which reads files and may write for long).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "access/access_control.h"
#include "activity/tracker.h"
#include "analytics/analytics.h"
#include "auth/auth_state.h"
#include "http/request.h"
#include "library/catalogue.h"
#include "net/conn.h"
#include "settings/launch_config.h"
#include "settings/settings_store.h"

namespace lumra::api {

// What the API reads from subsystems it does not own, each called with
// nothing held.
struct ApiSources {
  // The status document for a request's Host header value.
  std::function<nlohmann::json(std::string_view host_header)> status;
  // One line command through the command executor: its reply as the line
  // protocol writes it ("" for a blank line).
  std::function<std::string(const library::ClientConn& conn, std::string_view line,
                            std::string_view user_agent)>
      command;
  // The schedule as the JSON array of the API ("[]" when empty).
  std::function<std::string(const library::ClientConn& conn, std::string_view host_header)>
      scheduled;
  // Stops the active recording, if there is one; never waits for its merge.
  std::function<void()> stop_recording;
};

class HttpApi {
 public:
  HttpApi(const settings::Config& cfg, access::AccessControl& access,
          settings::SettingsStore& settings, analytics::Analytics& analytics,
          activity::ActivityTracker& activity, const library::Catalogue& catalogue,
          auth::authState& auth, ApiSources sources)
      : cfg_(cfg),
        access_(access),
        settings_(settings),
        analytics_(analytics),
        activity_(activity),
        catalogue_(catalogue),
        auth_(auth),
        sources_(std::move(sources)) {}
  HttpApi(const HttpApi&) = delete;
  HttpApi& operator=(const HttpApi&) = delete;

  // Set once during start, before the listener opens.
  void SetLogFilePath(std::string path) { logFilePath_ = std::move(path); }

  // Whether a request is answered on the event loop: only when its handler
  // never blocks and its reply is small.
  bool HTTPAnswersAtOnce(const http::HttpRequest& req) const;
  void handleHTTP(net::Conn& conn, const http::HttpRequest& req);

 private:
  void serveUI(net::Conn& conn);
  void serveAsset(net::Conn& conn, std::string_view name, std::string_view content_type);
  void handleAPI(net::Conn& conn, const http::HttpRequest& req);
  void handleAuthAPI(net::Conn& conn, const http::HttpRequest& req);
  void serveRecording(net::Conn& conn, const http::HttpRequest& req);
  void writeLogs(net::Conn& conn);
  void WriteTokenDocument(net::Conn& conn);
  void handleCommandAPI(net::Conn& conn, const http::HttpRequest& req);
  void handleDeleteRecordingAPI(net::Conn& conn, const http::HttpRequest& req);

  const settings::Config& cfg_;
  access::AccessControl& access_;
  settings::SettingsStore& settings_;
  analytics::Analytics& analytics_;
  activity::ActivityTracker& activity_;
  const library::Catalogue& catalogue_;
  auth::authState& auth_;
  const ApiSources sources_;
  std::string logFilePath_;  // set once
};

}  // namespace lumra::api
