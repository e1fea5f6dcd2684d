#include "process/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "gtest/gtest.h"
#include "process/testing.h"

namespace lumra::process {
namespace {

using ::lumra::process::testing::NoChildLeft;
using ::lumra::process::testing::OpenFdCount;
using ::lumra::process::testing::ScriptDir;

// ReadLine reads up to and including the first line feed (or the end).
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

// ReadAll reads to the end of the stream; it gives up after 10 s so that a
// pipe held open by mistake fails the test instead of hanging it.
std::string ReadAll(int fd, bool* reached_end) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  *reached_end = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) {
      *reached_end = n == 0;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class ChildTest : public ::testing::Test {
 protected:
  void SetUp() override { fds_before_ = OpenFdCount(); }
  void TearDown() override {
    EXPECT_EQ(OpenFdCount(), fds_before_) << "descriptor leaked";
    EXPECT_TRUE(NoChildLeft()) << "child left unreaped";
  }

  static std::unique_ptr<Child> StartSh(const std::string& script, Output output) {
    auto c = Child::Start("/bin/sh", {"-c", script}, SpawnOptions{output, std::nullopt});
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  int fds_before_ = 0;
};

TEST_F(ChildTest, SeparatePipesAndExitStatus) {
  auto child = StartSh("echo out; echo err >&2; exit 3", Output::kPipes);
  ASSERT_NE(child, nullptr);
  UniqueFd out = child->TakeStdout();
  UniqueFd err = child->TakeStderr();
  ASSERT_TRUE(out.valid());
  ASSERT_TRUE(err.valid());
  bool end = false;
  EXPECT_EQ(ReadAll(out.get(), &end), "out\n");
  EXPECT_TRUE(end);
  EXPECT_EQ(ReadAll(err.get(), &end), "err\n");
  EXPECT_TRUE(end);
  Status st = child->Wait();
  EXPECT_EQ(st.message(), "exit status 3");
  // A second Wait gives the same end.
  EXPECT_EQ(child->Wait().message(), "exit status 3");
}

TEST_F(ChildTest, EndsReadAsErrorTexts) {
  struct Case {
    const char* script;
    bool ok;
    const char* text;
  } cases[] = {
      {"exit 0", true, ""},
      {"exit 1", false, "exit status 1"},
      {"exit 255", false, "exit status 255"},
      {"kill -KILL $$", false, "signal: killed"},
      {"kill -TERM $$", false, "signal: terminated"},
      {"kill -PIPE $$", false, "signal: broken pipe"},
      {"ulimit -c 0; kill -SEGV $$", false, "signal: segmentation fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = StartSh(c.script, Output::kDiscard);
    ASSERT_NE(child, nullptr);
    Status st = child->Wait();
    EXPECT_EQ(st.ok(), c.ok);
    EXPECT_EQ(st.message(), c.text);
  }
}

TEST_F(ChildTest, CombinedPipeKeepsWriteOrder) {
  auto child = StartSh("echo a; echo b >&2; echo c", Output::kCombined);
  ASSERT_NE(child, nullptr);
  UniqueFd out = child->TakeStdout();
  EXPECT_FALSE(child->TakeStderr().valid());
  bool end = false;
  EXPECT_EQ(ReadAll(out.get(), &end), "a\nb\nc\n");
  EXPECT_TRUE(child->Wait().ok());
}

TEST_F(ChildTest, KillFromAnotherThreadWhileOwnerWaits) {
  auto child = StartSh("echo ready; exec sleep 60", Output::kPipes);
  ASSERT_NE(child, nullptr);
  UniqueFd out = child->TakeStdout();
  ASSERT_EQ(ReadLine(out.get()), "ready\n");
  std::jthread killer([&] { child->Kill(); });
  EXPECT_EQ(child->Wait().message(), "signal: killed");
  killer.join();
  child->Kill();  // after the reaping: no signal, no effect
  bool end = false;
  ReadAll(out.get(), &end);
  EXPECT_TRUE(end);
}

TEST_F(ChildTest, KillReachesProcessesTheChildStarted) {
  // The shell leaves a background sleeper holding the pipe; killing the
  // child's group ends it too, so the reader sees the end of the stream.
  auto child = StartSh("sleep 60 & echo started; wait", Output::kPipes);
  ASSERT_NE(child, nullptr);
  UniqueFd out = child->TakeStdout();
  ASSERT_EQ(ReadLine(out.get()), "started\n");
  child->Kill();
  EXPECT_EQ(child->Wait().message(), "signal: killed");
  bool end = false;
  ReadAll(out.get(), &end);
  EXPECT_TRUE(end) << "a process of the child's group still holds the pipe";
}

TEST_F(ChildTest, KillAllChildrenEndsEveryLiveChildAndItsGroupButNoReapedOne) {
  // Two children of different owners, each with a process of its own
  // holding its pipe, and one already reaped.
  auto done = StartSh("exit 0", Output::kDiscard);
  ASSERT_NE(done, nullptr);
  EXPECT_TRUE(done->Wait().ok());
  std::vector<std::unique_ptr<Child>> live;
  std::vector<UniqueFd> outs;
  for (int i = 0; i < 2; ++i) {
    live.push_back(StartSh("sleep 60 & echo started; wait", Output::kPipes));
    ASSERT_NE(live.back(), nullptr);
    outs.push_back(live.back()->TakeStdout());
    ASSERT_EQ(ReadLine(outs.back().get()), "started\n");
  }
  std::thread other([] { KillAllChildren(); });
  other.join();
  for (size_t i = 0; i < live.size(); ++i) {
    Status exit;
    ASSERT_TRUE(
        live[i]->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5), &exit))
        << "child " << i << " still runs";
    EXPECT_EQ(exit.message(), "signal: killed");
    bool end = false;
    ReadAll(outs[i].get(), &end);
    EXPECT_TRUE(end) << "a process of child " << i << "'s group still holds the pipe";
  }
  // The reaped child keeps its status; a second call has nothing to kill.
  KillAllChildren();
  EXPECT_TRUE(done->Wait().ok());
}

TEST_F(ChildTest, TerminateLetsTheChildFinishAndReachesItsGroup) {
  {
    // A child that catches the signal finishes its output and exits by
    // itself: the signal was SIGTERM, not SIGKILL.
    auto child = StartSh("trap 'echo finished; exit 0' TERM; echo ready; while :; do sleep 1; done",
                         Output::kPipes);
    ASSERT_NE(child, nullptr);
    UniqueFd out = child->TakeStdout();
    ASSERT_EQ(ReadLine(out.get()), "ready\n");
    child->Terminate();
    bool end = false;
    EXPECT_EQ(ReadAll(out.get(), &end), "finished\n");
    EXPECT_TRUE(end);
    EXPECT_TRUE(child->Wait().ok());
    child->Terminate();  // after the reaping: no signal, no effect
  }
  {
    // A background sleeper of the child holds the pipe; the group gets the
    // signal too.
    auto child = StartSh("sleep 60 & echo started; wait", Output::kPipes);
    ASSERT_NE(child, nullptr);
    UniqueFd out = child->TakeStdout();
    ASSERT_EQ(ReadLine(out.get()), "started\n");
    child->Terminate();
    EXPECT_EQ(child->Wait().message(), "signal: terminated");
    bool end = false;
    ReadAll(out.get(), &end);
    EXPECT_TRUE(end) << "a process of the child's group still holds the pipe";
  }
}

TEST_F(ChildTest, DestructorKillsAndReapsRunningChild) {
  pid_t pid;
  {
    auto child = StartSh("exec sleep 60", Output::kPipes);
    ASSERT_NE(child, nullptr);
    pid = child->pid();
  }
  int st;
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ChildTest, TryWaitAndWaitUntil) {
  auto child = StartSh("read x", Output::kPipes);  // stdin is /dev/null: ends at once
  ASSERT_NE(child, nullptr);
  Status st;
  EXPECT_TRUE(child->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10), &st));
  EXPECT_EQ(st.message(), "exit status 1");

