// Log lines of recording sessions whose exact text users and tools rely on.
#pragma once

#include <string_view>

namespace lumra::recording {

inline constexpr std::string_view kLogRecordingStart =
    "recording start: format={} url={} name={} duration={}s";
inline constexpr std::string_view kLogStopRequested = "recording stop requested";
inline constexpr std::string_view kLogSegmentError = "ffmpeg exited: {}";

}  // namespace lumra::recording
