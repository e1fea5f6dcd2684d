// Start-up cost of the recording ffmpeg choice.
//
// Measures the recording selection for one ffmpeg (default /usr/bin/ffmpeg,
// configured as the first candidate, so only it is probed), and beside it,
// in the same run, one plain ffmpeg start ("-hide_banner -version"), the
// eight probe runs made one after another, and all eight started at once
// (more than one per processor, which the selection does not do). Prints median and minimum of N
// repetitions and the ratios to the plain start.
//
// Usage: lumra_startup_bench [repetitions] [ffmpeg path]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ffmpeg/capabilities.h"
#include "ffmpeg/discovery.h"
#include "process/run.h"

namespace {

using Clock = std::chrono::steady_clock;

// Timings of one measured step over all repetitions.
class Series {
 public:
  template <typename Fn>
  void Time(Fn&& fn) {
    auto start = Clock::now();
    fn();
    ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  double Median() {
    std::sort(ms_.begin(), ms_.end());
    size_t n = ms_.size();
    return n % 2 ? ms_[n / 2] : (ms_[n / 2 - 1] + ms_[n / 2]) / 2;
  }
  double Min() { return *std::min_element(ms_.begin(), ms_.end()); }

 private:
  std::vector<double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  std::string exe = argc > 2 ? argv[2] : "/usr/bin/ffmpeg";

  const std::vector<std::vector<std::string>> probe_args = {
      {"-hide_banner", "-protocols"},
      {"-hide_banner", "-decoders"},
      {"-hide_banner", "-encoders"},
      {"-hide_banner", "-muxers"},
      {"-hide_banner", "-loglevel", "error", "-reconnect", "1", "-version"},
      {"-hide_banner", "-loglevel", "error", "-user_agent", "LUMRA-Recorder/1.0", "-version"},
      {"-hide_banner", "-loglevel", "error", "-headers", "Cache-Control: no-cache", "-version"},
      {"-hide_banner", "-loglevel", "error", "-live_start_index", "-1", "-version"},
  };
  bool all_ok = true;
  (void)lumra::process::Run({exe, {"-hide_banner", "-version"}});  // warm the caches

  // The three steps take turns in every repetition, so that a change in the
  // machine's load during the run touches all of them alike. The selection
  // logs its probe line on standard error each time.
  std::vector<lumra::process::Command> commands;
  for (const auto& args : probe_args) commands.push_back({exe, args});
  lumra::process::RunOptions all_at_once;
  all_at_once.time_limit = std::chrono::seconds(3);
  Series plain, one_by_one, selection, eight_at_once;
  for (int i = 0; i < reps; ++i) {
    plain.Time([&] {
      lumra::process::RunResult r = lumra::process::Run({exe, {"-hide_banner", "-version"}});
      all_ok = all_ok && r.status.ok();
    });
    one_by_one.Time([&] {
      for (const auto& args : probe_args) all_ok = lumra::probeFFmpegOutput(exe, args).ok && all_ok;
    });
    eight_at_once.Time([&] {
      for (const auto& r : lumra::process::RunAll(commands, all_at_once)) {
        all_ok = all_ok && r.status.ok() && !r.timed_out;
      }
    });
    selection.Time([&] {
      lumra::ffmpegCapabilities caps = lumra::detectBestFFmpegCapabilities(exe);
      all_ok = all_ok && caps.path == exe && caps.supportsHTTP;
    });
  }

  std::printf("ffmpeg: %s, %d repetitions, %zu probe runs side by side\n", exe.c_str(), reps,
              lumra::FFmpegProbeParallelism());
  std::printf("%-44s median %8.1f ms  min %8.1f ms\n", "reference: one plain start (-version)",
              plain.Median(), plain.Min());
  std::printf("%-44s median %8.1f ms  min %8.1f ms  = %.2f x reference\n",
              "eight probe runs one after another", one_by_one.Median(), one_by_one.Min(),
              one_by_one.Median() / plain.Median());
  std::printf("%-44s median %8.1f ms  min %8.1f ms  = %.2f x reference\n",
              "eight runs all at once (for comparison)", eight_at_once.Median(),
              eight_at_once.Min(), eight_at_once.Median() / plain.Median());
  std::printf("%-44s median %8.1f ms  min %8.1f ms  = %.2f x reference\n",
              "recording selection (eight probe runs)", selection.Median(), selection.Min(),
              selection.Median() / plain.Median());
  if (!all_ok) {
    std::printf("warning: a run failed or the selection did not find http\n");
    return 1;
  }
  return 0;
}
