/*
 * Runs ffmpeg again and again with different arguments until one run leaves a picture that can be
 * renamed into place. A capture first checks the features of the chosen ffmpeg, then walks the
 * input variants in an outer loop and the numbered attempts in an inner one, all under one
 * deadline. The attempts share one temporary file, which must be gone before the next run, because
 * its existence and size decide whether that run succeeded. Failures are gathered for one summary
 * line, and a diagnostic run follows it. A stop request ends the work without either.
 */
#include "snapshot/capture.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>

#include "base/path.h"
#include "base/status.h"
#include "base/strings.h"
#include "base/url.h"
#include "library/metadata.h"
#include "log/log.h"
#include "process/run.h"

namespace lumra::snapshot {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a longer suffix the subtraction would wrap around and
  // substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Compares exact bytes, so callers pass lowercased text.
bool HasTSPathSuffix(std::string_view path) {
  return EndsWith(path, ".ts") || EndsWith(path, ".mpegts");
}

// For log lines only. Nothing is quoted, so a path with a space cannot be told from two arguments
// here; the run itself gets the list.
std::string Join(const std::string& exe, const std::vector<std::string>& args) {
  std::string s = exe;
  for (const std::string& a : args) {
    s += ' ';
    s += a;
  }
  return s;
}

// ModeText is the permission bits in the ten-character listing form, with
// the file type first ("-rw-r--r--", "drwxr-xr-x").
std::string ModeText(mode_t mode) {
  char type = '-';
  if (S_ISDIR(mode)) type = 'd';
  if (S_ISLNK(mode)) type = 'l';
  if (S_ISFIFO(mode)) type = 'p';
  if (S_ISSOCK(mode)) type = 's';
  if (S_ISCHR(mode)) type = 'c';
  if (S_ISBLK(mode)) type = 'b';
  std::string s(1, type);
  const char* rwx = "rwxrwxrwx";
  // The mask starts at the owner's read bit and moves right once per letter. For 0640 it meets
  // 0400, 0200 and 0040, which gives "rw-r-----".
  for (int i = 0; i < 9; ++i) s += (mode & (0400 >> i)) ? rwx[i] : '-';
  return s;
}

// UTCText is a time in RFC 3339 form in UTC, to the second.
std::string UTCText(time_t t) {
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// TempPicture is the hidden file one capture writes into, beside the
// picture. Remove() deletes what an attempt left; the destructor removes it
// unless it was renamed onto the picture.
class TempPicture {
 public:
  explicit TempPicture(const std::string& picture) {
    // One counter for all threads of the process. Together with the process id and the random
    // number it keeps captures of the same picture from sharing a file.
    static std::atomic<uint64_t> counter{0};
    uint64_t random = 0;
    // Does not wait for the system's random pool; if no full number comes back, the clock value
    // takes its place.
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
      random = static_cast<uint64_t>(steady_clock::now().time_since_epoch().count());
    }
    // The file lies in the picture's own directory, so the later rename stays within one directory
    // and can replace the picture in one step.
    path_ =
        JoinPath(DirName(picture), fmt::format(kCaptureTempName, ::getpid(), ++counter, random));
  }
  ~TempPicture() { Remove(); }
  TempPicture(const TempPicture&) = delete;
  TempPicture& operator=(const TempPicture&) = delete;

  const std::string& path() const { return path_; }
  void Remove() {
    // The result is ignored, since an attempt may have left no file at all. The path is kept, so
    // the next attempt can write to the same name.
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // MoveTo renames the file onto target; afterwards nothing is removed.
  Status MoveTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return Status::Errno(fmt::format("rename {} {}", path_, target), errno);
    }
    // An empty path turns the destructor's Remove into a no-op.
    path_.clear();
    return Status::Ok();
  }

 private:
  std::string path_;
};

// The last failure of a capture, for its summary line.
struct Failures {
  int count = 0;
  std::string err{kEmptyText};
  std::string cmd{kEmptyText};
  std::string detail{kEmptyText};

  // Overwrites the texts of the failure before, so only the newest is kept while the count goes
  // on. Each text is shortened to its own limit.
  void Record(std::string_view e, const std::string& c, const std::string& d) {
    ++count;
    err = compactLogMessage(e, kErrLimit);
    cmd = compactLogMessage(c, kCmdLimit);
    detail = compactLogMessage(d, kDetailLimit);
  }
};

}  // namespace

