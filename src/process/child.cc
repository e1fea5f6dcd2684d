#include "process/child.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <string_view>
#include <thread>

#include "process/look_path.h"
#include "process/texts.h"

extern char** environ;

namespace lumra::process {
namespace {

// The context of a failed start ("start /usr/bin/ffmpeg: ...").
constexpr std::string_view kStartContext = "start {}";

// Every child started and not yet reaped, by pid (its process group has
// the same number), for KillAllChildren. An entry leaves before its child
// is reaped, so that the pid cannot have been recycled while it is listed.
Mutex& RegistryMutex() {
  static Mutex mu;
  return mu;
}
std::set<pid_t>& Registry() {
  static std::set<pid_t> pids;
  return pids;
}

void Register(pid_t pid) {
  MutexLock lock(RegistryMutex());
  Registry().insert(pid);
}

void Unregister(pid_t pid) {
  MutexLock lock(RegistryMutex());
  Registry().erase(pid);
}

// Names as a shell or Go prints them; others read "signal <n>".
std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    default:
      return fmt::format("signal {}", sig);
  }
}

// RAII holders for the posix_spawn argument objects.
class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Status::Errno("pipe", errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

Status DescribeWaitStatus(int wait_status) {
  if (WIFEXITED(wait_status)) {
    int code = WEXITSTATUS(wait_status);
    if (code == 0) return Status::Ok();
    return Status::Error(fmt::format(kExitStatusText, code));
  }
  if (WIFSIGNALED(wait_status)) {
    std::string text = fmt::format(kSignalText, SignalName(WTERMSIG(wait_status)));
    if (WCOREDUMP(wait_status)) text += kCoreDumpedSuffix;
    return Status::Error(std::move(text));
  }
  return Status::Error(fmt::format("wait status {}", wait_status));
}

Result<std::unique_ptr<Child>> Child::Start(std::string_view name,
                                            const std::vector<std::string>& args,
                                            const SpawnOptions& options) {
  std::string exe(name);
  if (name.find('/') == std::string_view::npos) {
    Result<std::string> found = LookPath(name, options.search_path);
    if (!found) return found.error();
    exe = std::move(*found);
  }

  FileActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return Status::Error(fmt::format(kStartContext, exe));
  posix_spawn_file_actions_t* fa = actions.get();
  // The write ends live in the parent only until the spawn; the child's
  // copies are the dup2 targets, which lose close-on-exec.
  Pipe out, err;
  int rc = ::posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  switch (options.output) {
    case Output::kDiscard:
      if (rc == 0)
        rc = ::posix_spawn_file_actions_addopen(fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      if (rc == 0)
        rc = ::posix_spawn_file_actions_addopen(fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
      break;
    case Output::kPipes: {
      Result<Pipe> p1 = MakePipe();
      if (!p1) return p1.error();
      Result<Pipe> p2 = MakePipe();
      if (!p2) return p2.error();
      out = std::move(*p1);
      err = std::move(*p2);
      if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(fa, out.write.get(), STDOUT_FILENO);
      if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(fa, err.write.get(), STDERR_FILENO);
      break;
    }
    case Output::kCombined: {
      Result<Pipe> p = MakePipe();
      if (!p) return p.error();
      out = std::move(*p);
      if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(fa, out.write.get(), STDOUT_FILENO);
      if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(fa, out.write.get(), STDERR_FILENO);
      break;
    }
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Libraries (libcurl among them) open descriptors without close-on-exec;
  // the child gets none of them, only its three standard streams.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(fa, 3);
#endif
  if (rc != 0) return Status::Errno(fmt::format(kStartContext, exe), rc);

  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  rc = ::posix_spawnattr_setflags(
      attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(attr.get(), 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc != 0) return Status::Errno(fmt::format(kStartContext, exe), rc);

  std::string argv0(name);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(argv0.data());
  std::vector<std::string> arg_copies(args);  // posix_spawn wants char*
  for (std::string& a : arg_copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, exe.c_str(), fa, attr.get(), argv.data(), environ);
  if (rc != 0) return Status::Errno(fmt::format(kStartContext, exe), rc);
  Register(pid);
  // out.write and err.write close here, so the read ends see the end of the
  // stream once the child (and whatever it started) has closed its copies.
  return std::unique_ptr<Child>(new Child(pid, std::move(out.read), std::move(err.read)));
}

Child::Child(pid_t pid, UniqueFd out, UniqueFd err)
    : pid_(pid), stdout_(std::move(out)), stderr_(std::move(err)) {}

Child::~Child() {
  {
    MutexLock lock(mu_);
    if (reaped_) return;
  }
  Kill();
  (void)Wait();
}

void Child::Kill() {
  MutexLock lock(mu_);
  if (reaped_) return;
  // The child first: it may have left the group we gave it.
  ::kill(pid_, SIGKILL);
  ::kill(-pid_, SIGKILL);
}

void Child::Terminate() {
  MutexLock lock(mu_);
  if (reaped_) return;
  // One signal each: a child that catches it may count them (ffmpeg ends
  // without finishing its output after several). The child is signalled on
  // its own only when it has left the group we gave it.
  if (::getpgid(pid_) != pid_) ::kill(pid_, SIGTERM);
  ::kill(-pid_, SIGTERM);
}

Status Child::Reap(int wait_errno) {
  MutexLock lock(mu_);
  if (reaped_) return exit_;
  // Unlisted while still unreaped: KillAllChildren never signals a pid
  // that may have been recycled.
  Unregister(pid_);
  int st = 0;
  pid_t r = -1;
  if (wait_errno == 0) {
    do {
      r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) wait_errno = errno;
  }
  reaped_ = true;
  exit_ = wait_errno == 0 ? DescribeWaitStatus(st) : Status::Errno("wait", wait_errno);
  return exit_;
}

Status Child::Wait() {
  {
    MutexLock lock(mu_);
    if (reaped_) return exit_;
  }
  // Block without reaping, so that Kill can still tell a live pid.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  return Reap(r < 0 ? errno : 0);
}

bool Child::TryWait(Status* exit) {
  {
    MutexLock lock(mu_);
    if (reaped_) {
      *exit = exit_;
      return true;
    }
  }
  siginfo_t info{};
  info.si_pid = 0;
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    *exit = Reap(errno);
    return true;
  }
  if (info.si_pid == 0) return false;
  *exit = Reap(0);
  return true;
}

void KillAllChildren() {
  MutexLock lock(RegistryMutex());
  for (pid_t pid : Registry()) {
    ::kill(pid, SIGKILL);
    ::kill(-pid, SIGKILL);
  }
}

bool Child::WaitUntil(SteadyTime deadline, Status* exit) {
  // A child normally exits right after closing its output, so the first
  // checks come quickly; the interval grows for one that keeps running.
  auto pause = std::chrono::microseconds(500);
  while (true) {
    if (TryWait(exit)) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace lumra::process
