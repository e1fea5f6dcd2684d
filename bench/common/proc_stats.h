// Readings from /proc for the processes under test: anonymous resident
// memory and CPU time. A process "tree" here is a process and its direct
// children (an nginx master and its workers; the server alone).
#pragma once

#include <sys/types.h>

#include <vector>

#include "base/status.h"

namespace lumra::benchutil {

// RssAnonKiB gives the RssAnon line of /proc/<pid>/status in KiB.
Result<long long> RssAnonKiB(pid_t pid);
// CpuTicks gives user plus system time of pid (all its threads, also ended
// ones) in clock ticks.
Result<long long> CpuTicks(pid_t pid);
double TicksPerSecond();
// ChildPids lists the direct children of parent.
std::vector<pid_t> ChildPids(pid_t parent);

// The same readings summed over pid and its direct children.
Result<long long> TreeRssAnonKiB(pid_t pid);
Result<long long> TreeCpuTicks(pid_t pid);

}  // namespace lumra::benchutil
