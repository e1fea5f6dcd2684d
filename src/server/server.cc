#include "server/server.h"

#include <fmt/format.h>

#include "addr/addr.h"
#include "api/status.h"
#include "base/files.h"
#include "base/heap.h"
#include "base/path.h"
#include "base/strings.h"
#include "http/texts.h"
#include "library/catalogue.h"
#include "log/log.h"
#include "recording/capture.h"
#include "server/texts.h"

namespace lumra::server {

Server::Server(Config cfg, std::vector<std::string> launch_warnings)
    : cfg_(std::move(cfg)),
      launch_warnings_(std::move(launch_warnings)),
      access_(cfg_.DataDir, cfg_.Token, cfg_.PublicHost),
      auth_(AuthOptions()),
      settings_(cfg_.DataDir, cfg_.RecordingsDir,
                [this](const settings::runtimeConfig& rc) {
                  access_.SetRequireLocalToken(rc.RequireLocalToken);
                  access_.SetPublicHost(rc.PublicHost);
                }),
      public_ip_(cfg_.PublicIPURL),
      activity_(ActivityOptions()),
      snapshots_(SnapshotsOptions()),
      recorder_(RecorderOptions()),
      catalogue_(CatalogueOptions()),
      scheduled_sidecars_(ScheduledSidecarOptions()),
      schedule_(ScheduleOptions()),
      scheduler_(SchedulerOptions()),
      api_(cfg_, access_, settings_, analytics_, activity_, catalogue_, auth_, ApiSources()),
      front_end_(*this, admission_) {}

snapshot::SnapshotsOptions Server::SnapshotsOptions() {
  snapshot::SnapshotsOptions o;
  o.capture.snapshot_choice = [this] { return ffmpeg_.snapshotFFmpegCapabilitySnapshot(); };
  o.capture.configured_ffmpeg_path = [this] { return cfg_.FFmpegPath; };
  o.recordings_dir = [this] { return settings_.recordingsDir(); };
  o.is_video_file = [](std::string_view name) { return library::isVideoFile(name); };
  o.timers = &timers_;
  o.stop = shutdown_.get_token();
  return o;
}

auth::AuthOptions Server::AuthOptions() {
  auth::AuthOptions o;
  o.data_dir = cfg_.DataDir;
  return o;
}

activity::ActivityTrackerOptions Server::ActivityOptions() {
  activity::ActivityTrackerOptions o;
  o.timers = &timers_;
  o.recordings_dir = [this] { return settings_.recordingsDir(); };
  return o;
}

recording::RecorderOptions Server::RecorderOptions() {
  recording::RecorderOptions o;
  o.recordings_dir = [this] { return settings_.recordingsDir(); };
  o.ffmpeg_path = [this] { return cfg_.FFmpegPath; };
  o.capture = [this](recording::recordingSession& session, const std::string& segment_path) {
    recording::CaptureOptions options;
    options.ffmpeg_path = [this] { return cfg_.FFmpegPath; };
    options.capabilities = [this] { return ffmpeg_.ffmpegCapabilitySnapshot(); };
    return recording::CaptureSegment(session, segment_path, options);
  };
  o.snapshots = &snapshots_;
  o.shutdown = shutdown_.get_token();
  o.on_started = [this](std::string_view format, int64_t duration_seconds,
                        std::string_view user_agent) {
    analytics_.RecordStarted(format, duration_seconds, user_agent);
  };
  o.on_stopped = [this] { analytics_.RecordStopped(); };
  return o;
}

library::CatalogueOptions Server::CatalogueOptions() {
  library::CatalogueOptions o;
  o.recordings_dir = [this] { return settings_.recordingsDir(); };
  // The port the listener is bound to (the configured one, or the one the
  // system picked for port 0).
  o.port = [this] { return port_.load(std::memory_order_acquire); };
  o.access_token = [this] { return access_.accessTokenValue(); };
  // localIP_ is written once during start, before the listener opens.
  o.local_ip = [this] { return localIP_; };
  o.public_ip = [this] { return public_ip_.publicIP(); };
  o.public_settings = [this] {
    const settings::runtimeConfig rc = settings_.Snapshot();
    // The launch configuration's public host serves until the settings
    // name one.
    return library::PublicAddressSettings{rc.PublicHost.empty() ? cfg_.PublicHost : rc.PublicHost,
                                          rc.PublicPort};
  };
  o.snapshot_filename = [this](const std::string& path,
                               const std::optional<library::recordingMetadata>& m) {
    return snapshots_.snapshotFilename(path, m);
  };
  o.schedule_snapshot = [this](const std::string& path) {
    snapshots_.scheduleRecordingSnapshotAsync(path);
  };
  o.active_output_path = [this] {
    std::optional<recording::ActiveRecording> active = recorder_.Active();
    return active ? active->outputPath : std::string();
  };
  return o;
}

schedule::SidecarOptions Server::ScheduledSidecarOptions() {
  schedule::SidecarOptions o;
  o.recordings_dir = [this] { return settings_.recordingsDir(); };
  o.client_url = [this](const library::ClientConn& conn, std::string_view host,
                        std::string_view file) {
    return catalogue_.recordingEntryForConn(conn, host, file);
  };
  o.stop = shutdown_.get_token();
  return o;
}

schedule::StoreOptions Server::ScheduleOptions() {
  schedule::StoreOptions o;
  o.data_dir = cfg_.DataDir;
  o.sidecars = &scheduled_sidecars_;
  o.on_scheduled = [this](std::string_view format, int64_t duration_seconds, int64_t start,
                          std::string_view user_agent) {
    analytics_.RecordScheduled(format, duration_seconds, start, user_agent);
  };
  return o;
}

schedule::SchedulerOptions Server::SchedulerOptions() {
  schedule::SchedulerOptions o;
  o.store = &schedule_;
  o.starter = &recorder_;
  o.timers = &timers_;
  o.shutdown = shutdown_.get_token();
  return o;
}

api::ApiSources Server::ApiSources() {
  api::ApiSources o;
  o.status = [this](std::string_view host) { return apiStatusWithHost(host); };
  o.command = [this](const library::ClientConn& conn, std::string_view line,
                     std::string_view user_agent) {
    return commands_.Execute(conn, line, user_agent);
  };
  o.scheduled = [this](const library::ClientConn& conn, std::string_view host) {
    return schedule_.listScheduledProgramsForAPI(conn, host);
  };
  o.stop_recording = [this] { recorder_.StopRecording(); };
  return o;
}

nlohmann::json Server::apiStatusWithHost(std::string_view host_header) {
  api::StatusInputs in;
  in.buildVersion = cfg_.BuildVersion;
  // The port the listener is bound to: with port 0 the configured value
  // would say nothing.
  in.port = port_.load(std::memory_order_acquire);
  in.localIP = localIP_;
  in.publicIP = public_ip_.publicIP();
  in.recordingsDir = settings_.recordingsDir();
  const recording::RecorderState engine = recorder_.State();
  in.isRecording = engine.isRecording;
  in.isRetrying = engine.isRetrying;
  if (engine.session) {
    const recording::ActiveRecording& a = *engine.session;
    in.session = api::StatusSession{a.name, a.startTime, a.endTime, a.metadata.ProgramTitle,
                                    a.metadata.ChannelTitle};
  }
  in.streamClients = activity_.streamClients();
  in.scheduled = schedule_.Count();
  if (startTime_ != std::chrono::steady_clock::time_point{}) {
    in.uptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - startTime_)
                           .count();
  }
  in.recordings = catalogue_.listRecordingFiles().size();
  return api::StatusDocument(in, host_header);
}

