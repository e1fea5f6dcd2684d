// The built-in transport-stream reader: one segment of a recording whose
// source is a plain MPEG transport stream over http or https, read with the
// server's own HTTP client instead of ffmpeg.
//
// runNativeHTTPIngestSegment sends one GET (the fixed headers of
// kNativeIngestHeaders, HTTP/1.1, at most 10 redirects to http or https,
// proxy from the environment, no compression) and writes the body into the
// segment file from the first packet boundary on (TsAligner), in whole
// 32 KiB units while the source sends faster than it is read, and
// everything received whenever the source pauses. The segment ends:
//  - at control.end() (or after 24 days, what a 32-bit libcurl time limit
//    holds), on a stop, or when the body ends: ok;
//  - when nothing arrives for the stall limit (counted from the moment the
//    request is sent, so a server that accepts and never answers counts),
//    or when no packet boundary has been found within it:
//    kNativeIngestStalled;
//  - on a status outside 200..299: "http status 404" (no file);
//  - on a network error before the end time and without a stop: that error.
// The segment file (0644) is created only after a 2xx status and deleted
// again when nothing was written into it. A failed write (a full disk) does
// not end the segment: the reader goes on, logs the first failure of the
// segment and counts the bytes lost. Written data is forced to disk every
// few seconds (sync_interval), after every sync_bytes and at the end, so a
// power cut loses seconds of the recording, not all of it. The syncs in
// between run on a thread of the segment's own, so the reading never waits
// for the disk; the segment ends only once its last data is synced.
//
// Runs on the calling thread (the session's capture task); the stop and the
// cancel registered with the control end it within milliseconds from any
// thread (plus the wait for a sync in progress and the final sync).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "recording/segment.h"

namespace lumra::recording {

struct NativeIngestOptions {
  // Without a byte from the source (or, before the first packet boundary,
  // without a boundary) for this long the segment ends as stalled.
  std::chrono::milliseconds stall_limit{10'000};
  // Written data is synced to disk (fdatasync) at this interval and at the
  // end of the segment.
  std::chrono::milliseconds sync_interval{4'000};
  // After this many bytes a sync starts at once (or as soon as the one in
  // progress ends), so that a fast source does not pile up unsynced data
  // between the timed syncs, nor leave much for the final one.
  int64_t sync_bytes = int64_t{32} << 20;
};

SegmentOutcome runNativeHTTPIngestSegment(const std::string& url, const std::string& segment_path,
                                          SegmentControl& control,
                                          const NativeIngestOptions& options = {});

}  // namespace lumra::recording
