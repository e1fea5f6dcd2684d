#include "process/run.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/fd.h"
#include "process/child.h"

namespace lumra::process {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr size_t kReadChunk = 65536;

// One child of RunAll, from its start to its reaping.
struct Job {
  std::unique_ptr<Child> child;
  UniqueFd out;  // the combined pipe; closed at the end of the stream
  SteadyTime deadline;
  RunResult result;
  bool done = false;
};

void Finish(Job& job, Status exit) {
  job.result.status = std::move(exit);
  job.out.reset();
  job.child.reset();
  job.done = true;
}

// Expire kills a child whose time ran out. Its output is not read any
// further: a process it started may hold the pipe open for much longer.
void Expire(Job& job) {
  job.child->Kill();
  job.out.reset();
  job.result.timed_out = true;
  Finish(job, job.child->Wait());
}

// Cancel kills a running child on a stop request.
void Cancel(Job& job) {
  job.child->Kill();
  job.out.reset();
  job.result.cancelled = true;
  Finish(job, job.child->Wait());
}

// StopWaker is an eventfd that becomes readable when a stop is requested, so
// that the poll of RunAll wakes at once.
class StopWaker {
 public:
  explicit StopWaker(const std::stop_token& stop) {
    if (!stop.stop_possible()) return;
    fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (fd_.valid()) callback_.emplace(stop, Signal{fd_.get()});
  }
  int fd() const { return fd_.get(); }

 private:
  struct Signal {
    int fd;
    void operator()() const {
      const uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
  };
  UniqueFd fd_;
  std::optional<std::stop_callback<Signal>> callback_;  // destroyed before fd_
};

void Keep(Job& job, const char* data, size_t n, size_t cap) {
  size_t room = cap - std::min(cap, job.result.output.size());
  size_t take = std::min(room, n);
  job.result.output.append(data, take);
  if (take < n) job.result.truncated = true;
}

int PollTimeoutMs(steady_clock::duration d) {
  if (d <= steady_clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<milliseconds>(d).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

}  // namespace

RunResult Run(const Command& command, const RunOptions& options) {
  return std::move(RunAll(std::span<const Command>(&command, 1), options).front());
}

std::vector<RunResult> RunAll(std::span<const Command> commands, const RunOptions& options) {
  const bool limited = options.time_limit.count() > 0;
  std::vector<Job> jobs(commands.size());
  const SpawnOptions spawn{Output::kCombined, options.search_path};
  size_t next_to_start = 0;
  // start_more starts waiting commands while fewer than max_parallel run.
  auto start_more = [&] {
    size_t running = 0;
    for (size_t i = 0; i < next_to_start; ++i) running += jobs[i].done ? 0 : 1;
    while (next_to_start < jobs.size() &&
           (options.max_parallel == 0 || running < options.max_parallel)) {
      Job& job = jobs[next_to_start];
      const Command& command = commands[next_to_start];
      ++next_to_start;
      Result<std::unique_ptr<Child>> started = Child::Start(command.name, command.args, spawn);
      if (!started) {
        job.result.status = started.error();
        job.done = true;
        continue;
      }
      job.child = std::move(*started);
      job.out = job.child->TakeStdout();
      job.deadline = steady_clock::now() + options.time_limit;
      ++running;
    }
  };

  const StopWaker waker(options.stop);
  std::vector<char> buf(kReadChunk);
  std::vector<pollfd> fds;
  std::vector<Job*> owners;
  milliseconds exit_check(1);
  while (true) {
    if (options.stop.stop_requested()) {
      for (Job& job : jobs) {
        if (job.done) continue;
        if (job.child) {
          Cancel(job);
        } else {
          job.result.status = Status::Cancelled("cancelled");
          job.result.cancelled = true;
          job.done = true;
        }
      }
      break;
    }
    start_more();
    const SteadyTime now = steady_clock::now();
    fds.clear();
    owners.clear();
    bool awaiting_exit = false;
    bool running = false;
    bool ended = false;  // a child ended in this pass, freeing its place
    SteadyTime next_deadline = SteadyTime::max();
    for (size_t i = 0; i < next_to_start; ++i) {
      Job& job = jobs[i];
      if (job.done) continue;
      if (limited && now >= job.deadline) {
        // A child whose output has ended may have exited in time while the
        // runner was waiting for another one: it keeps its own end.
        Status exit;
        if (!job.out.valid() && job.child->TryWait(&exit)) {
          Finish(job, std::move(exit));
        } else {
          Expire(job);
        }
        ended = true;
        continue;
      }
      if (job.out.valid()) {
        fds.push_back(pollfd{job.out.get(), POLLIN, 0});
        owners.push_back(&job);
      } else {
        // The output ended; the child normally exits at the same moment.
        Status exit;
        if (job.child->TryWait(&exit)) {
          Finish(job, std::move(exit));
          ended = true;
          continue;
        }
        awaiting_exit = true;
      }
      running = true;
      if (limited) next_deadline = std::min(next_deadline, job.deadline);
    }
    const bool waiting_commands = next_to_start < jobs.size();
    if (!running && !waiting_commands) break;
    // Start the next commands in the freed places before waiting for the
    // running ones: a long run must not hold up those behind it.
    if (!running || (ended && waiting_commands)) continue;

    if (fds.empty() && waker.fd() < 0) {
      // Nothing left to drain: wait for the running children one by one,
      // going back to start the next commands as soon as one has ended.
      for (size_t i = 0; i < next_to_start; ++i) {
        Job& job = jobs[i];
        if (job.done) continue;
        if (!limited) {
          Finish(job, job.child->Wait());
        } else if (Status exit; job.child->WaitUntil(job.deadline, &exit)) {
          Finish(job, std::move(exit));
        } else {
          Expire(job);
        }
        if (waiting_commands) break;
      }
      continue;
    }

    if (waker.fd() >= 0) {
      fds.push_back(pollfd{waker.fd(), POLLIN, 0});
      owners.push_back(nullptr);
    }
    int timeout = limited ? PollTimeoutMs(next_deadline - now) : -1;
    if (awaiting_exit) {
      int check = static_cast<int>(exit_check.count());
      timeout = timeout < 0 ? check : std::min(timeout, check);
      exit_check = std::min(exit_check * 2, milliseconds(20));
    }
    int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      Status failed = Status::Errno("poll", errno);
      for (Job& job : jobs) {
        if (job.done) continue;
        if (job.child) {
          job.child->Kill();
          (void)job.child->Wait();
        }
        Finish(job, failed);
      }
      break;
    }
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0 || owners[k] == nullptr) continue;
      Job& job = *owners[k];
      ssize_t n = ::read(job.out.get(), buf.data(), buf.size());
      if (n > 0) {
        Keep(job, buf.data(), static_cast<size_t>(n), options.output_cap);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        job.out.reset();
      }
    }
  }

  std::vector<RunResult> results;
  results.reserve(jobs.size());
  for (Job& job : jobs) results.push_back(std::move(job.result));
  return results;
}

}  // namespace lumra::process
