#include "log/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

#include "base/files.h"
#include "base/mutex.h"
#include "base/path.h"
#include "log/rotating_writer.h"

namespace lumra {
namespace {

struct LoggerState {
  Mutex mu;
  std::unique_ptr<RotatingLogWriter> file GUARDED_BY(mu);
  std::vector<std::function<void(std::string_view)>*> captures GUARDED_BY(mu);
};

LoggerState& State() {
  static LoggerState* state = new LoggerState();  // lives for the whole process
  return *state;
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

std::string Stamp(bool micros) {
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  struct tm tm {};
  ::localtime_r(&tv.tv_sec, &tm);
  char buf[64];
  size_t n = ::strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S", &tm);
  std::string out(buf, n);
  if (micros) {
    char us[16];
    std::snprintf(us, sizeof(us), ".%06ld", static_cast<long>(tv.tv_usec));
    out += us;
  }
  return out;
}

}  // namespace

void LogLine(std::string_view message) {
  LoggerState& s = State();
  MutexLock lock(s.mu);
  for (auto* capture : s.captures) {
    std::string_view m = message;
    if (!m.empty() && m.back() == '\n') m.remove_suffix(1);
    (*capture)(m);
  }
  std::string line = Stamp(s.file != nullptr);
  line += ' ';
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  if (!s.file) {
    WriteAllFd(STDERR_FILENO, line);
    return;
  }
  // The file gets the line even when standard output is closed or broken: a
  // daemon started without a terminal must still keep its log.
  WriteAllFd(STDOUT_FILENO, line);
  s.file->Write(line);
}

Result<std::string> InitLogging(const std::string& data_dir) {
  const std::string dir = JoinPath(data_dir, "logs");
  if (Status st = MakeDirs(dir); !st.ok()) return Status::Wrap("create logs dir", st);
  const std::string path = JoinPath(dir, "lumra-server.log");
  LoggerState& s = State();
  MutexLock lock(s.mu);
  s.file = std::make_unique<RotatingLogWriter>(path, kLogMaxBytes);
  return path;
}

void ResetLoggingForTest() {
  LoggerState& s = State();
  MutexLock lock(s.mu);
  s.file.reset();
}

ScopedLogCapture::ScopedLogCapture(std::function<void(std::string_view)> sink)
    : sink_(std::move(sink)) {
  LoggerState& s = State();
  MutexLock lock(s.mu);
  s.captures.push_back(&sink_);
}

ScopedLogCapture::~ScopedLogCapture() {
  LoggerState& s = State();
  MutexLock lock(s.mu);
  std::erase(s.captures, &sink_);
}

}  // namespace lumra
