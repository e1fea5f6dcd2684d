// What the real binary leaves on disk survives a power cut: every file it
// replaces by rename is followed by a flush of its directory, and every
// directory it creates by a flush of the parent. Watched with strace, which
// sees the system calls of every thread in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "e2e/client.h"
#include "e2e/server_process.h"

namespace lumra::e2e {
namespace {

constexpr char kStrace[] = "/usr/bin/strace";

// One traced call: what it did and to which path.
struct Event {
  enum Kind { kRename, kMkdir, kFsync } kind;
  std::string path;  // rename: the target; mkdir: the new directory; fsync: the file
};

// Events per thread, in the order each thread made them. A call that strace
// splits into an "unfinished" and a "resumed" line is taken from the first.
std::map<std::string, std::vector<Event>> ParseTrace(const std::string& text) {
  static const std::regex quoted("\"([^\"]*)\"");
  static const std::regex fsync_fd(R"(^f(?:data)?sync\(\d+<([^>]*)>)");
  static const std::regex succeeded(R"(\)\s*= 0$)");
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
    if (!rename && !mkdir) continue;
    std::vector<std::string> paths;
    for (auto it = std::sregex_iterator(call.begin(), call.end(), quoted);
         it != std::sregex_iterator(); ++it) {
      paths.push_back((*it)[1]);
    }
    if (paths.empty()) continue;
    out[tid].push_back({rename ? Event::kRename : Event::kMkdir, rename ? paths.back() : paths[0]});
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

TEST(DurableFiles, ReplacedFilesAndNewDirectoriesAreFlushedWithTheirDirectory) {
  if (::access(kStrace, X_OK) != 0) {
    GTEST_SKIP() << "strace is missing (scripts/install-deps.sh installs it)";
  }
  TempDir dir;
  const std::string trace = dir.Sub("trace");
  const std::string data = dir.Sub("a/data");
  const std::string recordings = dir.Sub("b/recordings");
  ServerOptions o;
  o.launcher = {kStrace, "-f", "-qq", "-y", "-o", trace, "-e",
                "trace=mkdir,mkdirat,rename,renameat,renameat2,fsync,fdatasync"};
  o.default_dirs = false;
  o.args = {"-data", data, "-recordings", recordings};
  ServerProcess server(o);
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(Post(server.port(), "/api/config", R"({"publicPort":8080})").status, 200);
  EXPECT_EQ(Post(server.port(), "/api/token/regenerate", "").status, 200);
  const pid_t child = TracedChild(server.pid());
  ASSERT_GT(child, 0);
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  ASSERT_EQ(server.Wait(), 0);

  const Result<std::string> text = ReadFile(trace);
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

}  // namespace
}  // namespace lumra::e2e
