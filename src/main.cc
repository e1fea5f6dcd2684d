// The entry point: launch configuration from the environment and flags, the
// server, its start sequence, and the exit status.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "log/log.h"
#include "process/child.h"
#include "server/server.h"
#include "server/texts.h"
#include "settings/launch_config.h"

namespace {

// SIGINT and SIGTERM are taken by one thread with sigwait, which asks the
// server to stop; no work happens in a signal handler.
class SignalWatcher {
 public:
  explicit SignalWatcher(lumra::server::Server& server) : server_(server) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~SignalWatcher() {
    done_.store(true);
    // Wake the wait at once instead of at its next tick; the signal is
    // taken by the wait itself, and a repeated Stop does nothing.
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

 private:
  void Loop() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    const timespec tick{0, 200'000'000};
    while (!done_.load()) {
      if (sigtimedwait(&set, nullptr, &tick) > 0) server_.Stop();
    }
  }
  lumra::server::Server& server_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  // Few malloc arenas: this runs on small boxes where memory counts more
  // than allocator contention between a handful of threads.
  mallopt(M_ARENA_MAX, 2);
  // Writes to closed sockets and pipes are errors, not process deaths.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // inherited by every thread

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> warnings;
  auto built = lumra::settings::BuildLaunchConfig(lumra::settings::ProcessEnv(), args, &warnings);
  if (auto* exit = std::get_if<lumra::settings::LaunchExit>(&built)) {
    std::fputs(exit->text.c_str(), stderr);
    return exit->status;
  }
  lumra::Status status;
  {
    lumra::server::Server server(std::get<lumra::settings::Config>(std::move(built)),
                                 std::move(warnings));
    SignalWatcher watcher(server);
    status = server.Start();
    if (status.ok() && !server.RecordingsSettled()) {
      // A merge outlived the shutdown's limit: leave it unfinished (its
      // segments and record are recovered at the next start) instead of
      // waiting for it in the server's destructor. No child (a merge's
      // ffmpeg) may write on after the process has gone.
      lumra::process::KillAllChildren();
      lumra::FlushLogs();
      std::_Exit(0);
    }
  }
  // Every thread of the server has ended. Lines are written by the logger's
  // own thread; those still queued go out before the process ends (or the
  // wait gives up when nobody reads standard output).
  if (!status.ok()) {
    lumra::Log(lumra::server::kLogServerError, status.message());
    lumra::FlushLogs();
    return 1;
  }
  lumra::FlushLogs();
  return 0;
}
