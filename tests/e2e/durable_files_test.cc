// What the real binary leaves on disk survives a power cut: every file it
// replaces by rename is followed by a flush of its directory, every
// directory it creates by a flush of the parent, and every segment file a
// recording creates by a flush of its segments directory. Watched with
// strace, which sees the system calls of every thread in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "e2e/client.h"
#include "e2e/server_process.h"
#include "testing/live_source.h"

namespace lumra::e2e {
namespace {

constexpr char kStrace[] = "/usr/bin/strace";

// One traced call: what it did and to which path.
struct Event {
  enum Kind { kRename, kMkdir, kCreate, kFsync } kind;
  // rename: the target; mkdir: the new directory; create: the file opened
  // with O_CREAT; fsync: the file
  std::string path;
};

// Events per thread, in the order each thread made them. A call that strace
// splits into an "unfinished" and a "resumed" line is taken from the first.
std::map<std::string, std::vector<Event>> ParseTrace(const std::string& text) {
  static const std::regex quoted("\"([^\"]*)\"");
  static const std::regex fsync_fd(R"(^f(?:data)?sync\(\d+<([^>]*)>)");
  // Success: 0, or a descriptor (shown with its path) for an open.
  static const std::regex succeeded(R"(\)\s*= (0|\d+<[^>]*>)$)");
  std::map<std::string, std::vector<Event>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string tid = line.substr(0, space);
    std::string call = line.substr(space + 1);
    while (!call.empty() && call[0] == ' ') call.erase(0, 1);
    if (call.starts_with("<...")) continue;  // the second half of a split call
    // A failed call changed nothing. strace pads short lines before " = ".
    if (call.find("<unfinished") == std::string::npos && !std::regex_search(call, succeeded)) {
      continue;
    }
    std::smatch m;
    if (std::regex_search(call, m, fsync_fd)) {
      out[tid].push_back({Event::kFsync, m[1]});
      continue;
    }
    const bool rename = call.starts_with("rename");
    const bool mkdir = call.starts_with("mkdir");
    const bool create = call.starts_with("open") && call.find("O_CREAT") != std::string::npos;
    if (!rename && !mkdir && !create) continue;
    std::vector<std::string> paths;
    for (auto it = std::sregex_iterator(call.begin(), call.end(), quoted);
         it != std::sregex_iterator(); ++it) {
      paths.push_back((*it)[1]);
    }
    if (paths.empty()) continue;
    if (rename) {
      out[tid].push_back({Event::kRename, paths.back()});
    } else {
      out[tid].push_back({mkdir ? Event::kMkdir : Event::kCreate, paths[0]});
    }
  }
  return out;
}

// The directory that the thread flushed next after events[i]; empty when it
// flushed nothing more.
std::string NextFlush(const std::vector<Event>& events, size_t i) {
  for (size_t j = i + 1; j < events.size(); ++j) {
    if (events[j].kind == Event::kFsync) return events[j].path;
  }
  return "";
}

// The pid of the server that strace (parent) started.
pid_t TracedChild(pid_t parent) {
  pid_t child = -1;
  Eventually([&] {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name[0] < '0' || name[0] > '9') continue;
      const Result<std::string> stat = ReadFile(e.path().string() + "/stat");
      if (!stat) continue;
      const size_t close = stat->rfind(')');
      char state = 0;
      long ppid = 0;
      if (close == std::string::npos ||
          std::sscanf(stat->c_str() + close + 1, " %c %ld", &state, &ppid) != 2) {
        continue;
      }
      if (ppid == parent) {
        child = static_cast<pid_t>(std::stol(name));
        return true;
      }
    }
    return false;
  });
  return child;
}

// StopTracedServer ends the server that strace started (SIGTERM to the
// traced child), checks that it exits 0 and returns the trace strace wrote.
Result<std::string> StopTracedServer(ServerProcess& server, const std::string& trace) {
  const pid_t child = TracedChild(server.pid());
  if (child <= 0) return Status::Error("the traced server was not found");
  if (::kill(child, SIGTERM) != 0) return Status::Errno("kill", errno);
  if (const int status = server.Wait(); status != 0) {
    return Status::Error("the server exited with " + std::to_string(status));
  }
  return ReadFile(trace);
}

