// The process-wide logger. Every line is written as the local date and time
// with microseconds, a space and the message, to standard output and to the
// size-capped log file once InitLogging has run; before that, to standard
// error with the time to the second. There are no levels: warnings are lines
// that begin "warning:". Thread-safe: whole lines never interleave.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace lumra {

// LogLine writes one message (a line feed is added unless it ends in one).
void LogLine(std::string_view message);

template <typename... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// InitLogging creates "<data_dir>/logs" and points the logger at standard
// output and "<data_dir>/logs/lumra-server.log". Returns the log file path.
Result<std::string> InitLogging(const std::string& data_dir);

// ResetLoggingForTest puts the logger back into its pre-start state.
void ResetLoggingForTest();

// ScopedLogCapture hands every message logged while it lives (without the
// time stamp and line feed) to a callback, besides the normal sinks.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(std::function<void(std::string_view)> sink);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

 private:
  std::function<void(std::string_view)> sink_;
};

}  // namespace lumra