std::string compactLogMessage(std::string_view text, size_t limit) {
  std::string out;
  for (std::string_view field : Fields(text)) {
    if (!out.empty()) out += ' ';
    out += field;
  }
  if (out.empty()) return std::string(kEmptyText);
  // The limit counts bytes after compaction and leaves out the mark: " ab   cd " becomes "ab cd",
  // and with limit 4 the result is "ab c...".
  if (limit > 0 && out.size() > limit) {
    out.resize(limit);
    out += kCutMark;
  }
  return out;
}

bool isLikelyTSInput(std::string_view path_or_url) {
  const std::string t = ToLowerAscii(TrimSpace(path_or_url));
  if (t.empty()) return false;
  if (HasTSPathSuffix(t) || t.find(".ts?") != std::string::npos) return true;
  const std::optional<Url> url = ParseUrl(t);
  return url && HasTSPathSuffix(url->path);
}

std::vector<std::vector<std::string>> snapshotInputVariants(const std::string& source) {
  std::vector<std::vector<std::string>> variants;
  // ffmpeg reads -analyzeduration in microseconds and -probesize in bytes, so the first pair
  // allows 1000 s and 500 MB, the second 300 s and 150 MB. Each extra variant costs another full
  // round of attempts.
  if (isLikelyTSInput(source)) {
    variants.push_back({"-analyzeduration", "1000000000", "-probesize", "500000000", "-i", source});
    variants.push_back({"-analyzeduration", "1000000000", "-probesize", "500000000", "-f", "mpegts",
                        "-i", source});
    variants.push_back({"-analyzeduration", "300000000", "-probesize", "150000000", "-i", source});
    variants.push_back({"-analyzeduration", "300000000", "-probesize", "150000000", "-f", "mpegts",
                        "-i", source});
  }
  variants.push_back({"-i", source});
  return variants;
}

std::vector<std::string> SnapshotOutputArgs(const ffmpegCapabilities& caps) {
  // An ffmpeg with neither feature would get the image2 form here; captureSnapshotWithFFmpeg turns
  // such a one away first.
  if (!caps.supportsImage2Muxer && caps.supportsMJPEGEncoder) return {"-f", "mjpeg"};
  return {"-f", "image2", "-vcodec", "mjpeg", "-update", "1"};
}

std::vector<std::string> SnapshotAttemptArgs(int attempt, const std::vector<std::string>& input,
                                             const std::vector<std::string>& output,
                                             const std::string& write_path) {
  // Options before the input apply to it (seeks, time stamps), options
  // after it to the output.
  std::vector<std::string> before;
  std::vector<std::string> after;
  // Attempt 1 takes the default branch and adds nothing. At most one of the two lists is filled
  // per attempt.
  switch (attempt) {
    case 2:
      before = {"-ss", "00:00:03"};
      break;
    case 3:
      before = {"-ss", "00:00:10"};
      break;
    case 4:
      before = {"-ss", "00:00:20"};
      break;
    case 5:
      after = {"-ss", "00:00:03"};
      break;
    case 6:
      after = {"-skip_frame", "nokey"};
      break;
    case 7:
      // One backslash before the comma: it keeps the comma inside eq() from
      // splitting the filter chain.
      after = {"-vf", "select='eq(pict_type\\,I)',scale=1280:-2"};
      break;
    case 8:
      before = {"-fflags", "+genpts+discardcorrupt"};
      break;
    case 9:
      // With -2 ffmpeg derives the height from the aspect ratio and keeps it even: 1920x1080
      // becomes 1280x720.
      after = {"-vf", "thumbnail,scale=1280:-2"};
      break;
    default:
      break;
  }
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "warning"};
  args.insert(args.end(), before.begin(), before.end());
  args.insert(args.end(), input.begin(), input.end());
  args.insert(args.end(), after.begin(), after.end());
  args.insert(args.end(), {"-frames:v", "1"});
  args.insert(args.end(), output.begin(), output.end());
  // "-y" lets ffmpeg overwrite without asking. The output path has to stay last, after all the
  // options that apply to it.
  args.insert(args.end(), {"-q:v", "2", "-y", write_path});
  return args;
}

