// Fixed texts of the segment merge: file names it makes, the ffmpeg and
// ffprobe arguments, and its log lines (fmt syntax). Kept apart from the
// other texts of the recording engine so each piece owns its own header.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace lumra::recording {

// Segment files of a session: "part_" + a five-digit number + ".ts".
inline constexpr std::string_view kSegmentPrefix = "part_";
inline constexpr std::string_view kSegmentSuffix = ".ts";

// The ffmpeg concatenation list sits beside the output: output path + this.
inline constexpr std::string_view kConcatListSuffix = ".parts.txt";
// One list line: "file '" + path (each ' written as '\'') + "'\n".
inline constexpr std::string_view kConcatListLineStart = "file '";
inline constexpr std::string_view kConcatListLineEnd = "'\n";
inline constexpr std::string_view kConcatListQuotedQuote = "'\\''";

// A merge writes "." + output name + kMergeTempInfix + output extension
// beside the output and renames it onto the output once it is checked and on
// disk. The extension stays last so that ffmpeg still knows the format.
inline constexpr std::string_view kMergeTempInfix = ".merging";

// The byte merge's copy buffer (used where copy_file_range cannot copy).
inline constexpr size_t kMergeBufferSize = size_t{1} << 20;

// Time limits of the media probes that check a concatenation.
inline constexpr std::chrono::milliseconds kProbeTimeLimit{60'000};

// A concatenation is accepted when its duration differs from the sum of
// the segments' durations by at most kDurationSlackBase +
// kDurationSlackPerSegment per segment + kDurationSlackShare of the sum
// (container durations are rounded to frames and packets at every joint).
inline constexpr double kDurationSlackBase = 1.0;
inline constexpr double kDurationSlackPerSegment = 0.25;
inline constexpr double kDurationSlackShare = 0.02;

// Log lines.
inline constexpr std::string_view kLogNoSegments =
    "recording finalize: no segments produced for {}";
inline constexpr std::string_view kLogConcatFailed =
    "ffmpeg concat failed: {}, falling back to manual merge";
inline constexpr std::string_view kLogManualMergeFailed = "manual merge failed: {}";
inline constexpr std::string_view kLogNoMergedOutput =
    "recording finalize failed: no merged output generated for {}";
inline constexpr std::string_view kLogSegmentsKept =
    "recording finalize: keeping {} segment(s) of {} in place: {}";
inline constexpr std::string_view kLogLeftoverRemoved = "removed leftover merge file {}";

// Error texts of the concatenation check.
inline constexpr std::string_view kErrLayoutDiffers = "segments differ in stream layout ({} vs {})";
inline constexpr std::string_view kErrOutputEmpty = "concatenated output is empty";
inline constexpr std::string_view kErrOutputLayout =
    "concatenated output has streams {}, segments {}";
inline constexpr std::string_view kErrDuration =
    "concatenated output lasts {:.2f}s, segments {:.2f}s";
inline constexpr std::string_view kErrSizeMismatch = "merged {} bytes, segments hold {}";
inline constexpr std::string_view kErrNoDuration = "no duration in ffmpeg's listing of {}";

}  // namespace lumra::recording
