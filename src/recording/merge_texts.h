// Names and texts of the segment merge that other programs and later runs
// of the server rely on: the segment file names, the concatenation list
// that ffmpeg reads, the temporary file that recovery removes, and the log
// lines of a failed finalization.
#pragma once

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
// Start-up recovery removes such files by this name.
inline constexpr std::string_view kMergeTempInfix = ".merging";

// Log lines.
inline constexpr std::string_view kLogNoSegments =
    "recording finalize: no segments produced for {}";
inline constexpr std::string_view kLogConcatFailed =
    "ffmpeg concat failed: {}, falling back to manual merge";
inline constexpr std::string_view kLogManualMergeFailed = "manual merge failed: {}";
inline constexpr std::string_view kLogNoMergedOutput =
    "recording finalize failed: no merged output generated for {}";

}  // namespace lumra::recording
