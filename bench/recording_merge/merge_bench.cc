// Throughput of the byte merge of a recording's segments.
//
// Writes N segments of M MiB of random bytes into a temporary folder, then
// in turns within every repetition:
//  - reference: "cat seg... " with its standard output on the merged file
//    (started from an argument list, the file opened for it);
//  - manualMerge of the same segments into another file.
// Each merged file is removed before the next run. Neither flushes to disk.
// Prints the median and minimum times, the throughputs and the ratio of the
// merge's throughput to cat's (above 1: the merge is faster). Finally one
// MergeSegments of the segments (which also flushes the file and directory
// and removes the segments), for information.
//
// Usage: lumra_recording_merge_bench [repetitions] [segments] [MiB per segment]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "recording/merge.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// RunCat runs cat over the segments with its standard output on out.
bool RunCat(const std::vector<std::string>& segments, const std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  std::string cat = "cat";
  argv.push_back(cat.data());
  std::vector<std::string> copies = segments;
  for (std::string& s : copies) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "cat", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Series {
  std::vector<double> times;
  double Median() {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  }
  double Min() { return *std::min_element(times.begin(), times.end()); }
};

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 5;
  const int count = argc > 2 ? std::atoi(argv[2]) : 20;
  const int mib = argc > 3 ? std::atoi(argv[3]) : 50;
  if (reps < 1 || count < 1 || mib < 1) {
    std::fprintf(stderr, "usage: %s [repetitions] [segments] [MiB per segment]\n", argv[0]);
    return 2;
  }
  char tmpl[] = "/tmp/lumra_merge_bench_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string seg_dir = dir + "/rec.ts.segments";
  std::filesystem::create_directories(seg_dir);

  std::vector<std::string> segments;
  {
    std::mt19937_64 gen(42);
    std::vector<uint64_t> block((size_t{1} << 20) / sizeof(uint64_t));
    for (int i = 1; i <= count; ++i) {
      char name[32];
      std::snprintf(name, sizeof(name), "/part_%05d.ts", i);
      segments.push_back(seg_dir + name);
      std::FILE* f = std::fopen(segments.back().c_str(), "wb");
      if (f == nullptr) return 1;
      for (int m = 0; m < mib; ++m) {
        for (auto& w : block) w = gen();
        std::fwrite(block.data(), 1, block.size() * sizeof(uint64_t), f);
      }
      std::fclose(f);
    }
  }
  const double total_mib = static_cast<double>(count) * mib;
  const std::string out = dir + "/rec.ts";

  Series cat_times;
  Series merge_times;
  bool ok = true;
  for (int r = 0; r < reps && ok; ++r) {
    auto t0 = Clock::now();
    ok = RunCat(segments, out);
    cat_times.times.push_back(Seconds(Clock::now() - t0));
    std::filesystem::remove(out);
    t0 = Clock::now();
    lumra::Status st = lumra::recording::manualMerge(segments, out);
    merge_times.times.push_back(Seconds(Clock::now() - t0));
    if (!st.ok()) {
      std::fprintf(stderr, "manualMerge: %s\n", st.message().c_str());
      ok = false;
    }
    std::filesystem::remove(out);
  }
  if (ok) {
    double cat_med = cat_times.Median();
    double merge_med = merge_times.Median();
    std::printf("%d x %d MiB (%.0f MiB), %d repetitions\n", count, mib, total_mib, reps);
    std::printf("cat          median %.3f s  min %.3f s  %.0f MiB/s\n", cat_med, cat_times.Min(),
                total_mib / cat_med);
    std::printf("manualMerge  median %.3f s  min %.3f s  %.0f MiB/s\n", merge_med,
                merge_times.Min(), total_mib / merge_med);
    std::printf("ratio (merge throughput / cat throughput, medians): %.2f\n", cat_med / merge_med);

    lumra::recording::MergeRequest request;
    request.segments_dir = seg_dir;
    request.output_path = out;
    request.format = "ts";
    auto t0 = Clock::now();
    lumra::recording::MergeResult result = lumra::recording::MergeSegments(request);
    double t = Seconds(Clock::now() - t0);
    std::printf(
        "mergeSegments (size check, fsync, rename, segment removal): %.3f s  %.0f MiB/s  %s\n", t,
        total_mib / t, result.complete ? "complete" : result.status.message().c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 1;
}
