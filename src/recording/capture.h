// How the engine captures one segment: transport streams over http(s) with
// the built-in reader, everything else with the recording ffmpeg.
#pragma once

#include <functional>
#include <string>

#include "ffmpeg/capabilities.h"
#include "recording/ffmpeg_capture.h"
#include "recording/native_ingest.h"
#include "recording/session.h"

namespace lumra::recording {

struct CaptureOptions {
  // The recording ffmpeg and what it can do (the server's choice).
  std::function<std::string()> ffmpeg_path;
  std::function<ffmpegCapabilities()> capabilities;
  FFmpegSegmentOptions ffmpeg;
  NativeIngestOptions native;
};

// CaptureSegment captures one segment of session into segment_path: with
// the built-in reader when supportsNativeHTTPIngestForURL holds for the
// session's URL (ffmpeg is never run for those), else with ffmpeg copying
// the source's streams into a transport stream. A plain media file ("mp4",
// "mkv") that ffmpeg copies to its end is complete.
SegmentOutcome CaptureSegment(recordingSession& session, const std::string& segment_path,
                              const CaptureOptions& options);

}  // namespace lumra::recording
