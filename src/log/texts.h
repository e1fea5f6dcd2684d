// Fixed texts and limits of the logger: the line that reports lines lost to a
// full queue, the size of that queue, and how long a flush waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace lumra {

// Written by the log writer after the last line that made it into the queue
// before a run of lost lines; the placeholder is how many were lost.
inline constexpr std::string_view kLogQueueFullWarning =
    "warning: log queue full, {} lines dropped";

// A message that begins with this announces that the process ends next
// (std::abort follows); LogLine waits until it is written.
inline constexpr std::string_view kLogFatalPrefix = "fatal:";

// The queue between the callers and the log writer holds at most this many
// lines and this many bytes of text, whichever is reached first. A line
// that finds the queue empty is always taken, whatever its size.
inline constexpr size_t kLogQueueMaxLines = 4096;
inline constexpr size_t kLogQueueMaxBytes = 1 << 20;

// The longest FlushLogs (and a "fatal:" line) waits for the writer, so that
// a standard output nobody reads cannot hang the end of the process.
inline constexpr std::chrono::milliseconds kLogFlushTimeout{2000};

}  // namespace lumra