std::string SnapshotPicturePath(const std::string& target) {
  return library::SidecarBase(target) + std::string(kSnapshotExt);
}

SnapshotCapturer::SnapshotCapturer(SnapshotCapturerOptions options, std::stop_token stop)
    : options_(std::move(options)), stop_(std::move(stop)) {}

std::string SnapshotCapturer::Executable(const ffmpegCapabilities& caps) const {
  std::string exe(TrimSpace(caps.path));
  // Only the path of the choice is trimmed. The result is empty when neither source names an
  // executable.
  if (exe.empty() && options_.configured_ffmpeg_path) exe = options_.configured_ffmpeg_path();
  return exe;
}

CaptureResult SnapshotCapturer::captureSnapshotWithFFmpeg(const std::string& source,
                                                          const std::string& target) {
  if (TrimSpace(source).empty() || TrimSpace(target).empty()) return {};
  const std::string picture = SnapshotPicturePath(target);
  // Asked once per capture, so all attempts use the same executable and output form. The function
  // must be set, as calling an empty std::function throws.
  const ffmpegCapabilities caps = options_.snapshot_choice();
  const std::string exe = Executable(caps);

  if (!caps.supportsH264Decoder) {
    // exchange returns the old value, so among threads arriving together just one sees false and
    // writes the report.
    if (!snapshotMissingDecoderWarned_.exchange(true)) {
      Log(kNoH264DecoderLine, exe);
      const std::string configured =
          options_.configured_ffmpeg_path ? options_.configured_ffmpeg_path() : std::string();
      for (const ffmpegCapabilities& c :
           listFFmpegCandidateCapabilities(configured, options_.places)) {
        Log(kCandidateLine, c.path, c.supportsH264Decoder, c.supportsImage2Muxer,
            c.supportsMJPEGEncoder, c.supportsHTTP, c.supportsHTTPS);
      }
    }
    return {};
  }
  // One of the two features is enough to go on.
  if (!caps.supportsImage2Muxer && !caps.supportsMJPEGEncoder) {
    Log(kNoImageOutputLine, exe, caps.supportsImage2Muxer, caps.supportsMJPEGEncoder);
    return {};
  }

  const std::vector<std::string> output = SnapshotOutputArgs(caps);
  // Fixed once, before the first variant, so later variants get only the time the earlier ones
  // left.
  const auto series_deadline = steady_clock::now() + options_.limits.series;
  TempPicture temp(picture);
  Failures failures;
  int attempts = 0;
  bool out_of_time = false;
  for (const std::vector<std::string>& input : snapshotInputVariants(source)) {
    for (int n = 1; n <= kAttemptsPerVariant && !out_of_time; ++n) {
      if (stop_.stop_requested()) return {};
      // Rounded up, so a remainder below one millisecond still counts as 1 ms and zero means that
      // the deadline has passed.
      const auto left = std::chrono::ceil<milliseconds>(series_deadline - steady_clock::now());
      if (left <= milliseconds::zero()) {
        out_of_time = true;
        break;
      }
      const std::vector<std::string> args = SnapshotAttemptArgs(n, input, output, temp.path());
      ++attempts;
      const std::string cmd = Join(exe, args);
      process::RunOptions run_options;
      // The last run is cut to what remains: with 300 ms per attempt and 700 ms in all, a third
      // attempt gets at most 100 ms.
      run_options.time_limit = std::min(options_.limits.attempt, left);
      run_options.stop = stop_;
      const process::RunResult run = process::Run({exe, args}, run_options);
      // No summary or diagnostics after a stop; the destructor of temp deletes what the killed run
      // wrote.
      if (run.cancelled) return {};
      const std::string cmd_text = compactLogMessage(cmd, kCmdLimit);
      const std::string detail = compactLogMessage(run.output, kDetailLimit);

      // A failed run is discarded even if it wrote something, since that picture may be
      // incomplete.
      if (!run.status.ok()) {
        const std::string err =
            run.timed_out ? fmt::format(kAttemptTimedOutText, run_options.time_limit.count(),
                                        run.status.message())
                          : run.status.message();
        failures.Record(fmt::format(kExitErrorText, err), cmd, run.output);
        Log(kAttemptFailedLine, source, picture, n, err, cmd_text, detail);
        // A leftover would pass the size test below if the next run exited with success but wrote
        // nothing.
        temp.Remove();
        continue;
      }
      struct stat st {};
      // ffmpeg can exit with success without having written a frame, so the exit status alone does
      // not prove a picture.
      if (::stat(temp.path().c_str(), &st) != 0) {
        const std::string stat_err = Status::Errno("stat " + temp.path(), errno).message();
        failures.Record(fmt::format(kStatErrorText, stat_err), cmd, run.output);
        Log(kAttemptNoOutputLine, source, picture, n, cmd_text, detail, stat_err);
        continue;
      }
      // The rename is the only step that touches the final name, so an earlier picture stays until
      // a non-empty one is ready.
      if (st.st_size > 0) {
        const Status moved = temp.MoveTo(picture);
        if (moved.ok()) return {picture, true};
        failures.Record(fmt::format(kRenameErrorText, moved.message()), cmd, run.output);
        Log(kAttemptRenameFailedLine, source, picture, n, moved.message());
        temp.Remove();
        continue;
      }
      failures.Record(kOutputEmptyText, cmd, run.output);
      Log(kAttemptEmptyLine, source, picture, n, static_cast<long long>(st.st_size), cmd_text,
          detail);
      temp.Remove();
    }
    // The break above leaves only the attempt loop; this one ends the variants as well.
    if (out_of_time) break;
  }
  if (out_of_time) Log(kSeriesTimeLimitLine, source, picture, options_.limits.series.count());
  // Each attempt that gets this far has recorded exactly one failure, so both counts agree. If the
  // time was up before the first attempt, both are 0 and the texts keep their placeholder.
  Log(kCaptureFailedLine, source, target, attempts, failures.count, failures.err, failures.cmd,
      failures.detail);
  logSnapshotFailureDiagnostics(source);
  return {};
}

