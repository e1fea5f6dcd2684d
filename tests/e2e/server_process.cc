/*
 * Runs the server binary as a child process and keeps its output, port and exit status for a test.
 * The constructor builds the arguments and the environment, spawns the child with its output on a
 * pipe and starts a thread that drains the pipe into output_ under mu_. The waiting methods poll
 * that text and the child. Whichever of them reaps the child records exit_status_, which stops
 * further waitpid calls, and joins the reader so that the output is complete. Stop goes from
 * SIGTERM to SIGKILL, and the destructor stops a child that still runs.
 */
#include "e2e/server_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "e2e/paths.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace lumra::e2e {

TempDir::TempDir() {
  // mkdtemp replaces the six X in place, so it needs a writable buffer; afterwards tmpl holds the
  // real name.
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/lumra-e2e-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The overload with an error code does not throw, which a destructor must not do.
  std::error_code ec;
  // Undo anything a test made read-only so removal works.
  std::filesystem::remove_all(path_, ec);
}

// The condition is tried before the clock is read, so it gets one look even with a zero or
// negative deadline, and another after the last sleep.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

namespace {

// ChildState reads a process's state letter and parent; false when it is
// gone.
bool ChildState(const std::string& pid, char* state, long* ppid) {
  const Result<std::string> stat = ReadFile("/proc/" + pid + "/stat");
  if (!stat) return false;
  // pid (comm) state ppid ...: comm may hold spaces, so read after ")".
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return false;
  // For "42 (a b) S 7" this reads S and 7. Searching from the right also copes with a ")" inside
  // the name.
  return std::sscanf(stat->c_str() + close + 1, " %c %ld", state, ppid) == 2;
}

}  // namespace

// Counts direct children only. The arguments in cmdline are separated by NUL bytes, so a text that
// spans two arguments with a space between them is not found.
int ChildrenWithArgument(pid_t parent, std::string_view text) {
  std::vector<std::string> seen;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    // A process may end while it is looked at: every read may fail.
    char state = 0;
    long ppid = 0;
    // A zombie has ended and only waits to be reaped, so it does not count as running.
    if (!ChildState(pid, &state, &ppid) || ppid != parent || state == 'Z') continue;
    const Result<std::string> args = ReadFile(e.path().string() + "/cmdline");
    if (args && args->find(text) != std::string::npos) seen.push_back(pid);
  }
  // Only those still running once the scan is over count: they all ran at
  // that moment. A child that ended during the scan and one that began
  // after it had passed the first are never counted together.
  int n = 0;
  for (const std::string& pid : seen) {
    char state = 0;
    long ppid = 0;
    if (ChildState(pid, &state, &ppid) && ppid == parent && state != 'Z') ++n;
  }
  return n;
}

namespace {

// The ffmpeg stand-in: "-hide_banner" with a listing option prints a
// listing that names http, https, h264, mjpeg, image2 and image2pipe; an
// option test ("-hide_banner -loglevel error <option> <value> -version")
// prints a version line; anything else fails silently.
constexpr char kFakeFFmpegScript[] = R"(#!/bin/sh
# ffmpeg stand-in for end-to-end tests: answers the capability probes at once
# like a complete build; any other run fails.
case "$*" in
'-hide_banner -protocols')
  printf '%s\n' 'Supported file protocols:' 'Input:' '  file' '  http' '  https' ;;
'-hide_banner -decoders') printf '%s\n' 'Decoders:' ' VFS..D h264  H.264 / AVC' ;;
'-hide_banner -encoders') printf '%s\n' 'Encoders:' ' VFS... mjpeg  MJPEG (Motion JPEG)' ;;
'-hide_banner -muxers')
  printf '%s\n' 'File formats:' ' E image2  image2 sequence' ' E image2pipe  piped' ;;
'-hide_banner -loglevel error '*' -version') echo 'ffmpeg version 7.0 (test stand-in)' ;;
*) exit 1 ;;
esac
)";

