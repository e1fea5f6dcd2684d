// Running children to completion with their output collected.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/status.h"

namespace lumra::process {

// At most this much of a child's output is kept by default (1 MiB): ffmpeg's
// longest listing is a few tens of KiB. Output beyond the cap is read and
// dropped, so a child that floods its output is never blocked by a full pipe
// and never grows the server's memory.
inline constexpr size_t kDefaultOutputCap = size_t{1} << 20;

struct Command {
  std::string name;  // an executable path, or a bare name for the search path
  std::vector<std::string> args;
};

struct RunOptions {
  // The child is killed (with its process group) when the limit passes;
  // zero means no limit.
  std::chrono::milliseconds time_limit{0};
  size_t output_cap = kDefaultOutputCap;
  std::optional<std::string> search_path;  // as in SpawnOptions
  // RunAll keeps at most this many children running at once (zero: all);
  // the next one starts when one ends.
  size_t max_parallel = 0;
  // A stop request kills the running children (with their process groups)
  // at once and starts no more; their results have cancelled set.
  std::stop_token stop;
};

struct RunResult {
  // Ok when the child exited with status 0; otherwise the start error or the
  // child's end ("exit status 1", "signal: killed").
  Status status;
  // Standard output and standard error in the order they were written, up to
  // the cap.
  std::string output;
  bool truncated = false;  // more output came than the cap kept
  bool timed_out = false;  // the time limit ran out and the child was killed
  bool cancelled = false;  // a stop request killed the child or kept it from starting
};

// Run starts one child with standard output and standard error collected
// together and waits for its end. With a time limit it returns by the
// deadline even if the child, or a process it started, keeps the output open.
RunResult Run(const Command& command, const RunOptions& options = {});

// RunAll runs the commands at the same time (up to max_parallel at once),
// each under the same options, its time limit counted from its own start,
// draining all outputs on the calling thread. Results come in the order of
// the commands.
std::vector<RunResult> RunAll(std::span<const Command> commands, const RunOptions& options = {});

}  // namespace lumra::process