void SnapshotCapturer::logSnapshotFailureDiagnostics(const std::string& source_in) {
  const std::string source(TrimSpace(source_in));
  if (source.empty()) return;
  struct stat st {};
  // A URL source fails here too. That is only logged, and the probe below still runs.
  if (::stat(source.c_str(), &st) != 0) {
    Log(kDiagStatErrorLine, source, Status::Errno("stat " + source, errno).message());
  } else {
    Log(kDiagStatLine, source, static_cast<long long>(st.st_size), ModeText(st.st_mode),
        UTCText(st.st_mtim.tv_sec));
  }
  const ffmpegCapabilities caps = options_.snapshot_choice();
  const std::string exe = Executable(caps);
  Log(kDiagFFmpegLine, exe, caps.supportsH264Decoder, caps.supportsImage2Muxer,
      caps.supportsMJPEGEncoder, caps.supportsHTTP, caps.supportsHTTPS);

  // Decode one frame of the first video stream into nothing.
  const std::vector<std::string> args = {
      "-hide_banner", "-loglevel", "info", "-analyzeduration", "300000000", "-probesize",
      "150000000",    "-i",        source, "-map",            "0:v:0",     "-frames:v",
      "1",            "-f",        "null", "-"};
  const std::string cmd = compactLogMessage(Join(exe, args), kDiagCmdLimit);
  process::RunOptions run_options;
  // A limit of its own, so the probe also runs after the series has used up its time, and a failed
  // capture can last longer than the series limit.
  run_options.time_limit = options_.limits.diagnostics;
  run_options.stop = stop_;
  const process::RunResult run = process::Run({exe, args}, run_options);
  if (run.cancelled) return;
  // Tested before the status, because a run killed at its limit also reports a failed status.
  if (run.timed_out) {
    Log(kDiagProbeTimeoutLine, source, cmd, compactLogMessage(run.output, kDetailLimit));
  } else if (!run.status.ok()) {
    Log(kDiagProbeFailedLine, source, run.status.message(), cmd,
        compactLogMessage(run.output, kDetailLimit));
  } else {
    Log(kDiagProbeSuccessLine, source, cmd, compactLogMessage(run.output, kDiagSuccessDetailLimit));
  }
}

}  // namespace lumra::snapshot