// WriteExecutable writes text to a new file with mode 0755. The descriptor
// is close-on-exec and closed before the server starts, so the script is
// never busy for writing when it is run.
bool WriteExecutable(const std::string& path, std::string_view text) {
  // O_EXCL makes an existing file an error instead of writing over it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0) return false;
  // The umask may have reduced the mode given to open, for example 0755 to 0700 under 077, so it
  // is set again. A short write counts as failure and is not retried.
  bool ok = ::fchmod(fd, 0755) == 0 &&
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close stands first so that the descriptor is released even when the writing failed.
  return ::close(fd) == 0 && ok;
}

}  // namespace

ServerProcess::ServerProcess(ServerOptions options) {
  // Passing the directories of an earlier server lets a new one take over its data; otherwise both
  // lie in this object's own temporary directory.
  data_dir_ = options.data_dir.empty() ? dir_.Sub("data") : options.data_dir;
  recordings_dir_ =
      options.recordings_dir.empty() ? dir_.Sub("recordings") : options.recordings_dir;

  // A launcher comes before the binary and becomes the program that is spawned. posix_spawn does
  // not search PATH, so its first word must be a path.
  std::vector<std::string> argv = options.launcher;
  argv.push_back(ServerBinary());
  // Port 0 lets the kernel pick a free port, so servers can run side by side; the real number is
  // read from the output later.
  if (options.default_bind) {
    argv.insert(argv.end(), {"-bind", options.bind, "-port", "0"});
  }
  if (options.default_dirs) {
    argv.insert(argv.end(), {"-data", data_dir_, "-recordings", recordings_dir_});
  }
  if (!options.real_ffmpeg) {
    fake_ffmpeg_ = dir_.Sub("fake-ffmpeg");
    if (!WriteExecutable(fake_ffmpeg_, kFakeFFmpegScript)) {
      ADD_FAILURE() << "cannot write " << fake_ffmpeg_ << ": " << std::strerror(errno);
    }
    argv.insert(argv.end(), {"-ffmpeg", fake_ffmpeg_});
  }
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    // Only the first "=" separates, as a value may hold more of them.
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Nothing in a test may reach outside this machine.
  env["PUBLIC_IP_URL"] = "http://127.0.0.1:1/";
  env["GA4_ENDPOINT"] = "http://127.0.0.1:1";
  // Settings from the shell that runs the tests must not reach the server.
  for (const char* name : {"BIND_ADDR", "PORT", "RECORDINGS_DIR", "DATA_DIR", "TOKEN", "ENABLE_UI",
                           "FFMPEG_PATH", "PUBLIC_HOST", "GA4_MEASUREMENT_ID", "GA4_API_SECRET",
                           "INSTALLATION_ID_PATH", "BUILD_VERSION"}) {
    env.erase(name);
  }
  // Applied last, so a test can set even the variables replaced or erased above.
  for (const auto& [k, v] : options.env) env[k] = v;

  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // These arrays point into the strings of argv and env_strings, which must stay unchanged until
  // the spawn. Both end with a null pointer, as exec requires.
  std::vector<char*> cargv, cenv;
  for (auto& s : argv) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  for (auto& s : env_strings) cenv.push_back(s.data());
  cenv.push_back(nullptr);

  int pipefd[2];
  // Close-on-exec keeps the pipe's own descriptors out of child processes; the copies made by dup2
  // as 1 and 2 lose the flag and stay open in the server.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  int rc = posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  // The parent's write end is closed next: while it is open the reader would never see the end of
  // the output.
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  // posix_spawn returns the error number itself, so strerror gets rc and not errno.
  if (rc != 0) {
    ::close(pipefd[0]);
    ADD_FAILURE() << "cannot start " << cargv[0] << ": " << std::strerror(rc);
    // Stop, Reap and the destructor act only on a positive pid_. This matters because kill with -1
    // signals every process it is allowed to.
    pid_ = -1;
    return;
  }
  // The thread takes over the read end and closes it when it finishes.
  reader_ = std::thread([this, fd = pipefd[0]] { Reader(fd); });
  if (options.wait_listening) {
    port_ = WaitForListening(options.bind);
    if (port_ == 0) ADD_FAILURE() << "server did not start listening";
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && exit_status_ < 0) Stop();
  // Destroying a thread that is still joinable would terminate the test program. After the join no
  // more output can arrive.
  if (reader_.joinable()) reader_.join();
  const std::string out = output();
  // A sanitizer report fails the test whatever the exit status was.
  for (const char* bad :
       {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"}) {
    if (out.find(bad) != std::string::npos) ADD_FAILURE() << "sanitizer report in server output";
  }
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "---- server output ----\n%s\n---- end ----\n", out.c_str());
  }
}

