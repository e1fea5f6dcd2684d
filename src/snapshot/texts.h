// Fixed texts and limits of the snapshot subsystem: the picture names, the
// limits, the error texts and the log lines (fmt syntax; flags print as
// true/false).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace lumra::snapshot {

// Picture names. A recording's picture is its sidecar base with kSnapshotExt;
// the other extensions of library::kPictureExtensions are accepted when a
// picture is looked for.
inline constexpr std::string_view kSnapshotExt = ".jpg";

// A capture writes into a hidden file of this form beside the picture
// (process id, a counter and random hex digits in the middle) and renames it
// onto the picture once it holds something.
inline constexpr std::string_view kCaptureTempName = ".snapshot-{}-{}-{:016x}.jpg";

// Limits. Each ffmpeg attempt and the whole series of a capture have a time
// limit, so that a hanging ffmpeg cannot hold a recording's finalization.
inline constexpr std::chrono::milliseconds kAttemptTimeLimit{20'000};
inline constexpr std::chrono::milliseconds kSeriesTimeLimit{120'000};
inline constexpr std::chrono::milliseconds kDiagnosticsTimeLimit{8'000};
// Background snapshot tasks running at once; the rest wait in a queue.
inline constexpr size_t kMaxRunningTasks = 2;
// Recordings whose background capture failed that are remembered, so that
// they are not tried again on every listing.
inline constexpr size_t kMaxRememberedFailures = 4096;
// The first finished segment of a recording is pictured this long after it
// is reported.
inline constexpr std::chrono::milliseconds kSegmentSnapshotDelay{2'000};

// compactLogMessage limits (bytes) of the texts in the log lines.
inline constexpr size_t kCmdLimit = 1000;
inline constexpr size_t kDetailLimit = 2400;
inline constexpr size_t kErrLimit = 320;
inline constexpr size_t kDiagCmdLimit = 800;
inline constexpr size_t kDiagSuccessDetailLimit = 1200;
// The placeholder for an empty text and the mark of a cut one.
inline constexpr std::string_view kEmptyText = "-";
inline constexpr std::string_view kCutMark = "...";

// Attempts per input variant.
inline constexpr int kAttemptsPerVariant = 9;

// Error texts recorded for the failure summary.
inline constexpr std::string_view kExitErrorText = "ffmpeg_exit_error={}";
inline constexpr std::string_view kStatErrorText = "snapshot_stat_error={}";
inline constexpr std::string_view kOutputEmptyText = "snapshot_output_empty";
inline constexpr std::string_view kRenameErrorText = "snapshot_rename_error={}";
// The run's error of an attempt killed at its time limit.
inline constexpr std::string_view kAttemptTimedOutText = "time limit of {} ms reached: {}";

// Log lines.
inline constexpr std::string_view kNoH264DecoderLine =
    "snapshot disabled: ffmpeg has no h264 decoder (path={}). Install/select a full ffmpeg build "
    "with h264 decoder to enable snapshots from .ts recordings.";
inline constexpr std::string_view kCandidateLine =
    "snapshot ffmpeg candidate: path={} h264={} image2={} mjpeg={} http={} https={}";
inline constexpr std::string_view kNoImageOutputLine =
    "snapshot disabled: selected ffmpeg lacks usable image output support (path={} image2={} "
    "mjpeg={}).";
inline constexpr std::string_view kAttemptFailedLine =
    "snapshot capture attempt failed: source={} target={} attempt={} err={} cmd={} detail={}";
inline constexpr std::string_view kAttemptNoOutputLine =
    "snapshot capture attempt produced no output file: source={} target={} attempt={} cmd={} "
    "detail={} statErr={}";
inline constexpr std::string_view kAttemptEmptyLine =
    "snapshot capture attempt produced empty file: source={} target={} attempt={} size={} cmd={} "
    "detail={}";
inline constexpr std::string_view kAttemptRenameFailedLine =
    "snapshot capture attempt could not move its picture into place: source={} target={} "
    "attempt={} err={}";
inline constexpr std::string_view kSeriesTimeLimitLine =
    "snapshot capture stopped at its time limit: source={} target={} limit_ms={}";
inline constexpr std::string_view kCaptureFailedLine =
    "snapshot capture failed: source={} target={} attempts={} failures={} lastErr={} lastCmd={} "
    "lastDetail={}";
inline constexpr std::string_view kDiagStatErrorLine =
    "snapshot diagnostics: source={} stat_error={}";
inline constexpr std::string_view kDiagStatLine =
    "snapshot diagnostics: source={} size={} mode={} mod={}";
inline constexpr std::string_view kDiagFFmpegLine =
    "snapshot diagnostics ffmpeg: path={} h264={} image2={} mjpeg={} http={} https={}";
inline constexpr std::string_view kDiagProbeTimeoutLine =
    "snapshot diagnostics probe timeout: source={} cmd={} detail={}";
inline constexpr std::string_view kDiagProbeFailedLine =
    "snapshot diagnostics probe failed: source={} err={} cmd={} detail={}";
inline constexpr std::string_view kDiagProbeSuccessLine =
    "snapshot diagnostics probe success: source={} cmd={} detail={}";

}  // namespace lumra::snapshot
