/*
 * Wraps a benchmark's run in the process set-up it needs and the clean-up after it. The
 * environment and the signal mask come before run because the threads and children started there
 * inherit them. A stop signal does not end run by itself: it only sets interrupted, which run has
 * to look at.
 */
#include "bench/common/bench_process.h"

#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "bench/common/proc_stats.h"

namespace lumra::benchutil {

void IsolateServerEnvironment() {
  ::setenv("PUBLIC_IP_URL", "http://127.0.0.1:1/", 1);
  ::setenv("GA4_ENDPOINT", "http://127.0.0.1:1", 1);
  for (const char* name :
       {"BIND_ADDR", "PORT", "RECORDINGS_DIR", "DATA_DIR", "TOKEN", "FFMPEG_PATH", "PUBLIC_HOST",
        "GA4_MEASUREMENT_ID", "GA4_API_SECRET", "INSTALLATION_ID_PATH", "http_proxy", "https_proxy",
        "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
}

StopSignalWatcher::StopSignalWatcher(std::atomic<bool>& interrupted) {
  ::signal(SIGPIPE, SIG_IGN);
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  sigaddset(&signals_, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  thread_ = std::jthread([this, &interrupted](std::stop_token stop) {
    // sigtimedwait gives up after 200 ms, so the stop request from the jthread's destructor is
    // noticed within about that time and the join does not hang.
    const timespec tick{0, 200'000'000};
    while (!stop.stop_requested()) {
      if (sigtimedwait(&signals_, nullptr, &tick) > 0) interrupted.store(true);
    }
  });
}

void ReapLeftChildren() {
  for (pid_t pid : ChildPids(::getpid())) ::kill(pid, SIGKILL);
  for (int i = 0; i < 1000 && ::waitpid(-1, nullptr, WNOHANG) > 0; ++i) {
  }
}

int RunServerBenchmark(std::atomic<bool>& interrupted,
                       std::initializer_list<std::string> executables,
                       const std::function<int()>& run) {
  IsolateServerEnvironment();
  // Lives until this function returns, so a ^C while children are being reaped also just sets the
  // flag.
  StopSignalWatcher watcher(interrupted);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  for (const std::string& bin : executables) {
    if (::access(bin.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "no executable at %s: build it first\n", bin.c_str());
      return 2;
    }
  }
  int status = run();
  ReapLeftChildren();
  if (interrupted.load()) {
    std::fprintf(stderr, "interrupted: the figures above are incomplete\n");
    // 130 is the shell's convention for an end by SIGINT (128 + 2); it replaces whatever run
    // returned.
    status = 130;
  }
  return status;
}

}  // namespace lumra::benchutil
