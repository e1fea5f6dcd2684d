// Two benchmarks of the scheduler and the status line against the real
// server, each beside a reference measured in the same run:
//  - start: the delay from a scheduled entry's due second to the first
//    media byte its capture receives (start_delay.h);
//  - status: the latency of "recordingStatus" on a schedule of 1,000
//    entries, idle and while the schedule is listed (status_line.h).
//
// Usage: lumra_schedule_bench [options]
//   --server PATH   the server binary (default: the lumra-server of this build)
//   --only start|status
//   --starts N      scheduled starts (default 20, 2 to 100)
//   --spacing S     seconds between due seconds (default 3, 2 to 30)
//   --polls N       status polls per phase (default 200, 20 to 5000)
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bench/common/bench_process.h"
#include "bench/common/proc_stats.h"
#include "bench/schedule/start_delay.h"
#include "bench/schedule/status_line.h"

namespace {

std::atomic<bool> g_interrupted{false};

struct Args {
  std::string server = LUMRA_SERVER_BINARY;
  std::string only;
  lumra::schedbench::StartDelayOptions start;
  lumra::schedbench::StatusLineOptions status;
};

bool Parse(int argc, char** argv, Args* a) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (flag == "--server") {
      a->server = value;
    } else if (flag == "--only" &&
               (std::string_view(value) == "start" || std::string_view(value) == "status")) {
      a->only = value;
    } else if (flag == "--starts") {
      a->start.starts = std::clamp(std::atoi(value), 2, 100);
    } else if (flag == "--spacing") {
      a->start.spacing = std::clamp(std::atoi(value), 2, 30);
    } else if (flag == "--polls") {
      a->status.polls = std::clamp(std::atoi(value), 20, 5000);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!Parse(argc, argv, &args)) {
    std::fprintf(stderr,
                 "usage: %s [--server PATH] [--only start|status] [--starts N] [--spacing S] "
                 "[--polls N]\n",
                 argv[0]);
    return 2;
  }
  return lumra::benchutil::RunServerBenchmark(g_interrupted, {args.server}, [&] {
    std::printf("scheduler benchmarks: server %s\n", args.server.c_str());
    std::printf("machine: %ld processors, load average %s at the start (shared: figures are noisy)\n",
                ::sysconf(_SC_NPROCESSORS_ONLN), lumra::benchutil::LoadAverage().c_str());
    int status = 0;
    if (args.only.empty() || args.only == "start") {
      std::printf("\n== scheduled start delay ==\n");
      std::fflush(stdout);
      status |= lumra::schedbench::RunStartDelay(args.server, args.start, g_interrupted);
    }
    if ((args.only.empty() || args.only == "status") && !g_interrupted.load()) {
      std::printf("\n== status line latency under a listing ==\n");
      std::fflush(stdout);
      status |= lumra::schedbench::RunStatusLine(args.server, args.status, g_interrupted);
    }
    std::printf("\nload average at the end: %s\n", lumra::benchutil::LoadAverage().c_str());
    return status;
  });
}
