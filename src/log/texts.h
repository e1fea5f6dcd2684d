// Fixed texts of the logger: the log file's place in the data directory and
// its rotation, and the prefix that makes a line be written before the call
// returns.
#pragma once

#include <string_view>

namespace lumra {

// The log file is kLogFileName in the directory kLogDirName of the data
// directory; the file it rotates to has kLogRotatedSuffix appended.
inline constexpr std::string_view kLogDirName = "logs";
inline constexpr std::string_view kLogFileName = "lumra-server.log";
inline constexpr std::string_view kLogRotatedSuffix = ".1";

// A message that begins with this announces that the process ends next
// (std::abort follows); LogLine waits until it is written.
inline constexpr std::string_view kLogFatalPrefix = "fatal:";

}  // namespace lumra