void ServerProcess::Reader(int fd) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The lock is taken only for the append, never during the blocking read, so output() does not
    // have to wait for the server to print.
    std::lock_guard lock(mu_);
    output_.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

// Returns a copy, which the caller can search while the reader keeps appending.
std::string ServerProcess::output() {
  std::lock_guard lock(mu_);
  return output_;
}

bool ServerProcess::WaitFor(const std::function<bool(const std::string&)>& found,
                            std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (found(output())) return true;
    // A child that was reaped has its output complete, so the look just taken was final.
    if (exit_status_ >= 0) return false;
    int status;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      // A death by signal is reported the way shells do it: SIGKILL, number 9, gives 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // The text may still be in the pipe when the child ends. The join waits for the rest, and
      // the condition gets a last look at it.
      if (reader_.joinable()) reader_.join();
      return found(output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool ServerProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds deadline) {
  return WaitFor([&](const std::string& out) { return out.find(text) != std::string::npos; },
                 deadline);
}

int ServerProcess::WaitForListening(const std::string& bind, std::chrono::milliseconds deadline) {
  const std::string prefix = "LUMRA NAS server listening on " + bind + ":";
  int port = 0;
  WaitFor(
      [&](const std::string& out) {
        const size_t at = out.find(prefix);
        if (at == std::string::npos) return false;
        const size_t digits = at + prefix.size();
        const size_t eol = out.find('\n', digits);
        if (eol == std::string::npos) return false;  // the line is still coming
        const char* first = out.data() + digits;
        const char* last = out.data() + eol;
        auto [end, ec] = std::from_chars(first, last, port);
        // The digits must fill the line up to its end and give a port from 1 to 65535. Otherwise
        // port becomes 0, and returning true ends the wait at once instead of letting it run to
        // the deadline.
        if (ec != std::errc() || end != last || port <= 0 || port > 65535) port = 0;
        return true;
      },
      deadline);
  return port;
}

// Gives the recorded status when there is one, and -1 when the deadline passes or no child was
// started.
int ServerProcess::Reap(std::chrono::milliseconds deadline) {
  if (exit_status_ >= 0 || pid_ <= 0) return exit_status_;
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    int status;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (reader_.joinable()) reader_.join();
      return exit_status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Sends no signal, so it suits a child that ends by itself or was killed by the test.
int ServerProcess::Wait(std::chrono::milliseconds deadline) { return Reap(deadline); }

// Can be called again: once the child is reaped it just repeats the status. In the worst case it
// takes 30 s, 20 after SIGTERM and 10 after SIGKILL.
int ServerProcess::Stop() {
  if (exit_status_ >= 0 || pid_ <= 0) return exit_status_;
  ::kill(pid_, SIGTERM);
  int status = Reap(std::chrono::seconds(20));
  if (status < 0) {
    ADD_FAILURE() << "server did not stop within 20 s of SIGTERM";
    ::kill(pid_, SIGKILL);
    status = Reap(std::chrono::seconds(10));
  }
  return status;
}

}  // namespace lumra::e2e
