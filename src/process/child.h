// One child process started from an argument list (never through a shell).
//
// Every child gets /dev/null as standard input, its own process group, the
// default disposition for every signal and an empty signal mask, whatever the
// server itself ignores or blocks. Every descriptor the runner opens is
// close-on-exec, so a child started on another thread at the same moment
// inherits none of them.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/status.h"

namespace lumra::process {

// Where a child's standard output and standard error go.
enum class Output {
  kDiscard,   // both to /dev/null
  kPipes,     // one pipe each; the caller takes the read ends
  kCombined,  // one pipe that both write into, in the order they write
};

struct SpawnOptions {
  Output output = Output::kDiscard;
  // Directories searched for a name without "/" (":"-separated); the PATH
  // environment variable when unset.
  std::optional<std::string> search_path;
};

// DescribeWaitStatus turns a status from waitpid into the error of a child's
// end: ok for exit status 0, otherwise "exit status 3", "signal: killed",
// "signal: segmentation fault (core dumped)" and so on.
Status DescribeWaitStatus(int wait_status);

// KillAllChildren sends SIGKILL to every child started by Child::Start (in
// this process, from any thread) that has not been reaped yet, and to its
// process group, so that no child and nothing it started outlives a process
// that is about to end without waiting for its tasks. The children stay
// unreaped (their owners reap them, or the process ends). Thread-safe.
void KillAllChildren();

// Child owns one running (or ended, not yet reaped) child process.
//
// Ownership: the one who started it owns it (through the unique_ptr) and
// takes its pipes; Kill may be called from any thread at any time, also while
// the owner blocks in Wait. Wait and WaitUntil may be called from any thread;
// the first caller that sees the exit reaps the child and every caller gets
// the same status. The destructor of a child that was not reaped kills its
// process group and reaps it, so no path leaves a zombie behind.
//
// Locking: mu_ guards reaped_ and exit_. A signal is sent only under mu_
// while reaped_ is false; the child is reaped only under mu_, after waitid has
// seen it exit. So the pid cannot have been recycled for another process when
// Kill or Terminate sends its signal.
class Child {
 public:
  // Start runs name with args (args excludes argv[0], which is name as
  // given). A name without "/" is looked up on the search path first. Errors:
  // the lookup's error, "start <path>: <reason>" when the process cannot be
  // started, or the failure to create a pipe.
  static Result<std::unique_ptr<Child>> Start(std::string_view name,
                                              const std::vector<std::string>& args,
                                              const SpawnOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // TakeStdout hands over the read end of standard output (the combined pipe
  // for Output::kCombined); TakeStderr that of standard error (kPipes only).
  // Invalid for other modes or when taken already. Owner only.
  UniqueFd TakeStdout() { return std::move(stdout_); }
  UniqueFd TakeStderr() { return std::move(stderr_); }

  // Kill sends SIGKILL to the child and its process group, unless the child
  // has been reaped already. Thread-safe; never blocks on the child.
  void Kill() EXCLUDES(mu_);

  // Terminate asks the child and its process group to end (SIGTERM), so that
  // it can finish its output first; the same guard as Kill against a pid
  // that has been reaped and recycled. Thread-safe; never blocks on the
  // child.
  void Terminate() EXCLUDES(mu_);

  // Wait blocks until the child has ended and returns its end as an error
  // (see DescribeWaitStatus). Once reaped, returns the same status again.
  Status Wait() EXCLUDES(mu_);

  // TryWait reaps the child if it has ended; *exit then receives the status.
  // False while it still runs.
  bool TryWait(Status* exit) EXCLUDES(mu_);

  // WaitUntil waits for the end until deadline (checking at short, growing
  // intervals); false if the child still runs at the deadline.
  bool WaitUntil(SteadyTime deadline, Status* exit) EXCLUDES(mu_);

 private:
  Child(pid_t pid, UniqueFd out, UniqueFd err);
  // Reap collects the child, which waitid has seen end (or which vanished:
  // wait_errno is then the error of waitid).
  Status Reap(int wait_errno) EXCLUDES(mu_);

  // Constant after construction.
  const pid_t pid_;
  // Owner only.
  UniqueFd stdout_;
  UniqueFd stderr_;

  Mutex mu_;
  bool reaped_ GUARDED_BY(mu_) = false;
  Status exit_ GUARDED_BY(mu_);
};

}  // namespace lumra::process
