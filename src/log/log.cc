#include "log/log.h"

#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <vector>

#include "base/files.h"
#include "base/mutex.h"
#include "base/path.h"
#include "log/rotating_writer.h"

namespace lumra {
namespace log_internal {

// One ScopedLogCapture's callback and the number of its calls now running.
// Loggers hold a reference while they call it, so the count outlives the
// capture that waits for it to reach zero.
struct CaptureSlot {
  explicit CaptureSlot(std::function<void(std::string_view)> s) : sink(std::move(s)) {}
  const std::function<void(std::string_view)> sink;
  std::atomic<int> calls{0};
};

}  // namespace log_internal

namespace {

using log_internal::CaptureSlot;

// Virtual size; the writer touches a few pages of it.
constexpr size_t kWriterStackBytes = 256 * 1024;

// One line waiting for the writer: the text with its time stamp and line
// feed, its number in the order of queueing (from 1), and how many lines were
// dropped after it because the queue was full.
struct QueuedLine {
  std::string text;
  uint64_t seq = 0;
  uint64_t dropped_after = 0;
};

// The logger's state, made on first use and never destroyed: the writer
// thread uses it until the process ends, also after main has returned.
struct LoggerState {
  // The queue lock and what it guards.
  Mutex mu;
  std::condition_variable queued_cv;    // a line was queued; the writer waits
  std::condition_variable written_cv;   // the writer finished a line; flushes wait
  bool started GUARDED_BY(mu) = false;  // InitLogging ran, no reset since
  bool writer_running GUARDED_BY(mu) = false;
  std::shared_ptr<RotatingLogWriter> file GUARDED_BY(mu);  // null: standard output only
  std::deque<QueuedLine> queue GUARDED_BY(mu);
  size_t queued_bytes GUARDED_BY(mu) = 0;    // text bytes in queue
  uint64_t last_queued GUARDED_BY(mu) = 0;   // seq of the last line queued
  uint64_t last_written GUARDED_BY(mu) = 0;  // seq of the last line written

  // The capture lock and what it guards.
  Mutex captures_mu;
  std::vector<std::shared_ptr<CaptureSlot>> captures GUARDED_BY(captures_mu);
  // The size of captures, read without the lock so that logging without a
  // capture (always, outside tests) skips it.
  std::atomic<size_t> capture_count{0};

  // Serialises the lines written to standard error before start.
  Mutex stderr_mu;
};

LoggerState& State() {
  static LoggerState* state = new LoggerState();  // lives for the whole process
  return *state;
}

// Condition waits on a Mutex held by a MutexLock in the caller.
void Wait(std::condition_variable& cv, Mutex& mu) REQUIRES(mu) {
  std::unique_lock<std::mutex> lock(mu.native(), std::adopt_lock);
  cv.wait(lock);
  lock.release();
}

bool WaitUntil(std::condition_variable& cv, Mutex& mu,
               std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
  std::unique_lock<std::mutex> lock(mu.native(), std::adopt_lock);
  const bool woken = cv.wait_until(lock, deadline) == std::cv_status::no_timeout;
  lock.release();
  return woken;
}

void WriteAllFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// A formatted line: "YYYY/MM/DD HH:MM:SS.uuuuuu message\n". seconds_end is
// where the seconds end, so the microseconds can be cut for standard error.
struct StampedLine {
  std::string text;
  size_t seconds_end = 0;
};

StampedLine FormatLine(const struct timeval& tv, std::string_view message) {
  struct tm tm {};
  ::localtime_r(&tv.tv_sec, &tm);
  char stamp[64];
  size_t n = ::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tm);
  char us[16];
  const int un = std::snprintf(us, sizeof(us), ".%06ld ", static_cast<long>(tv.tv_usec));
  StampedLine out;
  out.text.reserve(n + static_cast<size_t>(un) + message.size() + 1);
  out.text.append(stamp, n);
  out.seconds_end = n;
  out.text.append(us, static_cast<size_t>(un));
  out.text += message;
  if (out.text.back() != '\n') out.text += '\n';
  return out;
}

StampedLine FormatLineNow(std::string_view message) {
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  return FormatLine(tv, message);
}

// Standard output first, then the file. The file gets the line even when
// standard output is closed or broken: a daemon started without a terminal
// must still keep its log.
void WriteOut(std::string_view line, RotatingLogWriter* file) {
  WriteAllFd(STDOUT_FILENO, line);
  if (file != nullptr) file->Write(line);
}

void WriterLoop(LoggerState& s) {
  for (;;) {
    QueuedLine line;
    std::shared_ptr<RotatingLogWriter> file;
    {
      MutexLock lock(s.mu);
      while (s.queue.empty()) Wait(s.queued_cv, s.mu);
      line = std::move(s.queue.front());
      s.queue.pop_front();
      s.queued_bytes -= line.text.size();
      file = s.file;
    }
    WriteOut(line.text, file.get());
    if (line.dropped_after > 0) {
      WriteOut(
          FormatLineNow(fmt::format("warning: log queue full, {} lines dropped", line.dropped_after)).text,
          file.get());
    }
    {
      MutexLock lock(s.mu);
      s.last_written = line.seq;
    }
    s.written_cv.notify_all();
  }
}

void* WriterMain(void* state) {
  WriterLoop(*static_cast<LoggerState*>(state));
  return nullptr;
}

// Waits until the line numbered seq has been written, or until deadline.
bool WaitWritten(LoggerState& s, uint64_t seq, std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(s.mu);
  while (s.last_written < seq) {
    if (!WaitUntil(s.written_cv, s.mu, deadline)) return s.last_written >= seq;
  }
  return true;
}

// Waits until the line numbered seq has been written, while the writer
// makes progress: until it has written nothing for kLogFlushTimeout, or
// until kLogSyncLongest has passed.
bool WaitWrittenWhileWriting(LoggerState& s, uint64_t seq) {
  const auto longest = std::chrono::steady_clock::now() + kLogSyncLongest;
  MutexLock lock(s.mu);
  uint64_t seen = s.last_written;
  auto idle_until = std::chrono::steady_clock::now() + kLogFlushTimeout;
  while (s.last_written < seq) {
    if (!WaitUntil(s.written_cv, s.mu, std::min(idle_until, longest))) {
      if (s.last_written >= seq) return true;
      if (s.last_written == seen || std::chrono::steady_clock::now() >= longest) return false;
    }
    if (s.last_written != seen) {
      seen = s.last_written;
      idle_until = std::chrono::steady_clock::now() + kLogFlushTimeout;
    }
  }
  return true;
}

void CallCaptures(LoggerState& s, std::string_view message) {
  if (s.capture_count.load() == 0) return;
  std::vector<std::shared_ptr<CaptureSlot>> slots;
  {
    MutexLock lock(s.captures_mu);
    slots = s.captures;
    for (const auto& slot : slots) slot->calls.fetch_add(1);
  }
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  for (const auto& slot : slots) {
    try {
      slot->sink(message);
    } catch (...) {
      // A capture's failure stays out of the code that logged.
    }
    if (slot->calls.fetch_sub(1) == 1) slot->calls.notify_all();
  }
}

// Logs one message; with sync, also waits for it to be written. A sync line
// is queued even when the queue is full.
void Emit(std::string_view message, bool sync) {
  LoggerState& s = State();
  CallCaptures(s, message);
  StampedLine line = FormatLineNow(message);
  bool started = false;
  uint64_t seq = 0;
  {
    MutexLock lock(s.mu);
    started = s.started;
    if (started) {
      if (sync || s.queue.empty() ||
          (s.queue.size() < kLogQueueMaxLines &&
           s.queued_bytes + line.text.size() <= kLogQueueMaxBytes)) {
        seq = ++s.last_queued;
        s.queued_bytes += line.text.size();
        s.queue.push_back(QueuedLine{std::move(line.text), seq});
      } else {
        // The lost line comes after every line queued so far and before any
        // line queued later: it is counted on the last line queued, and the
        // writer reports the count right after writing that line.
        ++s.queue.back().dropped_after;
      }
    }
  }
  if (!started) {
    // Before start: synchronous, the time to the second.
    line.text.erase(line.seconds_end, line.text.find(' ', line.seconds_end) - line.seconds_end);
    MutexLock lock(s.stderr_mu);
    WriteAllFd(STDERR_FILENO, line.text);
    return;
  }
  if (seq == 0) return;  // dropped
  s.queued_cv.notify_one();
  if (sync) WaitWrittenWhileWriting(s, seq);
}

}  // namespace

