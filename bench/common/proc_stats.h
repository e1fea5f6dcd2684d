// Readings from /proc for the processes under test: anonymous resident
// memory, peak resident memory and CPU time, and the machine's load. A process "tree" here is a
// process and its direct children (an nginx master and its workers; the server alone).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/status.h"

namespace lumra::benchutil {

// RssAnonKiB gives the RssAnon line of /proc/<pid>/status in KiB.
Result<long long> RssAnonKiB(pid_t pid);
// VmHWMKiB gives the VmHWM line of /proc/<pid>/status (peak resident set
// over the process's life) in KiB.
Result<long long> VmHWMKiB(pid_t pid);
// ThreadCount gives the Threads line of /proc/<pid>/status.
Result<long long> ThreadCount(pid_t pid);
// CpuTicks gives user plus system time of pid (all its threads, also ended
// ones) in clock ticks.
Result<long long> CpuTicks(pid_t pid);
// ReapedChildrenCpuTicks gives user plus system time of the children pid
// has waited for (cutime and cstime) in clock ticks.
Result<long long> ReapedChildrenCpuTicks(pid_t pid);
double TicksPerSecond();
// ChildPids lists the direct children of parent.
std::vector<pid_t> ChildPids(pid_t parent);

// The same readings summed over pid and its direct children.
Result<long long> TreeRssAnonKiB(pid_t pid);
Result<long long> TreeCpuTicks(pid_t pid);

// WaitQuiet waits until pid has used no CPU for 300 ms (the server probes
// its ffmpeg after the listening line), for at most limit or until
// `interrupted` is set.
void WaitQuiet(pid_t pid, std::chrono::milliseconds limit, const std::atomic<bool>& interrupted);

// LoadAverage gives the three load averages of /proc/loadavg, or "?".
std::string LoadAverage();

}  // namespace lumra::benchutil
