// Making one snapshot picture with ffmpeg: a fixed series of argument
// variants, tried one after another until one leaves a non-empty JPEG, with
// every failure logged and, when all fail, a diagnostic probe of the source.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ffmpeg/capabilities.h"
#include "ffmpeg/discovery.h"
#include "snapshot/texts.h"

namespace lumra::snapshot {

// compactLogMessage trims text, turns every run of white space (line breaks
// too) into one space and gives "-" for an empty result; with limit above
// zero a longer text is cut to its first limit bytes followed by "...".
std::string compactLogMessage(std::string_view text, size_t limit);

// isLikelyTSInput tells whether a path or URL names a transport stream: its
// trimmed, lowercased text ends in ".ts" or ".mpegts" or contains ".ts?", or
// it parses as a URL whose path (query and fragment cut off, escapes decoded)
// ends in ".ts" or ".mpegts". False for a blank text.
bool isLikelyTSInput(std::string_view path_or_url);

// snapshotInputVariants lists the input arguments to try, each ending with
// "-i" and the source exactly as given: five for a transport stream (long
// and short probing, each without and with a forced mpegts format, then
// plain), only the plain one for anything else.
std::vector<std::vector<std::string>> snapshotInputVariants(const std::string& source);

// SnapshotOutputArgs: "-f image2 -vcodec mjpeg -update 1", or "-f mjpeg"
// when the ffmpeg has the mjpeg encoder but no image2 muxer. "-update 1"
// makes image2 write one file under the name as given, so that a "%d" in a
// name is never taken for a sequence number.
std::vector<std::string> SnapshotOutputArgs(const ffmpegCapabilities& caps);

// SnapshotAttemptArgs is the argument list of attempt 1 to 9 within one
// input variant, writing the picture to write_path: plain, input seeks to 3,
// 10 and 20 s, output seek to 3 s, key frames only, the first I-frame
// scaled to 1280 wide, regenerated time stamps with corrupt packets
// dropped, and the thumbnail filter scaled to 1280 wide.
std::vector<std::string> SnapshotAttemptArgs(int attempt, const std::vector<std::string>& input,
                                             const std::vector<std::string>& output,
                                             const std::string& write_path);

// SnapshotPicturePath is target with the extension of its last element
// replaced by ".jpg" (appended when there is none).
std::string SnapshotPicturePath(const std::string& target);

struct CaptureLimits {
  std::chrono::milliseconds attempt = kAttemptTimeLimit;  // one ffmpeg run
  std::chrono::milliseconds series = kSeriesTimeLimit;    // all attempts of one capture
  std::chrono::milliseconds diagnostics = kDiagnosticsTimeLimit;
};

struct SnapshotCapturerOptions {
  // The snapshot ffmpeg choice (FFmpegSelector::snapshotFFmpegCapabilitySnapshot).
  std::function<ffmpegCapabilities()> snapshot_choice;
  // FFmpegPath of the launch configuration: the executable when the choice
  // has no path, and the first candidate listed in the missing-decoder report.
  std::function<std::string()> configured_ffmpeg_path;
  // Where the candidates of the missing-decoder report are looked for.
  FFmpegPlaces places;
  CaptureLimits limits;
};

struct CaptureResult {
  std::string path;  // the picture written; empty on failure
  bool ok = false;
};

// SnapshotCapturer runs the capture series on its caller's thread.
//
// Ownership: owned by Snapshots (or a test). Thread-safe: captures may run on
// several threads at once, also for the same picture. No lock is held while
// ffmpeg runs; the only state shared between calls is the atomic
// missing-decoder flag. A stop request on the token kills a running ffmpeg
// and ends the capture at once, without the failure summary.
class SnapshotCapturer {
 public:
  SnapshotCapturer(SnapshotCapturerOptions options, std::stop_token stop);
  SnapshotCapturer(const SnapshotCapturer&) = delete;
  SnapshotCapturer& operator=(const SnapshotCapturer&) = delete;

  // captureSnapshotWithFFmpeg takes a picture from source for target (whose
  // extension becomes ".jpg") and returns the picture path and true once an
  // attempt left a non-empty picture. Each attempt writes a fresh hidden file
  // beside the picture and renames it onto the picture only when it holds
  // something, so a failed attempt never removes or damages a picture that
  // another capture put there, and a partly written file is never seen under
  // the picture's name. Returns (empty, false) for a blank source or target,
  // an ffmpeg without an H.264 decoder (reported once per process) or
  // without image output (reported every time), when every attempt failed
  // (summary and diagnostics logged), when the series limit ran out, and on
  // a stop request.
  CaptureResult captureSnapshotWithFFmpeg(const std::string& source, const std::string& target);

  // logSnapshotFailureDiagnostics logs the source file's size, mode and
  // modification time (or why it cannot be examined), the snapshot ffmpeg's
  // features, and the outcome of decoding one video frame of the source
  // under the diagnostics time limit. Nothing for a blank source.
  void logSnapshotFailureDiagnostics(const std::string& source);

 private:
  std::string Executable(const ffmpegCapabilities& caps) const;

  // Constant after construction.
  const SnapshotCapturerOptions options_;
  const std::stop_token stop_;

  // Set by the first capture that finds no H.264 decoder.
  std::atomic<bool> snapshotMissingDecoderWarned_{false};
};

}  // namespace lumra::snapshot
