/*
 * Picks one of two capture paths for each segment from the session's plan and returns that path's
 * outcome unchanged.
 */
#include "recording/capture.h"

#include <fmt/format.h>

#include "base/redact.h"
#include "log/log.h"
#include "recording/format.h"

namespace lumra::recording {

SegmentOutcome CaptureSegment(recordingSession& session, const std::string& segment_path,
                              const CaptureOptions& options) {
  const SessionPlan& plan = session.plan();
  if (supportsNativeHTTPIngestForURL(plan.url)) {
    Log("recording: reading {} with the built-in HTTP reader (transport stream mode)",
        RedactURLPasswords(plan.url));
    return runNativeHTTPIngestSegment(plan.url, segment_path, session, options.native);
  }
  // For "hls", say, this is false, so even a clean ffmpeg exit leaves source_complete unset.
  const bool finite = plan.format == "mp4" || plan.format == "mkv";
  // Both callbacks run anew for each ffmpeg segment; an empty one would throw here.
  return runFFmpegSegment(options.ffmpeg_path(), buildFFmpegArgs(plan.url, options.capabilities()),
                          segment_path, finite, session, options.ffmpeg);
}

}  // namespace lumra::recording