  auto sleeper = StartSh("exec sleep 60", Output::kDiscard);
  ASSERT_NE(sleeper, nullptr);
  EXPECT_FALSE(sleeper->TryWait(&st));
  EXPECT_FALSE(
      sleeper->WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(50), &st));
  sleeper->Kill();
  EXPECT_EQ(sleeper->Wait().message(), "signal: killed");
  EXPECT_TRUE(sleeper->TryWait(&st));
  EXPECT_EQ(st.message(), "signal: killed");
}

TEST_F(ChildTest, ChildGetsDevNullInputAndDefaultSignals) {
  // The server ignores SIGPIPE and may block signals; a child must not
  // inherit either.
  struct sigaction old_pipe {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  // The shell execs grep, which reads its own status: the shell's mask is
  // not stable while it waits for a child of its own.
  auto child = StartSh("readlink /proc/$$/fd/0; exec grep -E '^Sig(Ign|Blk)' /proc/self/status",
                       Output::kCombined);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_NE(child, nullptr);
  UniqueFd out = child->TakeStdout();
  bool end = false;
  std::string text = ReadAll(out.get(), &end);
  std::vector<std::string_view> lines = Split(TrimSpace(text), "\n");
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(lines[0], "/dev/null");
  // Signals 1 to 31 only: the C library keeps its own real-time signals
  // (32, 33) ignored across the spawn and sets them up again in the child.
  for (std::string_view line : {lines[1], lines[2]}) {
    std::vector<std::string_view> f = Fields(line);
    ASSERT_EQ(f.size(), 2u);
    unsigned long long mask = std::stoull(std::string(f[1]), nullptr, 16);
    EXPECT_EQ(mask & 0x7fffffffull, 0u) << line;
  }
  EXPECT_TRUE(child->Wait().ok());
}

TEST_F(ChildTest, RunnerDescriptorsDoNotReachOtherChildren) {
  auto holder = StartSh("exec sleep 60", Output::kPipes);
  ASSERT_NE(holder, nullptr);
  UniqueFd held_out = holder->TakeStdout();
  UniqueFd held_err = holder->TakeStderr();
  auto lister =
      StartSh("for f in /proc/$$/fd/*; do echo \"$(readlink $f)\"; done", Output::kCombined);
  ASSERT_NE(lister, nullptr);
  UniqueFd out = lister->TakeStdout();
  bool end = false;
  std::string listing = ReadAll(out.get(), &end);
  EXPECT_TRUE(lister->Wait().ok());
  EXPECT_NE(listing.find("/dev/null"), std::string::npos) << listing;  // its input
  for (int held : {held_out.get(), held_err.get()}) {
    struct stat st {};
    ASSERT_EQ(::fstat(held, &st), 0);
    std::string pipe = "pipe:[" + std::to_string(st.st_ino) + "]";
    EXPECT_EQ(listing.find(pipe), std::string::npos) << pipe << " in\n" << listing;
  }
  holder->Kill();
  EXPECT_EQ(holder->Wait().message(), "signal: killed");
}

TEST_F(ChildTest, StartErrors) {
  ScriptDir dir;
  std::string plain = dir.WriteFile("notexec", "#!/bin/sh\n", 0644);
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"/nonexistent/tool", "start /nonexistent/tool: No such file or directory"},
      {plain, "start " + plain + ": Permission denied"},
      {dir.path(), "start " + dir.path() + ": Permission denied"},
      {"lumra-no-such-tool", "exec: \"lumra-no-such-tool\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Output mode : {Output::kDiscard, Output::kPipes, Output::kCombined}) {
      auto child = Child::Start(c.name, {}, SpawnOptions{mode, dir.path()});
      ASSERT_FALSE(child.has_value());
      EXPECT_EQ(child.error().message(), c.text);
    }
  }
}

TEST_F(ChildTest, BareNameFoundOnGivenSearchPath) {
  ScriptDir dir;
  dir.WriteScript("bin/lumra-tool", "echo \"$0 $1\"");
  auto child = Child::Start("lumra-tool", {"arg"}, SpawnOptions{Output::kCombined, dir.Sub("bin")});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  UniqueFd out = (*child)->TakeStdout();
  bool end = false;
  // The kernel hands a script the path it was started from.
  EXPECT_EQ(ReadAll(out.get(), &end), dir.Sub("bin/lumra-tool") + " arg\n");
  EXPECT_TRUE((*child)->Wait().ok());
}

}  // namespace
}  // namespace lumra::process