Server::~Server() {
  Stop();
  // The snapshot work calls the recorder back (its segment gate): it ends
  // before the recorder is destroyed. The jthread member asks its task to
  // stop and joins it.
  snapshots_.Stop();
}

void Server::Stop() {
  // Tasks watch the signal itself: Stop may run on any thread at any time,
  // also while Start is still creating them, so it touches no task object.
  shutdown_.request_stop();
  front_end_.Stop();
}

Status Server::LockDirectory(std::string_view what, const std::string& dir) {
  const std::string path = JoinPath(dir, kLockFileName);
  for (const FileLock& held : dir_locks_) {
    if (held.Holds(path)) return Status::Ok();  // both directories are one
  }
  Result<FileLock> lock = LockFile(path);
  if (!lock) {
    if (lock.error().code() == StatusCode::kUnavailable) {
      return Status::Error(
          fmt::format("{} {} is in use by another server ({})", what, dir, lock.error().message()));
    }
    return Status::Wrap(fmt::format("lock {}", what), lock.error());
  }
  dir_locks_.push_back(std::move(*lock));
  return Status::Ok();
}

Status Server::Start() {
  const auto log_launch_warnings = [this] {
    for (const std::string& line : launch_warnings_) LogLine(line);
  };
  if (Status st = MakeDirs(cfg_.DataDir); !st.ok()) {
    log_launch_warnings();
    return Status::Wrap("create data dir", st);
  }
  // Before anything in the directory is read or written, the log file
  // included: a second server on the same data stops here.
  if (Status st = LockDirectory("data dir", cfg_.DataDir); !st.ok()) {
    log_launch_warnings();
    return st;
  }
  Result<std::string> log_path = InitLogging(cfg_.DataDir);
  log_launch_warnings();
  if (!log_path) return Status::Wrap("init logging", log_path.error());
  api_.SetLogFilePath(*log_path);
  // Before any task that reports an event exists.
  analytics_.Start(cfg_);
  settings_.loadRuntimeConfig();
  ffmpeg_.ensureFFmpegCapabilities();
  const std::string recordings_dir = settings_.recordingsDir();
  if (Status st = settings::ensureWritableDirectory(recordings_dir); !st.ok()) {
    return Status::Wrap("recordings dir is not writable", st);
  }
  // Before recovery looks at the segments directories: a second server on
  // the same recordings would take over the first one's live recording.
  if (Status st = LockDirectory("recordings dir", recordings_dir); !st.ok()) return st;
  // The schedule, before the loop and the listener.
  schedule_.loadScheduledPrograms();
  auth_.loadAuthConfig();
  access_.loadAccessToken();
  // Recordings interrupted by a crash or a kill: resumed or merged before
  // clients can start new ones.
  recorder_.Recover();
  // Start time on the steady clock: a clock set after start must not change
  // the uptime.
  startTime_ = std::chrono::steady_clock::now();
  localIP_ = addr::resolveLocalIPv4();
  public_ip_task_ =
      std::jthread([this, stop = shutdown_.get_token()] { public_ip_.refreshPublicIP(stop); });
  const std::string address = fmt::format("{}:{}", cfg_.BindAddr, cfg_.Port);
  if (Status st = front_end_.Listen(address); !st.ok()) {
    Stop();
    return Status::Wrap("listen", st);
  }
  // With port 0 the line names the port the system picked.
  Log(kLogListening, front_end_.bound_address());
  {
    const std::string& bound = front_end_.bound_address();
    long long port = 0;
    if (ParseInt64(std::string_view(bound).substr(bound.rfind(':') + 1), &port)) {
      port_.store(static_cast<int32_t>(port), std::memory_order_release);
    }
  }
  // The port the listener is bound to, as the status document gives it.
  analytics_.ServerStarted(port_.load(std::memory_order_acquire));
  // Due entries start from now on.
  scheduler_.Start();
  // Event loops until Stop; then no handler runs any more, and the timers
  // end.
  front_end_.Run();
  Stop();
  // Events still waiting are dropped, and a request in flight is cancelled:
  // a collector that does not answer never holds up the shutdown.
  analytics_.Stop();
  // No scheduled start after the shutdown began; a recording that runs is
  // finalized below.
  scheduler_.Stop();
  // Recordings are stopped and merged before the process ends (a service
  // manager's stop timeout is longer than this limit).
  recordings_settled_ = recorder_.Shutdown(recording::kShutdownFinalizeLimit);
  timers_.Stop();
  return Status::Ok();
}

void Server::AcceptError(const Status& error) { Log(kLogAcceptError, error.message()); }

void Server::UnfinishedRequestsClosed(uint64_t count, std::chrono::milliseconds limit) {
  Log("closed {} connections that sent no complete request within {:g} s", count,
      std::chrono::duration<double>(limit).count());
}

std::optional<std::string> Server::GateCommand(const net::Conn& conn, std::string_view line) {
  return access_.GateCommand(conn.is_private(), line);
}

bool Server::CommandAnswersAtOnce(std::string_view line) { return commands_.AnswersAtOnce(line); }

bool Server::HTTPAnswersAtOnce(const http::HttpRequest& request) {
  return api_.HTTPAnswersAtOnce(request);
}

void Server::HandleCommand(net::Conn& conn, std::string line) {
  size_t reply_bytes = 0;
  {
    const std::string reply = commands_.Execute(library::ClientConn{conn.is_private()}, line);
    conn.Write(reply);
    reply_bytes = reply.size();
  }
  TrimHeapAfterReply(reply_bytes);
}

void Server::HandleHTTP(net::Conn& conn, http::HttpRequest request) {
  api_.handleHTTP(conn, request);
}

}  // namespace lumra::server
