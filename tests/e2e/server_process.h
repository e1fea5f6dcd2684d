// ServerProcess starts the real server binary with -port 0 on loopback, with
// its own temporary data and recordings directories, waits for its
// listening line and takes the port the system picked from it, and stops it
// with SIGTERM. Its output is kept: a test that fails prints it, and
// sanitizer reports in it fail the test.
//
// Unless a test asks for Debian's real ffmpeg, the server is given a small
// stand-in (a shell script in the temporary directory) that answers the
// capability probes at once like a complete build, so that a start costs no
// real ffmpeg runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumra::e2e {

// TempDir is a fresh directory removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Eventually checks cond every 10 ms until it holds; false when it still
// does not after the deadline.
bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds deadline = std::chrono::seconds(10));

// ChildrenWithArgument counts the direct children of parent whose command
// line holds text (the arguments are separated by NUL bytes).
int ChildrenWithArgument(pid_t parent, std::string_view text);

struct ServerOptions {
  std::vector<std::string> args;           // extra flags, after the defaults
  std::map<std::string, std::string> env;  // extra environment variables
  bool default_dirs = true;                // pass -data and -recordings
  bool default_bind = true;                // pass -bind <bind> -port 0
  std::string bind = "127.0.0.1";          // bind address, also in the awaited listening line
  std::vector<std::string> launcher;       // words run before the binary (ip netns exec <ns>)
  bool wait_listening = true;
  // Leave the ffmpeg choice to the server (Debian's ffmpeg on the search
  // path) instead of passing -ffmpeg with the stand-in.
  bool real_ffmpeg = false;
  // With default_dirs, these directories instead of fresh ones in the
  // server's temporary directory: a restart on what an earlier server (kept
  // alive by the test, so that its directories stay) left behind.
  std::string data_dir;
  std::string recordings_dir;
};

class ServerProcess {
 public:
  explicit ServerProcess(ServerOptions options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The port of the listening line; 0 when the line was not awaited or did
  // not come.
  int port() const { return port_; }
  // The stand-in passed with -ffmpeg; empty with real_ffmpeg.
  const std::string& fake_ffmpeg() const { return fake_ffmpeg_; }
  const std::string& data_dir() const { return data_dir_; }
  const std::string& recordings_dir() const { return recordings_dir_; }
  const TempDir& dir() const { return dir_; }

  // Output so far (standard output and standard error together).
  std::string output();
  // Waits until the output holds `text`; false after the deadline.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // Waits for the whole line "LUMRA NAS server listening on <bind>:<port>"
  // and returns the port; 0 after the deadline.
  int WaitForListening(const std::string& bind,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // Stop sends SIGTERM and returns the exit status (or 128+signal).
  int Stop();
  // Wait waits for the process to end by itself; -1 after the deadline.
  int Wait(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  pid_t pid() const { return pid_; }

 private:
  void Reader(int fd);
  int Reap(std::chrono::milliseconds deadline);
  // WaitFor polls the output every 10 ms until found(output) is true; false
  // after the deadline or when the server ended without it.
  bool WaitFor(const std::function<bool(const std::string&)>& found,
               std::chrono::milliseconds deadline);

  TempDir dir_;
  std::string data_dir_, recordings_dir_, fake_ffmpeg_;
  int port_ = 0;
  pid_t pid_ = -1;
  int exit_status_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string output_;  // guarded by mu_
};

}  // namespace lumra::e2e
