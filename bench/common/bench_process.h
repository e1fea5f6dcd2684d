// Set-up shared by the benchmarks that start the real server: what the
// server would read from the environment is cleared (nothing may leave the
// machine; its settings come from flags), and the stop signals are taken by
// one thread so that a terminal's ^C lets the benchmark stop its children
// on its way out.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>

namespace lumra::benchutil {

// IsolateServerEnvironment unsets the variables through which the server
// takes settings or reaches a proxy, and points its public-address fetch
// and its analytics collector at a closed loopback port.
void IsolateServerEnvironment();

// StopSignalWatcher ignores SIGPIPE, blocks SIGINT, SIGTERM and SIGHUP in
// the calling thread (and so in every thread it starts later) and waits for
// them on a thread of its own, which sets `interrupted`. Construct it in
// main before any other thread starts.
class StopSignalWatcher {
 public:
  explicit StopSignalWatcher(std::atomic<bool>& interrupted);
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  sigset_t signals_{};
  std::jthread thread_;
};

// ReapLeftChildren kills and reaps every child this process still has:
// what a killed server left behind (its ffmpeg children become ours when
// the benchmark has made itself a subreaper with PR_SET_CHILD_SUBREAPER).
void ReapLeftChildren();

// RunServerBenchmark is the frame of a benchmark's main around run: the
// server's environment isolated, the stop signals watched (they set
// interrupted), this process a subreaper, each of executables checked
// (status 2 when one cannot be run), and every child left reaped after
// run; an interrupted run ends with status 130.
int RunServerBenchmark(std::atomic<bool>& interrupted,
                       std::initializer_list<std::string> executables,
                       const std::function<int()>& run);

}  // namespace lumra::benchutil