TEST(DurableFiles, ReplacedFilesAndNewDirectoriesAreFlushedWithTheirDirectory) {
  if (::access(kStrace, X_OK) != 0) {
    GTEST_SKIP() << "strace is missing (scripts/install-deps.sh installs it)";
  }
  TempDir dir;
  const std::string trace = dir.Sub("trace");
  const std::string data = dir.Sub("a/data");
  const std::string recordings = dir.Sub("b/recordings");
  ServerOptions o;
  // --seccomp-bpf: only the traced calls stop the server; every stop waits
  // for strace to be scheduled, which on a busy machine took a minute.
  o.launcher = {kStrace, "-f", "-qq", "-y", "--seccomp-bpf", "-o", trace, "-e",
                "trace=mkdir,mkdirat,rename,renameat,renameat2,fsync,fdatasync"};
  o.default_dirs = false;
  o.args = {"-data", data, "-recordings", recordings};
  ServerProcess server(o);
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(Post(server.port(), "/api/config", R"({"publicPort":8080})").status, 200);
  EXPECT_EQ(Post(server.port(), "/api/token/regenerate", "").status, 200);
  const Result<std::string> text = StopTracedServer(server, trace);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  // Each of these must be followed, on the same thread, by a flush of its
  // directory before anything else is flushed.
  std::map<std::string, std::string> want = {
      {data + "/config.json", data},
      {data + "/access_token.json", data},
      {dir.Sub("a"), dir.path()},
      {data, dir.Sub("a")},
      {data + "/logs", data},
      {dir.Sub("b"), dir.path()},
      {recordings, dir.Sub("b")},
  };
  std::map<std::string, std::string> seen;
  for (const auto& [tid, events] : ParseTrace(*text)) {
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].kind == Event::kFsync || !want.contains(events[i].path)) continue;
      seen[events[i].path] = NextFlush(events, i);
    }
  }
  for (const auto& [path, parent] : want) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(seen.contains(path)) << "not created or replaced\n" << *text;
    EXPECT_EQ(seen[path], parent) << *text;
  }
}

// A recording's segment files are created while it runs, by the ffmpeg
// capture (an HLS source) and by the built-in reader (an MPEG-TS source):
// the thread that creates one flushes its segments directory next, before
// it flushes anything else, so that a power cut never loses a segment's name.
TEST(DurableFiles, NewSegmentFilesAreFlushedWithTheirDirectory) {
  if (::access(kStrace, X_OK) != 0) {
    GTEST_SKIP() << "strace is missing (scripts/install-deps.sh installs it)";
  }
  // The sources go before the media server that serves them.
  ::lumra::testing::MediaServer media(std::chrono::seconds(120));
  ::lumra::testing::LiveHls hls(media, "hls", std::chrono::seconds(120));
  ::lumra::testing::LiveTs ts(media, "live", std::chrono::seconds(120));
  TempDir dir;
  const std::string trace = dir.Sub("trace");
  ServerOptions o;
  o.launcher = {kStrace, "-f", "-qq", "-y", "--seccomp-bpf", "-o", trace, "-e",
                "trace=open,openat,fsync,fdatasync"};
  o.real_ffmpeg = true;
  ServerProcess server(o);
  ASSERT_NE(server.port(), 0);

  struct Case {
    std::string url, name;
  };
  // The transport stream first: the playlist gets ready meanwhile.
  for (const Case& c : {Case{ts.url(), "Ts_Segments"}, Case{hls.url(), "Hls_Segments"}}) {
    SCOPED_TRACE(c.name);
    if (c.name == "Hls_Segments") {
      ASSERT_TRUE(hls.WaitReady()) << hls.status().message();
    }
    ASSERT_EQ(Exchange(server.port(), "record " + c.url + " " + c.name + " now 3\n"),
              "SUCCESS\n");
    // Polled twice a second: well inside one address's admission budget.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    std::string answer;
    while (std::chrono::steady_clock::now() < deadline) {
      answer = Exchange(server.port(), "isRecording\n");
      if (answer != "TRUE\n") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_EQ(answer, "FALSE\n") << "the recording did not end within 40 s";
  }
  const Result<std::string> text = StopTracedServer(server, trace);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  static const std::regex segment_name(R"(part_\d{5}\.ts)");
  std::map<std::string, int> segments;  // per recording name
  for (const auto& [tid, events] : ParseTrace(*text)) {
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].kind != Event::kCreate) continue;
      const std::filesystem::path path(events[i].path);
      if (!std::regex_match(path.filename().string(), segment_name)) continue;
      const std::string parts = path.parent_path().string();
      EXPECT_EQ(NextFlush(events, i), parts)
          << "thread " << tid << " created " << events[i].path
          << " and did not flush its directory next";
      for (const char* name : {"Ts_Segments", "Hls_Segments"}) {
        if (parts.find(name) != std::string::npos) ++segments[name];
      }
    }
  }
  EXPECT_GE(segments["Ts_Segments"], 1) << "no segment of the MPEG-TS recording in the trace";
  EXPECT_GE(segments["Hls_Segments"], 1) << "no segment of the HLS recording in the trace";
}

}  // namespace
}  // namespace lumra::e2e
