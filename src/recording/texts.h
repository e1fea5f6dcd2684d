// Texts of the segment captures that sources, users and tools see: the error
// a stalled built-in reader ends with, the request headers it sends, the
// user agent of every request for a source stream, and the log line of
// ffmpeg's standard error.
#pragma once

#include <string_view>

#include "ffmpeg/texts.h"

namespace lumra::recording {

// A source that sent nothing usable for the stall limit.
inline constexpr std::string_view kNativeIngestStalled = "native ingest stalled";

// The request headers of the built-in reader, in the order sent; the user
// agent is the one ffmpeg is given.
inline constexpr std::string_view kIngestUserAgent = kFFmpegUserAgent;
struct FixedHeader {
  std::string_view name;
  std::string_view value;
};
inline constexpr FixedHeader kNativeIngestHeaders[] = {
    {"User-Agent", kIngestUserAgent}, {"Cache-Control", "no-cache"},
    {"Pragma", "no-cache"},           {"Accept", "*/*"},
    {"Connection", "keep-alive"},
};

// One line of ffmpeg's standard error (its passwords masked).
inline constexpr std::string_view kFFmpegStderrLog = "ffmpeg: {}";

}  // namespace lumra::recording
