// What the download benchmark serves and who serves it: a temporary folder
// with one large file of pseudo-random bytes, the server under test and
// nginx, both on 127.0.0.1 and both on that folder.
//
// Every object here owns what it made: the folder is removed, and each
// process is asked to stop (SIGTERM, then SIGKILL after a grace period) and
// reaped, when its object goes away, on every path.
//
// Used from the benchmark's main thread; each process's output is drained
// by a thread of its own object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/status.h"
#include "process/child.h"

namespace lumra::dlbench {

// A temporary folder (mode 0755, so that nginx workers that drop to an
// unprivileged user can read below it), removed with its content at the end.
class TempDir {
 public:
  TempDir() = default;
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Create makes the folder under parent.
  Status Create(const std::string& parent);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// WriteRandomFile writes size bytes of pseudo-random data, none of them
// zero, to a new file at path (mode 0644): every block is really written,
// so the file is not sparse.
Status WriteRandomFile(const std::string& path, int64_t size);

// OutputDrain reads a child's output on its own thread until the end of the
// stream or the object goes away, and keeps its last 64 KiB.
class OutputDrain {
 public:
  explicit OutputDrain(UniqueFd fd);
  ~OutputDrain();
  OutputDrain(const OutputDrain&) = delete;
  OutputDrain& operator=(const OutputDrain&) = delete;

  std::string Text() EXCLUDES(mu_);

 private:
  void Loop(std::stop_token stop);

  const UniqueFd fd_;
  Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
  std::jthread thread_;  // last: starts after the members it uses
};

// A process under measurement.
class ServedProcess {
 public:
  ServedProcess(std::string label, std::unique_ptr<process::Child> child);
  // Asks the process to stop and waits up to 20 s before killing it.
  ~ServedProcess();
  ServedProcess(const ServedProcess&) = delete;
  ServedProcess& operator=(const ServedProcess&) = delete;

  const std::string& label() const { return label_; }
  pid_t pid() const { return child_->pid(); }
  uint16_t port() const { return port_; }
  void set_port(uint16_t port) { port_ = port; }
  // False once the process has ended.
  bool Running();
  std::string Output() { return output_.Text(); }

 private:
  const std::string label_;
  std::unique_ptr<process::Child> child_;
  OutputDrain output_;
  uint16_t port_ = 0;
};

// StartServer runs the server binary on 127.0.0.1 with a port of the
// system's choice and waits (at most `wait`) for its listening line, from
// which it takes the port.
Result<std::unique_ptr<ServedProcess>> StartServer(const std::string& binary,
                                                   const std::string& data_dir,
                                                   const std::string& recordings_dir,
                                                   std::chrono::seconds wait);

// StartNginx writes a configuration into prefix that serves recordings_dir
// at /recordings/ with sendfile, on a free port of 127.0.0.1, runs nginx in
// the foreground on it and waits up to 10 s until the port accepts.
Result<std::unique_ptr<ServedProcess>> StartNginx(const std::string& nginx,
                                                  const std::string& prefix,
                                                  const std::string& recordings_dir);

}  // namespace lumra::dlbench
