#include "server/server.h"

#include <fmt/format.h>

#include "addr/addr.h"
#include "base/files.h"
#include "log/log.h"
#include "server/texts.h"

namespace lumra::server {

Server::Server(Config cfg) : cfg_(std::move(cfg)), front_end_(*this, admission_) {}

Server::~Server() {
  Stop();
  // jthread members request a stop and join on destruction.
}

void Server::Stop() {
  {
    std::lock_guard lock(shutdown_mu_);
    shutdown_.store(true);
  }
  // Tasks watch the signal itself: Stop may run on any thread at any time,
  // also while Start is still creating them, so it touches no task object.
  shutdown_cv_.notify_all();
  front_end_.Stop();
}

bool Server::WaitForShutdown(std::stop_token stop, std::chrono::seconds d) {
  std::unique_lock lock(shutdown_mu_);
  return shutdown_cv_.wait_for(lock, stop, d, [&] { return shutdown_.load(); }) ||
         stop.stop_requested();
}

Status Server::Start() {
  // 1. Data directory.
  if (Status st = MakeDirs(cfg_.DataDir); !st.ok()) return Status::Wrap("create data dir", st);
  // 2. Log file.
  Result<std::string> log_path = InitLogging(cfg_.DataDir);
  if (!log_path) return Status::Wrap("init logging", log_path.error());
  logFilePath_ = *log_path;
  // 3. Analytics: none yet.
  // 4. Runtime settings.
  loadRuntimeConfig();
  // 5. The recording ffmpeg choice.
  ffmpeg_.ensureFFmpegCapabilities();
  // 6. Recordings directory.
  if (Status st = settings::ensureWritableDirectory(recordingsDir()); !st.ok()) {
    return Status::Wrap("recordings dir is not writable", st);
  }
  // 7. Schedule, account, access token.
  loadAccessToken();
  // 8, 9. Start time and local address.
  startTime_ = std::chrono::system_clock::now();
  localIP_ = addr::resolveLocalIPv4();
  // 10. Public address refresh.
  public_ip_task_ = std::jthread([this](std::stop_token stop) { refreshPublicIP(stop); });
  // 11. Listener.
  const std::string address = fmt::format("{}:{}", cfg_.BindAddr, cfg_.Port);
  if (Status st = front_end_.Listen(address); !st.ok()) {
    Stop();
    return Status::Wrap("listen", st);
  }
  // 12.
  // With port 0 the line names the port the system picked.
  Log(fmt::runtime(kLogListening), front_end_.bound_address());
  // 13, 14. Analytics start event and scheduler loop: not yet.
  // 15. Accept loop until Stop.
  front_end_.Run();
  Stop();
  return Status::Ok();
}

void Server::AcceptError(const Status& error) { Log(fmt::runtime(kLogAcceptError), error.message()); }

// ---- Public address -------------------------------------------------------

void Server::setPublicIP(std::string_view ip) {
  MutexLock lock(mu_);
  publicIP_ = std::string(ip);
}

std::string Server::publicIP() {
  MutexLock lock(mu_);
  return publicIP_;
}

void Server::refreshPublicIP(std::stop_token stop) {
  setPublicIP(addr::kPublicIPFetching);
  while (true) {
    std::string ip = addr::fetchPublicIP(cfg_.PublicIPURL, addr::kPublicIPFetchTimeout);
    setPublicIP(ip.empty() ? addr::kPublicIPUnavailable : std::string_view(ip));
    if (WaitForShutdown(stop, addr::kPublicIPRefreshPeriod)) return;
  }
}

}  // namespace lumra::server
