#include "bench/common/proc_stats.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "base/files.h"
#include "base/strings.h"

namespace lumra::benchutil {
namespace {

std::string ProcPath(pid_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

// StatFields gives the fields of /proc/<pid>/stat after the command name,
// which sits in parentheses and may hold spaces; the first one returned is
// field 3 (state).
Result<std::vector<std::string>> StatFields(pid_t pid) {
  Result<std::string> text = ReadFile(ProcPath(pid, "stat"));
  if (!text) return text.error();
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return Status::Error("malformed stat of " + std::to_string(pid));
  std::vector<std::string> out;
  for (std::string_view f : Fields(std::string_view(*text).substr(close + 1))) out.emplace_back(f);
  return out;
}

template <typename Fn>
Result<long long> SumTree(pid_t pid, Fn read) {
  Result<long long> total = read(pid);
  if (!total) return total;
  for (pid_t child : ChildPids(pid)) {
    // A child that ended between the listing and the read adds nothing.
    if (Result<long long> v = read(child)) *total += *v;
  }
  return total;
}

// StatusKiB gives the line of /proc/<pid>/status that starts with key
// ("RssAnon:") as a number (of KiB for the memory lines).
Result<long long> StatusKiB(pid_t pid, std::string_view key) {
  Result<std::string> text = ReadFile(ProcPath(pid, "status"));
  if (!text) return text.error();
  for (std::string_view line : Split(*text, "\n")) {
    if (!line.starts_with(key)) continue;
    const std::vector<std::string_view> f = Fields(line);
    long long kib = 0;
    if (f.size() >= 2 && ParseInt64(f[1], &kib)) return kib;
  }
  return Status::Error("no " + std::string(key) + " in status of " + std::to_string(pid));
}

}  // namespace

Result<long long> RssAnonKiB(pid_t pid) { return StatusKiB(pid, "RssAnon:"); }

Result<long long> VmHWMKiB(pid_t pid) { return StatusKiB(pid, "VmHWM:"); }

Result<long long> ThreadCount(pid_t pid) { return StatusKiB(pid, "Threads:"); }

Result<long long> CpuTicks(pid_t pid) {
  Result<std::vector<std::string>> f = StatFields(pid);
  if (!f) return f.error();
  // utime and stime are fields 14 and 15; the list starts at field 3.
  long long utime = 0, stime = 0;
  if (f->size() < 13 || !ParseInt64((*f)[11], &utime) || !ParseInt64((*f)[12], &stime)) {
    return Status::Error("malformed stat of " + std::to_string(pid));
  }
  return utime + stime;
}

Result<long long> ReapedChildrenCpuTicks(pid_t pid) {
  Result<std::vector<std::string>> f = StatFields(pid);
  if (!f) return f.error();
  // cutime and cstime are fields 16 and 17.
  long long cutime = 0, cstime = 0;
  if (f->size() < 15 || !ParseInt64((*f)[13], &cutime) || !ParseInt64((*f)[14], &cstime)) {
    return Status::Error("malformed stat of " + std::to_string(pid));
  }
  return cutime + cstime;
}

double TicksPerSecond() { return static_cast<double>(sysconf(_SC_CLK_TCK)); }

std::vector<pid_t> ChildPids(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    long long pid = 0;
    if (!ParseInt64(it->path().filename().string(), &pid)) continue;
    Result<std::vector<std::string>> f = StatFields(static_cast<pid_t>(pid));
    long long ppid = 0;
    // ppid is field 4, the second one after the command name.
    if (f && f->size() > 1 && ParseInt64((*f)[1], &ppid) && ppid == parent) {
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  return out;
}

Result<long long> TreeRssAnonKiB(pid_t pid) { return SumTree(pid, RssAnonKiB); }
Result<long long> TreeCpuTicks(pid_t pid) { return SumTree(pid, CpuTicks); }

void WaitQuiet(pid_t pid, std::chrono::milliseconds limit, const std::atomic<bool>& interrupted) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  long long last = -1;
  int quiet = 0;
  while (std::chrono::steady_clock::now() < deadline && quiet < 3 && !interrupted.load()) {
    const Result<long long> ticks = CpuTicks(pid);
    if (!ticks) return;
    quiet = *ticks == last ? quiet + 1 : 0;
    last = *ticks;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string LoadAverage() {
  Result<std::string> text = ReadFile("/proc/loadavg");
  if (!text) return "?";
  const std::vector<std::string_view> f = Fields(*text);
  return f.size() >= 3 ? std::string(f[0]) + " " + std::string(f[1]) + " " + std::string(f[2])
                       : "?";
}

}  // namespace lumra::benchutil
