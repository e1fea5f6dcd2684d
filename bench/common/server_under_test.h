// The real server as a benchmark runs it: a child process on 127.0.0.1 with
// port 0, its output collected by a thread, its port read from the
// listening line; stopped (SIGTERM, then SIGKILL) and reaped on every path.
// Also a temporary directory for the benchmark's files.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "process/child.h"

namespace lumra::benchutil {

// BenchTempDir is a fresh directory under /tmp ("<prefix>XXXXXX"), removed
// with its content at the end; path() is empty when it could not be made.
class BenchTempDir {
 public:
  explicit BenchTempDir(std::string_view prefix);
  ~BenchTempDir();
  BenchTempDir(const BenchTempDir&) = delete;
  BenchTempDir& operator=(const BenchTempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// StartChild starts name with args (no shell); nullptr (with a line on
// standard error) when it cannot be started.
std::unique_ptr<process::Child> StartChild(const std::string& name,
                                           const std::vector<std::string>& args,
                                           process::Output output = process::Output::kDiscard);
// StopChild asks a child to end, waits up to limit, then kills and reaps it.
void StopChild(std::unique_ptr<process::Child>& child, std::chrono::milliseconds limit);

class ServerUnderTest {
 public:
  // Starts binary with -bind 127.0.0.1 -port 0 on the two directories,
  // and extra_args after them.
  ServerUnderTest(const std::string& binary, const std::string& data_dir,
                  const std::string& recordings_dir,
                  const std::vector<std::string>& extra_args = {});
  // Stops the server (within 30 s, then by force) and its output reader.
  ~ServerUnderTest();
  ServerUnderTest(const ServerUnderTest&) = delete;
  ServerUnderTest& operator=(const ServerUnderTest&) = delete;

  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // WaitListening returns the port of the listening line; 0 when none came
  // within limit, the server ended or `interrupted` was set.
  int WaitListening(std::chrono::milliseconds limit, const std::atomic<bool>& interrupted);
  // The first 8 MiB of the output, and the count of all its bytes.
  std::string output() const EXCLUDES(mu_);
  long long output_bytes() const EXCLUDES(mu_);

 private:
  void Read(int fd) EXCLUDES(mu_);

  std::unique_ptr<process::Child> child_;
  mutable Mutex mu_;
  std::string output_ GUARDED_BY(mu_);
  long long output_bytes_ GUARDED_BY(mu_) = 0;
  std::jthread reader_;
};

}  // namespace lumra::benchutil
