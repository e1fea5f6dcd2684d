// Log lines of recording sessions: start, stop, retries, finalization,
// recovery at start and finalization at shutdown.
#pragma once

#include <chrono>
#include <string_view>

namespace lumra::recording {

// Every early end of a segment before the end time costs this pause.
inline constexpr std::chrono::milliseconds kRetryPause{10'000};
// A start waits at most this long for the capture of the recording it
// stopped to end (a killed ffmpeg exits within moments).
inline constexpr std::chrono::milliseconds kCaptureEndWait{15'000};
// The time SIGTERM gives running recordings to stop and be merged.
inline constexpr std::chrono::milliseconds kShutdownFinalizeLimit{60'000};

inline constexpr std::string_view kLogRecordingStart =
    "recording start: format={} url={} name={} duration={}s";
inline constexpr std::string_view kLogNativeIngest =
    "recording: reading {} with the built-in HTTP reader (transport stream mode)";
inline constexpr std::string_view kLogStopRequested = "recording stop requested";
inline constexpr std::string_view kLogSegmentError = "ffmpeg exited: {}";
inline constexpr std::string_view kLogRefusedURL =
    "recording refused: the source is not an http or https URL: {}";
inline constexpr std::string_view kLogRefusedShutdown = "recording refused: the server is stopping";
inline constexpr std::string_view kLogSourceComplete =
    "recording source complete: {} was captured to its end";
inline constexpr std::string_view kLogSaved = "recording saved: {} ({} bytes, {} s)";
inline constexpr std::string_view kLogRecordFailed = "recording session record in {}: {}";
inline constexpr std::string_view kLogSegmentsDirFailed = "recording segments dir {}: {}";
inline constexpr std::string_view kLogResuming = "recording recovery: resuming {} until {}";
inline constexpr std::string_view kLogRecoverFinalize = "recording recovery: finalizing {}";
inline constexpr std::string_view kLogRecoverDone =
    "recording recovery: {} was merged before the interruption";
inline constexpr std::string_view kLogRecoverEmpty = "recording recovery: no data in {}; removed";
inline constexpr std::string_view kLogRecoverBadRecord = "recording recovery: {} left alone: {}";
inline constexpr std::string_view kLogShutdownWaiting =
    "recording shutdown: stopping and finalizing {} recording(s)";
inline constexpr std::string_view kLogShutdownTimeout =
    "recording shutdown: finalization did not end within {} s; segments kept for recovery at "
    "the next start";

}  // namespace lumra::recording
