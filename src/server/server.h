// Server is the composition root: it builds every subsystem, wires them
// together, runs the start sequence in its order and stops everything on
// shutdown. It holds no state of the subsystems itself; each subsystem owns
// its state behind its own lock (see ARCHITECTURE.md for the map).
//
// Threads: the caller of Start runs the first event loop; the front end
// starts the others and its workers; one task refreshes the public address;
// the scheduler runs its passes on a thread of its own, woken by a timer.
// Stop ends them all; Start then returns.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "access/access_control.h"
#include "activity/tracker.h"
#include "addr/public_ip.h"
#include "analytics/analytics.h"
#include "api/http_api.h"
#include "auth/auth_state.h"
#include "base/files.h"
#include "base/status.h"
#include "base/timer.h"
#include "command/executor.h"
#include "ffmpeg/selector.h"
#include "library/catalogue.h"
#include "net/admission.h"
#include "net/front_end.h"
#include "recording/recorder.h"
#include "schedule/scheduler.h"
#include "schedule/sidecars.h"
#include "schedule/store.h"
#include "settings/launch_config.h"
#include "settings/settings_store.h"
#include "snapshot/snapshots.h"

namespace lumra::server {

using settings::Config;

class Server final : private net::ConnectionHandler {
 public:
  // launch_warnings: lines about the launch configuration (values that were
  // ignored), logged once the log file is open.
  explicit Server(Config cfg, std::vector<std::string> launch_warnings = {});
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Start runs the start sequence and then serves until Stop. It returns a
  // start failure ("create data dir: …", "data dir … is in use by another
  // server (…)", "init logging: …", "recordings dir is not writable: …",
  // "recordings dir … is in use by another server (…)", "listen: …"), or ok
  // after Stop.
  Status Start();
  // After Start returned: whether every recording was finalized (or left
  // nothing to finalize). False when the shutdown's limit passed with a
  // merge still running; its segments stay for recovery at the next start,
  // and the caller should end the process without waiting for it.
  bool RecordingsSettled() const { return recordings_settled_; }
  // Stop raises the shutdown signal: the event loops and the background
  // tasks end, and Start returns. Safe from any thread, any number of times,
  // also while Start is still running its steps.
  void Stop();

 private:
  // Connection front end callbacks: the token gate and quick-reply checks
  // run on event loops and take no subsystem lock.
  std::optional<std::string> GateCommand(const net::Conn& conn, std::string_view line) override;
  bool CommandAnswersAtOnce(std::string_view line) override;
  bool HTTPAnswersAtOnce(const http::HttpRequest& request) override;
  void HandleCommand(net::Conn& conn, std::string line) override;
  void HandleHTTP(net::Conn& conn, http::HttpRequest request) override;
  void AcceptError(const Status& error) override;
  void UnfinishedRequestsClosed(uint64_t count, std::chrono::milliseconds limit) override;

  // How the snapshots and the recording engine reach the settings, the
  // ffmpeg choice and each other.
  snapshot::SnapshotsOptions SnapshotsOptions();
  recording::RecorderOptions RecorderOptions();
  activity::ActivityTrackerOptions ActivityOptions();
  auth::AuthOptions AuthOptions();
  library::CatalogueOptions CatalogueOptions();
  schedule::SidecarOptions ScheduledSidecarOptions();
  schedule::StoreOptions ScheduleOptions();
  schedule::SchedulerOptions SchedulerOptions();
  api::ApiSources ApiSources();

  // The status document for a request's Host header value: the engine, the
  // stream tracker and the addresses are each read under their own lock;
  // titles and the recording count are read after.
  nlohmann::json apiStatusWithHost(std::string_view host_header);

  // LockDirectory takes the lock file of a directory for the rest of the
  // process's life; `what` names the directory in the error.
  Status LockDirectory(std::string_view what, const std::string& dir);

  // Constant after construction, except cfg_.FFmpegPath, which the
  // recording ffmpeg choice rewrites once during start, before the listener
  // opens.
  Config cfg_;
  // Set once during start, before the listener opens.
  std::chrono::steady_clock::time_point startTime_{};
  std::string localIP_;
  // The listening port, set once the listener is bound.
  std::atomic<int32_t> port_{0};
  const std::vector<std::string> launch_warnings_;
  // The locks of the data and recordings directories (one when both are
  // the same directory), taken during start and held until the process
  // ends. Touched by Start only.
  std::vector<FileLock> dir_locks_;

  // The shutdown signal: every background task watches its token.
  std::stop_source shutdown_;
  // The one timer thread of the process, shared by every subsystem that
  // needs one-shot or periodic timers.
  TimerService timers_;

  // Subsystems, in the order they are built (each may use those above it).
  FFmpegSelector ffmpeg_{&cfg_.FFmpegPath};
  access::AccessControl access_;
  // The user account and the session tokens of the management page.
  auth::authState auth_;
  settings::SettingsStore settings_;
  addr::PublicIPTracker public_ip_;
  analytics::Analytics analytics_;
  // Which devices stream which recordings; its timers run on timers_.
  activity::ActivityTracker activity_;
  // Snapshots before the recorder, which calls it (and is destroyed first).
  snapshot::Snapshots snapshots_;
  recording::Recorder recorder_;
  library::Catalogue catalogue_;
  // The schedule, its sidecars and the loop that starts due entries
  // through the recorder (the loop is destroyed before both).
  schedule::ScheduledSidecars scheduled_sidecars_;
  schedule::ScheduleStore schedule_;
  schedule::Scheduler scheduler_;
  command::CommandExecutor commands_{recorder_, catalogue_, Clock::Real(), &schedule_};
  api::HttpApi api_;
  net::AdmissionTable admission_;
  net::FrontEnd front_end_;

  std::jthread public_ip_task_;
  bool recordings_settled_ = true;
};

}  // namespace lumra::server
