#include "log/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "testing/temp_dir.h"

namespace lumra {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

using ::lumra::testing::TempDir;

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);  // an unterminated last line: never a whole one
      break;
    }
    lines.push_back(text.substr(0, nl + 1));
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The message of one whole line "YYYY/MM/DD HH:MM:SS.uuuuuu message\n", or
// nothing when the line does not have that form.
std::optional<std::string_view> MessageOf(std::string_view line) {
  static constexpr std::string_view kForm = "dddd/dd/dd dd:dd:dd.dddddd ";
  if (line.size() < kForm.size() + 1 || line.back() != '\n') return std::nullopt;
  for (size_t i = 0; i < kForm.size(); ++i) {
    const bool ok = kForm[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kForm[i];
    if (!ok) return std::nullopt;
  }
  return line.substr(kForm.size(), line.size() - kForm.size() - 1);
}

std::optional<int64_t> NumberAfter(std::string_view text, std::string_view prefix,
                                   std::string_view suffix = "") {
  if (!text.starts_with(prefix) || !text.ends_with(suffix)) return std::nullopt;
  text = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The count of a "warning: log queue full, N lines dropped" line.
std::optional<int64_t> DroppedCount(std::string_view message) {
  return NumberAfter(message, "warning: log queue full, ", " lines dropped");
}

std::string ReadOrEmpty(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  return text ? *text : std::string();
}

// Points standard output at fd.
void RedirectStdout(int fd) {
  std::fflush(stdout);
  ::dup2(fd, STDOUT_FILENO);
}

// Points standard output at /dev/null; a pipe that had it sees its end.
void StdoutToDevNull() {
  UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  RedirectStdout(null.get());
}

// Standard output replaced by a pipe whose other end is read from
// StartReading on, on a thread of its own.
class StdoutPipe {
 public:
  StdoutPipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    read_end_.reset(p[0]);
    RedirectStdout(p[1]);
    ::close(p[1]);
  }
  ~StdoutPipe() { Finish(); }
  bool ok() const { return read_end_.valid(); }

  void StartReading() {
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(read_end_.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  // Ends the pipe (standard output goes to /dev/null) and returns all that
  // was read.
  const std::string& Finish() {
    StdoutToDevNull();
    if (reader_.joinable()) reader_.join();
    return text_;
  }

 private:
  UniqueFd read_end_;
  std::string text_;
  std::thread reader_;
};

// Tests that take over standard output run in a fresh process of their own
// (the writer thread, once started, writes to whatever fd 1 is). The body
// returns its findings; an empty text is a pass. A watchdog ends a child that
// hangs, so a blocking LogLine fails the test instead of stalling it.
[[noreturn]] void RunBody(const std::function<std::string()>& body) {
  ::alarm(60);
  const std::string problems = body();
  std::fputs(problems.c_str(), stderr);
  std::fflush(stderr);
  ::_exit(problems.empty() ? 0 : 1);
}

// The body is a lambda, commas and all. Anything on the child's standard
// error (a sanitizer's report among them) fails the test too.
#define EXPECT_ISOLATED_PASS(...)                                                          \
  do {                                                                                     \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                        \
    EXPECT_EXIT(RunBody(__VA_ARGS__), ::testing::ExitedWithCode(0), ::testing::IsEmpty()); \
  } while (0)

TEST(AsyncLog, LinesArriveInOrderOnThePipeAndInTheFile) {
  EXPECT_ISOLATED_PASS([]() -> std::string {
    TempDir dir;
    StdoutPipe out;
    if (!out.ok()) return "pipe";
    out.StartReading();
    Result<std::string> path = InitLogging(dir.path());
    if (!path) return "init: " + path.error().message();
    constexpr int kLines = 3000;  // fewer than the queue holds: none is dropped
    for (int i = 0; i < kLines; ++i) Log("line {:05}", i);
    // A generous bound: the lines, not the time, are checked here.
    if (!FlushLogs(milliseconds(30'000))) return "flush timed out with standard output being read";
    const std::string& piped = out.Finish();
    if (ReadOrEmpty(*path) != piped) return "file and standard output differ";
    std::vector<std::string_view> lines = SplitLines(piped);
    if (lines.size() != kLines) return "lines: " + std::to_string(lines.size());
    for (int i = 0; i < kLines; ++i) {
      std::optional<std::string_view> m = MessageOf(lines[i]);
      if (!m || NumberAfter(*m, "line ") != i) return "out of order at " + std::string(lines[i]);
    }
    return "";
  });
}

TEST(AsyncLog, StalledStandardOutputDropsAndCountsInsteadOfBlocking) {
  EXPECT_ISOLATED_PASS([]() -> std::string {
    TempDir dir;
    StdoutPipe out;
    if (!out.ok()) return "pipe";
    Result<std::string> path = InitLogging(dir.path());
    if (!path) return "init: " + path.error().message();
    std::atomic<int> captured{0};
    ScopedLogCapture capture([&](std::string_view) { captured.fetch_add(1); });

    // Nobody reads the pipe: it fills, the writer blocks in it, the queue
    // fills. Every call must still return (the watchdog ends the child
    // otherwise), and captures still see every line at once.
    constexpr int64_t kLines = 20000;
    for (int64_t i = 0; i < kLines; ++i) Log("stalled {:05}", i);
    std::string problems;
    if (captured.load() != kLines) problems += "captured " + std::to_string(captured.load()) + "\n";

    // A flush gives up after its bound.
    const auto start = steady_clock::now();
    if (FlushLogs()) problems += "flush claims success with standard output stalled\n";
    const auto waited = steady_clock::now() - start;
    if (waited < kLogFlushTimeout || waited > kLogFlushTimeout + std::chrono::seconds(10)) {
      problems += "flush waited " +
                  std::to_string(std::chrono::duration_cast<milliseconds>(waited).count()) +
                  " ms\n";
    }

    // Someone reads again: everything queued comes out, then the count of
    // what was lost, then new lines as usual.
    // (Writing the thousands of queued lines may take longer than the
    // default bound on a loaded machine.)
    out.StartReading();
    constexpr milliseconds kDrained{30'000};
    if (!FlushLogs(kDrained)) problems += "flush timed out after the pipe was drained\n";
    LogLine("after");  // the queue is empty again: this one is taken
    if (!FlushLogs(kDrained)) problems += "flush timed out after the pipe was drained\n";
    const std::string& piped = out.Finish();
    if (ReadOrEmpty(*path) != piped) problems += "file and standard output differ\n";

    // Every line is either written in its place or counted by the warning
    // that stands where it is missing.
    int64_t next = 0;
    int warnings = 0;
    std::vector<std::string_view> lines = SplitLines(piped);
    for (size_t i = 0; i < lines.size(); ++i) {
      std::optional<std::string_view> m = MessageOf(lines[i]);
      if (!m) return problems + "not a whole line: " + std::string(lines[i]);
      if (std::optional<int64_t> dropped = DroppedCount(*m)) {
        if (*dropped <= 0) return problems + "bad count: " + std::string(*m);
        next += *dropped;
        ++warnings;
      } else if (*m == "after") {
        if (i + 1 != lines.size()) problems += "\"after\" is not the last line\n";
      } else if (NumberAfter(*m, "stalled ") != next) {
        return problems + "expected line " + std::to_string(next) + ", got " + std::string(*m);
      } else {
        ++next;
      }
    }
    if (next != kLines) problems += "written plus dropped: " + std::to_string(next) + "\n";
    if (warnings == 0) problems += "no line was reported as dropped\n";
    if (lines.empty() || MessageOf(lines.back()) != "after") problems += "\"after\" is missing\n";
    return problems;
  });
}

TEST(AsyncLog, ConcurrentLoggersNeverSplitALine) {
  EXPECT_ISOLATED_PASS([]() -> std::string {
    TempDir dir;
    StdoutToDevNull();
    Result<std::string> path = InitLogging(dir.path());
    if (!path) return "init: " + path.error().message();
    // Lines of many lengths, each thread its own letter; small enough in sum
    // to stay below the rotation size.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    auto filler = [](int t, int64_t i) {
      return std::string(static_cast<size_t>(i * 37 % 500), static_cast<char>('a' + t));
    };
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &filler] {
          for (int i = 0; i < kPerThread; ++i) Log("t{} {:05} {}", t, i, filler(t, i));
        });
      }
    }
    if (!FlushLogs(milliseconds(30'000))) return "flush timed out";
    int64_t written = 0, dropped = 0;
    int64_t next[kThreads] = {};
    const std::string file = ReadOrEmpty(*path);
    for (std::string_view line : SplitLines(file)) {
      std::optional<std::string_view> m = MessageOf(line);
      if (!m) return "not a whole line: " + std::string(line.substr(0, 80));
      if (std::optional<int64_t> d = DroppedCount(*m)) {
        dropped += *d;
        continue;
      }
      const int t = m->size() >= 9 ? (*m)[1] - '0' : -1;
      if (t < 0 || t >= kThreads) return "bad line: " + std::string(m->substr(0, 80));
      std::optional<int64_t> i = NumberAfter(m->substr(3, 5), "");
      if (!i || *i < next[t]) return "thread " + std::to_string(t) + " out of order";
      if (*m != fmt::format("t{} {:05} {}", t, *i, filler(t, *i))) {
        return "mixed line: " + std::string(m->substr(0, 80));
      }
      next[t] = *i + 1;
      ++written;
    }
    if (written + dropped != kThreads * kPerThread) {
      return "written " + std::to_string(written) + " + dropped " + std::to_string(dropped);
    }
    return "";
  });
}

// A fatal line is followed by abort; it and everything queued before it must
// be written first, also when standard output is read slowly and the writing
// takes longer than the flush bound. Each case dies in a process of its own,
// forked from the isolated child while that has no logger thread yet.
TEST(AsyncLog, LastLineBeforeAbortIsWritten) {
  EXPECT_ISOLATED_PASS([]() -> std::string {
    struct Case {
      void (*last)();
      std::string_view message;
      bool slow_reader;  // standard output a pipe read at about 80 KB/s
    };
    const Case cases[] = {
        {[] { LogLine("fatal: out of luck"); }, "fatal: out of luck", false},
        {[] { LogLineSync("last words"); }, "last words", false},
        // About 450 KB of lines: more than 4 s of reading.
        {[] { LogLine("fatal: slowly read"); }, "fatal: slowly read", true},
    };
    constexpr int kBefore = 1500;
    const std::string padding(250, 'x');
    std::string problems;
    for (const Case& c : cases) {
      TempDir dir;
      int out[2] = {-1, -1};
      if (c.slow_reader && ::pipe2(out, O_CLOEXEC) != 0) return "pipe";
      UniqueFd read_end(out[0]), write_end(out[1]);
      std::fflush(stdout);
      const pid_t pid = ::fork();
      if (pid < 0) return "fork";
      if (pid == 0) {
        const struct rlimit no_core {};
        ::setrlimit(RLIMIT_CORE, &no_core);
        if (c.slow_reader) {
          RedirectStdout(write_end.get());
        } else {
          StdoutToDevNull();
        }
        if (!InitLogging(dir.path())) ::_exit(3);
        for (int i = 0; i < kBefore; ++i) Log("before {:05} {}", i, padding);
        c.last();
        std::abort();
      }
      write_end.reset();
      if (c.slow_reader) {
        // 4 KB every 50 ms until the child is gone, for at most a minute.
        char buf[4096];
        const auto give_up = steady_clock::now() + std::chrono::seconds(60);
        while (steady_clock::now() < give_up && ::read(read_end.get(), buf, sizeof(buf)) > 0) {
          std::this_thread::sleep_for(milliseconds(50));
        }
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGABRT) problems += "no abort\n";
      const std::string file = ReadOrEmpty(dir.path() + "/logs/lumra-server.log");
      std::vector<std::string_view> lines = SplitLines(file);
      if (lines.size() != kBefore + 1 || MessageOf(lines.back()) != c.message) {
        problems += std::string(c.message) + ": " + std::to_string(lines.size()) + " lines\n";
      }
    }
    return problems;
  });
}

// Before start and after a reset: standard error, to the second, before
// LogLine returns; the file gets nothing more after the reset.
TEST(AsyncLog, BeforeStartAndAfterResetLinesGoToStandardErrorAtOnce) {
  TempDir dir;
  const std::string err_path = dir.path() + "/stderr";
  UniqueFd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(err.valid());
  UniqueFd saved(::dup(STDERR_FILENO));
  ASSERT_TRUE(saved.valid());

  ResetLoggingForTest();
  ::dup2(err.get(), STDERR_FILENO);
  LogLine("before start");
  const std::string early = ReadOrEmpty(err_path);
  Result<std::string> path = InitLogging(dir.path() + "/data");
  LogLine("to the file");
  ResetLoggingForTest();
  LogLine("after reset\n");
  const std::string late = ReadOrEmpty(err_path);
  ::dup2(saved.get(), STDERR_FILENO);

  ASSERT_TRUE(path.has_value());
  constexpr size_t kStamp = std::string_view("YYYY/MM/DD HH:MM:SS ").size();
  ASSERT_EQ(early.size(), kStamp + std::string_view("before start\n").size()) << early;
  for (size_t i : {4, 7}) EXPECT_EQ(early[i], '/');
  for (size_t i : {13, 16}) EXPECT_EQ(early[i], ':');
  EXPECT_EQ(early[10], ' ');
  EXPECT_EQ(early.substr(kStamp), "before start\n");
  ASSERT_EQ(late.size(), early.size() + kStamp + std::string_view("after reset\n").size()) << late;
  EXPECT_EQ(late.substr(early.size() + kStamp), "after reset\n");
  const std::string file = ReadOrEmpty(*path);
  std::vector<std::string_view> file_lines = SplitLines(file);
  ASSERT_EQ(file_lines.size(), 1u);
  EXPECT_EQ(MessageOf(file_lines[0]), "to the file");
}

TEST(AsyncLog, CaptureEndsOnlyAfterItsRunningCallsReturn) {
  std::atomic<bool> in_sink{false};
  std::atomic<bool> capture_gone{false};
  std::atomic<bool> seen_gone_in_sink{false};
  auto capture = std::make_unique<ScopedLogCapture>([&](std::string_view m) {
    if (m != "slow sink") return;
    in_sink = true;
    // Gives a destructor that does not wait the chance to return meanwhile.
    const auto deadline = steady_clock::now() + milliseconds(200);
    while (!capture_gone && steady_clock::now() < deadline) std::this_thread::yield();
    seen_gone_in_sink = capture_gone.load();
  });
  std::jthread logger([] { LogLine("slow sink"); });
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  while (!in_sink && steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(in_sink);
  capture.reset();
  capture_gone = true;
  logger.join();
  EXPECT_FALSE(seen_gone_in_sink);
}

}  // namespace
}  // namespace lumra