void LogLine(std::string_view message) { Emit(message, message.starts_with(kLogFatalPrefix)); }

void LogLineSync(std::string_view message) { Emit(message, true); }

bool FlushLogs(std::chrono::milliseconds timeout) {
  LoggerState& s = State();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  uint64_t seq = 0;
  {
    MutexLock lock(s.mu);
    seq = s.last_queued;
  }
  return WaitWritten(s, seq, deadline);
}

Result<std::string> InitLogging(const std::string& data_dir) {
  const std::string dir = JoinPath(data_dir, kLogDirName);
  if (Status st = MakeDirs(dir); !st.ok()) return Status::Wrap("create logs dir", st);
  const std::string path = JoinPath(dir, kLogFileName);
  auto file = std::make_shared<RotatingLogWriter>(path, kLogMaxBytes);
  LoggerState& s = State();
  bool start_writer = false;
  {
    MutexLock lock(s.mu);
    start_writer = !s.writer_running;
    s.writer_running = true;
  }
  if (start_writer) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kWriterStackBytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    const int err = pthread_create(&tid, &attr, &WriterMain, &s);
    pthread_attr_destroy(&attr);
    if (err != 0) {
      MutexLock lock(s.mu);
      s.writer_running = false;
      return Status::Errno("start log writer", err);
    }
  }
  MutexLock lock(s.mu);
  s.file = std::move(file);
  s.started = true;
  return path;
}

void ResetLoggingForTest() {
  LoggerState& s = State();
  {
    MutexLock lock(s.mu);
    s.started = false;  // from here on lines go to standard error
  }
  FlushLogs();
  MutexLock lock(s.mu);
  s.file.reset();
}

ScopedLogCapture::ScopedLogCapture(std::function<void(std::string_view)> sink)
    : slot_(std::make_shared<log_internal::CaptureSlot>(std::move(sink))) {
  LoggerState& s = State();
  MutexLock lock(s.captures_mu);
  s.captures.push_back(slot_);
  s.capture_count.store(s.captures.size());
}

ScopedLogCapture::~ScopedLogCapture() {
  LoggerState& s = State();
  {
    MutexLock lock(s.captures_mu);
    std::erase(s.captures, slot_);
    s.capture_count.store(s.captures.size());
  }
  // A logger that copied the list before the erase may still be calling the
  // sink; what the sink refers to must outlive that call.
  for (int n = slot_->calls.load(); n != 0; n = slot_->calls.load()) slot_->calls.wait(n);
}

}  // namespace lumra
