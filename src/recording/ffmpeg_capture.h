// Segment capture by ffmpeg: one segment of a recording whose source is not
// a plain transport stream over http(s) (playlists, media files, other
// protocols). ffmpeg copies the source's streams unchanged into an MPEG
// transport stream on its standard output, which the server writes into
// the segment file.
//
// buildFFmpegArgs forms the argument list from the executable's
// capabilities; runFFmpegSegment runs one segment with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ffmpeg/capabilities.h"
#include "recording/segment.h"

namespace lumra::recording {

// buildFFmpegArgs returns, in this order:
//  1. "-hide_banner" "-loglevel" "warning";
//  2. with caps.supportsReconnect: "-reconnect" "1" "-reconnect_streamed" "1"
//     "-reconnect_at_eof" "1" "-reconnect_delay_max" "10", except that the
//     end-of-file pair is left out for an HLS or DASH source
//     (recordingFormat): the end of a live playlist is no broken
//     connection, and ffmpeg reconnecting there loops without ever reading
//     a segment; and for a media file ("mp4", "mkv"), whose end is the end
//     of the recording: ffmpeg reconnecting there would never exit, and the
//     file would be captured again and again;
//  3. with caps.supportsUserAgent: "-user_agent" "LUMRA-Recorder/1.0";
//  4. with caps.supportsHeaders: "-headers" and the no-cache header lines;
//  5. with caps.supportsLiveStartIndex, when the lowercased URL (query
//     included) contains ".m3u8": "-live_start_index" "-1";
//  6. "-i" and the URL exactly as given;
//  7. "-c" "copy" "-f" "mpegts" "pipe:1".
std::vector<std::string> buildFFmpegArgs(std::string_view url, const ffmpegCapabilities& caps);

struct FFmpegSegmentOptions {
  // Without output from ffmpeg for this long (counted from its start when
  // nothing came yet) it is killed; checked at every watchdog tick, so the
  // kill comes between stall_limit and stall_limit + watchdog_tick.
  std::chrono::milliseconds stall_limit{10'000};
  std::chrono::milliseconds watchdog_tick{2'000};
  // At the recording's end ffmpeg is asked to finish (SIGTERM); one still
  // running this much later is killed.
  std::chrono::milliseconds terminate_grace{5'000};
  // Written data is synced to disk (fdatasync) at this interval and at the
  // end of the segment; after every sync_bytes its write-out is started.
  std::chrono::milliseconds sync_interval{4'000};
  int64_t sync_bytes = int64_t{8} << 20;
};

// runFFmpegSegment captures one segment into segment_path with ffmpeg_path
// (a path, or a bare name looked up on PATH) run with args (an argument
// list, never a shell); args normally come from buildFFmpegArgs.
//
// Nothing is created when the recording is stopped or past its end already
// (ok). Otherwise the segment file (0644) is created and ffmpeg started in
// its own process group; a start failure is returned as the error and the
// file removed. The kill of the process is registered with the control; a
// session stopped meanwhile (registration refused) kills it at once: ok,
// nothing kept. Then standard output is copied into the file until it
// ends, and standard error is logged line by line as "ffmpeg: <line>"
// (with the passwords of URLs in it masked).
//
// The segment ends when ffmpeg exits, or when the server ends it:
//  - killed when stall_limit passes without output;
//  - at control.end() asked to finish (SIGTERM), killed after
//    terminate_grace: a segment never runs longer than that past the end;
//  - killed on a stop (the registered cancel, or the control's stop token).
// The outcome's status is ffmpeg's end ("exit status 1", "signal: killed",
// ok for exit status 0). The file is kept when data arrived, else removed.
// source_complete is set for a finite source (a media file) that ffmpeg
// copied to its end by itself: data arrived and none was lost, exit status
// 0, and the server did not end it. A failed write (a full disk) does not end the segment: it
// is logged once and the bytes counted as lost.
//
// Runs on the calling thread (the session's capture task) with two helper
// threads (watchdog, standard-error logger), both joined before it returns.
// The registered cancel may be called from any thread, also after the
// return (then it does nothing).
SegmentOutcome runFFmpegSegment(const std::string& ffmpeg_path,
                                const std::vector<std::string>& args,
                                const std::string& segment_path, bool finite_source,
                                SegmentControl& control, const FFmpegSegmentOptions& options = {});

}  // namespace lumra::recording
