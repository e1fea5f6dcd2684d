// The process-wide logger. Every line is the local date and time with
// microseconds, a space and the message. There are no levels: warnings are
// lines that begin "warning:".
//
// Before InitLogging, and again after ResetLoggingForTest, LogLine writes the
// line to standard error itself, with the time to the second, before it
// returns: a failure to start must reach the terminal.
//
// After InitLogging, LogLine never does I/O. It stamps the line with the time
// of the call and appends it to a bounded queue (kLogQueueMaxLines lines or
// kLogQueueMaxBytes bytes); one writer thread, started by the first
// InitLogging and living for the rest of the process, takes the lines in
// order and writes each to standard output and then to the size-capped log
// file. A standard output that nobody reads therefore stalls only the writer
// (and with it the file): callers, the event loops among them, go on. While the queue is full new
// lines are dropped and counted, and the writer reports them with one line
// "warning: log queue full, N lines dropped" in the place where they went
// missing. A line is on disk shortly after LogLine returns, not when it
// returns; FlushLogs waits for it.
//
// Thread-safe: whole lines never interleave, and lines logged by one thread
// keep their order.
//
// Locks (none is ever held while another is taken):
//  - the queue lock guards the queue, the dropped-line counts, the
//    started/stopped state and which file the writer writes to. Callers hold
//    it only to append; the writer only to take one line. No I/O under it.
//  - the capture lock guards the list of ScopedLogCaptures; held only to
//    copy or change that list, never while a capture is called.
//  - the standard error lock makes each line written before InitLogging one
//    whole line; it is taken only on that path.
//  - RotatingLogWriter's own lock, taken inside its Write by the writer thread.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "log/texts.h"

namespace lumra {

// The queue between the callers and the log writer holds at most this many
// lines and this many bytes of text, whichever is reached first. A line
// that finds the queue empty is always taken, whatever its size.
inline constexpr size_t kLogQueueMaxLines = 4096;
inline constexpr size_t kLogQueueMaxBytes = 1 << 20;

// The longest FlushLogs (and a "fatal:" line) waits for the writer, so that
// a standard output nobody reads cannot hang the end of the process.
inline constexpr std::chrono::milliseconds kLogFlushTimeout{2000};

// LogLine logs one message (a line feed is added unless it ends in one).
// After InitLogging it returns without waiting for any I/O, except for a
// message that begins "fatal:", which it hands to LogLineSync: such a line is
// followed by std::abort, and a queued line would die with the process.
void LogLine(std::string_view message);

// The longest a "fatal:" line (LogLineSync) waits for a writer that keeps
// writing: a slowly read standard output or a loaded machine.
inline constexpr std::chrono::milliseconds kLogSyncLongest{20000};

// LogLineSync logs one message like LogLine and then waits until it and
// every line before it have been written, as long as the writer goes on
// writing: it gives up once the writer has written nothing for
// kLogFlushTimeout (a standard output nobody reads), and after
// kLogSyncLongest in any case. It is taken by the queue even when the queue
// is full. For the last line before the process aborts.
void LogLineSync(std::string_view message);

template <typename... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// FlushLogs waits until every line queued before the call has been written to
// standard output and the log file, or until timeout has passed. Returns
// true when everything was written, false on timeout (standard output not
// being read). Returns true at once before InitLogging. Call it where the
// process ends normally.
bool FlushLogs(std::chrono::milliseconds timeout = kLogFlushTimeout);

// InitLogging creates "<data_dir>/logs" and points the logger at standard
// output and "<data_dir>/logs/lumra-server.log". Returns the log file path.
Result<std::string> InitLogging(const std::string& data_dir);

// ResetLoggingForTest puts the logger back into its pre-start state: it
// flushes what is queued (as FlushLogs), then stops writing to the log file;
// later lines go to standard error. The writer thread stays, idle.
void ResetLoggingForTest();

namespace log_internal {
struct CaptureSlot;
}

// ScopedLogCapture hands every message logged while it lives (without the
// time stamp and line feed) to a callback, besides the normal sinks. The
// callback runs in the logging thread, inside LogLine, with no logger lock
// held; several threads may call it at once. The destructor waits until no
// call of the callback is running, so the callback may use whatever the
// capture's owner holds. The callback must not log, nor end its own capture.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(std::function<void(std::string_view)> sink);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

 private:
  std::shared_ptr<log_internal::CaptureSlot> slot_;
};

}  // namespace lumra
