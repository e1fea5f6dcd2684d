// Merging a recording's segment files into the one recording file.
//
// The segments are the only copy of a recording until the merged file is
// on disk, so the merge never touches them before that: it writes into a
// hidden temporary file beside the output, checks it (the byte merge: its
// size is the sum of the segments' sizes; an ffmpeg concatenation: its
// stream layout and its duration against the segments'), flushes it to
// disk, renames it onto the output and flushes the directory. Only then are
// the segments and their directory removed. On any failure the segments stay
// where they are, the temporary file is removed, and the reason is logged.
// A crash can leave a temporary file or a concatenation list behind;
// start-up recovery removes them with RemoveLeftoverMergeFiles.
//
// Every function here runs on the caller's thread (the recording's own
// task) and takes no lock; the ffmpeg and ffprobe runs block that thread,
// each with a time limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "base/status.h"

namespace lumra::recording {

// discoverSegmentFiles lists the segment files in dir: entries that are not
// directories, whose names begin "part_" and end ".ts" and whose size is
// above zero, joined with dir and sorted in ascending byte order. An
// unreadable directory gives an empty list.
std::vector<std::string> discoverSegmentFiles(const std::string& dir);

// OrderSegments sorts segment paths into merge order: by the number in
// their "part_<number>.ts" names (so part_100000 follows part_99999); paths
// with equal numbers keep their order; paths without such a name go last,
// in byte order.
void OrderSegments(std::vector<std::string>& segments);

// CollectSegments gives the segments to merge, in merge order: the
// session's list (segments that received data, in completion order), then
// every segment found in segments_dir (may be empty) that is not in the list
// (exact path comparison); files that are missing or empty are left out.
std::vector<std::string> CollectSegments(const std::vector<std::string>& session_list,
                                         const std::string& segments_dir);

// ConcatListText is the ffmpeg concatenation list for segments: one line
// "file '<path>'" each, every ' inside a path written as '\''.
std::string ConcatListText(const std::vector<std::string>& segments);

// manualMerge creates or truncates output (0644) and appends every segment's
// bytes in order (copy_file_range, else through one 1 MiB buffer). Returns
// the first error; what was written before it stays in output.
Status manualMerge(const std::vector<std::string>& segments, const std::string& output);

// What ffprobe (or ffmpeg's own listing) tells about a media file.
struct MediaInfo {
  double duration_seconds = 0;
  // The streams in order, "video:h264,audio:aac".
  std::string layout;
};

// ProbeMedia describes path with ffprobe when ffprobe is not empty, else by
// reading the listing of "ffmpeg -i path". The probe is killed after 60 s or
// on a stop. Errors: the run's failure, or a listing without a duration.
Result<MediaInfo> ProbeMedia(const std::string& ffprobe, const std::string& ffmpeg,
                             const std::string& path, std::stop_token stop = {});

// MergeTempPath is the hidden file a merge into output writes first:
// "<dir>/.<name>.merging<ext>" (ext: output's extension, if any).
std::string MergeTempPath(const std::string& output);

struct MergeRequest {
  // The session's segments that received data, in completion order.
  std::vector<std::string> segment_list;
  // The session's segments directory (may be empty): searched for further
  // segments, and removed with everything in it after a durable merge.
  std::string segments_dir;
  std::string output_path;
  // The source format word of the recording: "ts" is merged byte by byte,
  // every other word by ffmpeg's concatenation first.
  std::string format;
  // The recording ffmpeg.
  std::string ffmpeg_path;
  // ffprobe for checking a concatenation; when empty, the ffprobe beside
  // ffmpeg_path (on the search path when ffmpeg_path is a bare name) is
  // used if there is one, else ffmpeg's own listing.
  std::string ffprobe_path;
  // A file (the session's record) removed, and its directory flushed,
  // once the output is durable and before any segment is removed: whoever
  // finds the record afterwards finds every segment too.
  std::string session_record;
  // Cuts the merge: its ffmpeg and ffprobe runs are killed, and a cut
  // concatenation is not followed by the byte merge (the segments stay).
  // The concatenation has a time limit of its own besides (two minutes and
  // a second per 4 MiB of segments).
  std::stop_token stop;
};

struct MergeResult {
  // The output holds every segment and is on disk (file and directory
  // flushed). Only then were the segments removed.
  bool complete = false;
  int64_t size = 0;     // bytes of the output when complete
  size_t segments = 0;  // segments collected (merged, when complete)
  // Why the merge failed (ok when complete).
  Status status;
};

// MergeSegments collects the request's segments and merges them into the
// output as the file comment says: no segment gives an incomplete result
// (logged "recording finalize: no segments produced for <output>"); one
// segment is flushed and renamed onto the output; several are merged (ffmpeg
// concatenation for formats other than "ts", checked, with the byte merge as
// fallback; the byte merge alone for "ts"). A failure is logged
// ("recording finalize failed: no merged output generated for <output>")
// and leaves every segment in place. The recording's duration is the
// session's business (its captured spans), not the merge's.
MergeResult MergeSegments(const MergeRequest& request);

// RemoveLeftoverMergeFiles deletes what a merge interrupted by a crash left
// in dir: hidden merge temporary files and concatenation lists. Returns how
// many files it removed. For start-up recovery, before any merge can run.
size_t RemoveLeftoverMergeFiles(const std::string& dir);

}  // namespace lumra::recording
