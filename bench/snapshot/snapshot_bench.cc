// Time to a snapshot picture from a ten-minute recording.
//
// Makes a ten-minute transport stream (H.264 test pattern, 160x120, 25 fps,
// a key frame every 2 s) in a temporary folder with the given ffmpeg, then
// measures, in turns within every repetition:
//  - reference: one plain "ffmpeg -ss 3 -i file -frames:v 1 out.jpg";
//  - captureSnapshotWithFFmpeg on the file (the capture series; its first
//    attempt succeeds on a sound file);
//  - captureSnapshotFromFileIfNeeded, the path a finished recording takes:
//    the candidate lookup, the capture and the sidecar update.
// Each picture (and sidecar) is removed before the next run. Prints median
// and minimum of N repetitions and the ratios of the medians to the
// reference.
//
// Usage: lumra_snapshot_bench [repetitions] [ffmpeg path] [minutes]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ffmpeg/capabilities.h"
#include "library/metadata.h"
#include "process/run.h"
#include "snapshot/capture.h"
#include "snapshot/snapshots.h"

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

// A temporary folder removed with its content at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/lumra_snapshot_bench_XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string exe = argc > 2 ? argv[2] : "/usr/bin/ffmpeg";
  const int minutes = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;

  TempDir dir;
  if (dir.path().empty()) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 2;
  }
  const std::string rec = dir.path() + "/Bench_20240101_200000.ts";
  const std::string picture = dir.path() + "/Bench_20240101_200000.jpg";
  const std::string plain_out = dir.path() + "/plain.jpg";

  const auto made_at = Clock::now();
  lumra::process::RunOptions make_options;
  make_options.time_limit = std::chrono::minutes(30);
  lumra::process::RunResult made = lumra::process::Run(
      {exe,
       {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
        "testsrc=size=160x120:rate=25", "-t", std::to_string(minutes * 60), "-c:v", "libx264",
        "-preset", "ultrafast", "-g", "50", "-f", "mpegts", rec}},
      make_options);
  if (!made.status.ok()) {
    std::fprintf(stderr, "cannot make the recording: %s\n%s\n", made.status.message().c_str(),
                 made.output.c_str());
    return 2;
  }
  const double make_s = std::chrono::duration<double>(Clock::now() - made_at).count();

  lumra::ffmpegCapabilities caps = lumra::probeFFmpegCapabilities(exe);
  lumra::snapshot::SnapshotsOptions options;
  options.capture.snapshot_choice = [caps] { return caps; };
  options.capture.configured_ffmpeg_path = [exe] { return exe; };
  options.recordings_dir = [&dir] { return dir.path(); };
  options.is_video_file = [](std::string_view) { return true; };
  lumra::snapshot::Snapshots snapshots(options);

  bool all_ok = true;
  auto clean = [&] {
    std::error_code ec;
    std::filesystem::remove(picture, ec);
    std::filesystem::remove(plain_out, ec);
    std::filesystem::remove(lumra::library::MetadataSidecarPath(rec), ec);
  };
  (void)lumra::process::Run({exe, {"-hide_banner", "-version"}});  // warm the caches

  Series plain, capture, from_file;
  for (int i = 0; i < reps; ++i) {
    clean();
    plain.Time([&] {
      lumra::process::RunResult r =
          lumra::process::Run({exe, {"-ss", "3", "-i", rec, "-frames:v", "1", plain_out}});
      all_ok = all_ok && r.status.ok() && std::filesystem::file_size(plain_out) > 0;
    });
    clean();
    capture.Time([&] {
      lumra::snapshot::CaptureResult r = snapshots.captureSnapshotWithFFmpeg(rec, rec);
      all_ok = all_ok && r.ok && r.path == picture;
    });
    clean();
    from_file.Time([&] { all_ok = snapshots.captureSnapshotFromFileIfNeeded(rec, rec) && all_ok; });
  }
  clean();

  std::printf("ffmpeg: %s, recording %d min (%.1f MB, made in %.1f s), %d repetitions\n",
              exe.c_str(), minutes, static_cast<double>(std::filesystem::file_size(rec)) / 1e6,
              make_s, reps);
  std::printf("%-48s median %8.1f ms  min %8.1f ms\n",
              "reference: ffmpeg -ss 3 -i file -frames:v 1", plain.Median(), plain.Min());
  std::printf("%-48s median %8.1f ms  min %8.1f ms  = %.2f x reference\n",
              "captureSnapshotWithFFmpeg", capture.Median(), capture.Min(),
              capture.Median() / plain.Median());
  std::printf("%-48s median %8.1f ms  min %8.1f ms  = %.2f x reference\n",
              "captureSnapshotFromFileIfNeeded (with sidecar)", from_file.Median(), from_file.Min(),
              from_file.Median() / plain.Median());
  if (!all_ok) {
    std::printf("warning: a run failed or left no picture\n");
    return 1;
  }
  return 0;
}
