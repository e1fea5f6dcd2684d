#include "process/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "process/testing.h"

namespace lumra::process {
namespace {

using ::lumra::process::testing::NoChildLeft;
using ::lumra::process::testing::OpenFdCount;
using ::lumra::process::testing::ScriptDir;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// The limit of runs that a test lets run out: long enough for a shell to
// start and print a line on a loaded machine, short enough that waiting for
// it costs little.
constexpr milliseconds kShortLimit(300);

Command Sh(const std::string& script) { return Command{"/bin/sh", {"-c", script}}; }

RunOptions WithLimit(milliseconds limit, size_t cap = kDefaultOutputCap) {
  RunOptions o;
  o.time_limit = limit;
  o.output_cap = cap;
  return o;
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { fds_before_ = OpenFdCount(); }
  void TearDown() override {
    EXPECT_EQ(OpenFdCount(), fds_before_) << "descriptor leaked";
    EXPECT_TRUE(NoChildLeft()) << "child left unreaped";
  }
  int fds_before_ = 0;
};

TEST_F(RunTest, CollectsBothStreamsAndTheEnd) {
  struct Case {
    const char* script;
    const char* output;
    const char* status;  // empty: ok
  } cases[] = {
      {"echo a; echo b >&2; echo c", "a\nb\nc\n", ""},
      {"echo oops >&2; exit 1", "oops\n", "exit status 1"},
      {"exit 7", "", "exit status 7"},
      {"printf 'no newline'; kill -KILL $$", "no newline", "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    for (milliseconds limit : {milliseconds(0), milliseconds(20'000)}) {
      RunResult r = process::Run(Sh(c.script), WithLimit(limit));
      EXPECT_EQ(r.output, c.output);
      EXPECT_EQ(r.status.message(), c.status);
      EXPECT_EQ(r.status.ok(), std::string(c.status).empty());
      EXPECT_FALSE(r.timed_out);
      EXPECT_FALSE(r.truncated);
    }
  }
}

TEST_F(RunTest, StartFailureIsTheStatus) {
  RunResult r = process::Run(Command{"/nonexistent/ffmpeg", {"-version"}});
  EXPECT_EQ(r.status.message(), "start /nonexistent/ffmpeg: No such file or directory");
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.output.empty());
}

// Children that would hold a reader for ever: each must end by the limit,
// with its group killed. Bounds here are generous; they only catch a runner
// that waits for the child's own end.
TEST_F(RunTest, TimeLimitEndsEveryKindOfHang) {
  struct Case {
    const char* name;
    const char* script;
    const char* output;
  } cases[] = {
      {"sleeper", "echo before; exec sleep 60", "before\n"},
      {"shell waiting on a sleeper", "sleep 60; echo never", ""},
      {"exits at once, background keeps pipe", "sleep 60 & echo started", "started\n"},
      {"closes its output, keeps running", "echo bye; exec >&- 2>&-; sleep 60", "bye\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = steady_clock::now();
    RunResult r = process::Run(Sh(c.script), WithLimit(kShortLimit));
    auto took = steady_clock::now() - start;
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.output, c.output);
    EXPECT_LT(took, seconds(10));
  }
}

TEST_F(RunTest, FloodIsCappedAndDrained) {
  // A child that prints 3 MB and then exits: only the cap (1 MiB unless set)
  // is kept, yet the child is never blocked on a full pipe and ends by
  // itself.
  RunResult r = process::Run(Sh("head -c 3000000 /dev/zero; echo tail"), WithLimit(seconds(30)));
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.output.size(), kDefaultOutputCap);
  EXPECT_TRUE(r.truncated);

  // One that floods for ever ends by the limit, with a cap small enough to
  // fill within it on a loaded machine.
  RunResult endless = process::Run(Sh("exec yes flood"), WithLimit(kShortLimit, 4096));
  EXPECT_TRUE(endless.timed_out);
  EXPECT_EQ(endless.output.size(), 4096u);
  EXPECT_TRUE(endless.truncated);
  EXPECT_EQ(endless.output.substr(0, 12), "flood\nflood\n");
}

TEST_F(RunTest, RunAllRunsTogetherAndKeepsOrder) {
  // a and b each wait for the other's mark: run one after the other, both
  // would run into the time limit. Run together they end within a few tens
  // of milliseconds, well inside the 1 s that the sleeper has to wait out.
  ScriptDir t;
  std::string a = t.Sub("a"), b = t.Sub("b");
  std::vector<Command> cmds = {
      Sh("touch " + a + "; n=0; while [ ! -e " + b +
         " ] && [ $n -lt 500 ]; do sleep 0.01; n=$((n+1)); done; [ -e " + b + " ] && echo A"),
      Command{"/nonexistent/x", {}},
      Sh("touch " + b + "; n=0; while [ ! -e " + a +
         " ] && [ $n -lt 500 ]; do sleep 0.01; n=$((n+1)); done; [ -e " + a + " ] && echo B"),
      Sh("exec sleep 60"),
  };
  std::vector<RunResult> rs = RunAll(cmds, WithLimit(seconds(1)));
  ASSERT_EQ(rs.size(), 4u);
  EXPECT_EQ(rs[0].output, "A\n");
  EXPECT_TRUE(rs[0].status.ok()) << rs[0].status.message();
  EXPECT_FALSE(rs[0].timed_out);
  EXPECT_EQ(rs[1].status.message(), "start /nonexistent/x: No such file or directory");
  EXPECT_EQ(rs[2].output, "B\n");
  EXPECT_TRUE(rs[2].status.ok()) << rs[2].status.message();
  EXPECT_TRUE(rs[3].timed_out);
  EXPECT_EQ(rs[3].status.message(), "signal: killed");
}

TEST_F(RunTest, RunAllKeepsAtMostMaxParallelRunning) {
  ScriptDir t;
  const std::string log = t.Sub("log");
  std::vector<Command> cmds;
  for (int i = 0; i < 6; ++i) {
    cmds.push_back(Sh("echo start >> " + log + "; sleep 0.05; echo end >> " + log + "; echo " +
                      std::to_string(i)));
  }
  // The holder keeps one of the two places until the six others have ended
  // (or until its limit), so those can only go one at a time, each
  // starting as soon as the one before has ended.
  cmds.insert(cmds.begin() + 1, Sh("n=0; while [ \"$(grep -c end " + log +
                                   " 2>/dev/null)\" != 6 ] && [ $n -lt 500 ]; "
                                   "do sleep 0.01; n=$((n+1)); done; echo held"));
  RunOptions opts = WithLimit(seconds(10));
  opts.max_parallel = 2;
  std::vector<RunResult> rs = RunAll(cmds, opts);
  ASSERT_EQ(rs.size(), 7u);
  EXPECT_EQ(rs[1].output, "held\n");
  for (size_t i = 0, n = 0; i < rs.size(); ++i) {
    if (i == 1) continue;
    EXPECT_EQ(rs[i].output, std::to_string(n++) + "\n");
  }
  std::ifstream in(log);
  int running = 0, most = 0, ends = 0;
  for (std::string word; in >> word;) {
    running += word == "start" ? 1 : -1;
    ends += word == "end";
    most = std::max(most, running);
  }
  EXPECT_EQ(ends, 6);
  EXPECT_LE(most, 1);

  // A child killed by its limit frees its place for the next one.
  opts = WithLimit(kShortLimit);
  opts.max_parallel = 1;
  rs = RunAll(std::vector<Command>{Sh("exec sleep 60"), Sh("echo next")}, opts);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_TRUE(rs[0].timed_out);
  EXPECT_EQ(rs[1].output, "next\n");
  EXPECT_TRUE(rs[1].status.ok()) << rs[1].status.message();

  // Both running children closed their output; the first runs into its
  // limit while the second ends by itself, unreaped until the runner is done
  // waiting for the first. The second keeps its own end, and the third
  // command gets its place.
  opts.max_parallel = 2;
  rs = RunAll(std::vector<Command>{Sh("exec >&- 2>&-; exec sleep 60"),
                                   Sh("exec >&- 2>&-; sleep 0.02; exit 3"), Sh("echo third")},
              opts);
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_TRUE(rs[0].timed_out);
  EXPECT_FALSE(rs[1].timed_out);
  EXPECT_EQ(rs[1].status.message(), "exit status 3");
  EXPECT_EQ(rs[2].output, "third\n");
}

TEST_F(RunTest, RunAllWithoutLimitWaitsForEveryEnd) {
  std::vector<Command> cmds = {Sh("echo one"), Sh("sleep 0.2; echo two; exit 2"),
                               Sh("exec >&-; sleep 0.2; echo three >&2")};
  std::vector<RunResult> rs = RunAll(cmds);
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0].output, "one\n");
  EXPECT_EQ(rs[1].output, "two\n");
  EXPECT_EQ(rs[1].status.message(), "exit status 2");
  EXPECT_EQ(rs[2].output, "three\n");
  EXPECT_TRUE(RunAll({}).empty());
}

}  // namespace
}  // namespace lumra::process

namespace lumra {
namespace {

// A descriptor that some library opened without close-on-exec must not
// reach the child.
TEST(RunInheritance, StrayDescriptorsStayInTheParent) {
  int stray = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, on purpose
  ASSERT_GE(stray, 0);
  ASSERT_EQ(::dup2(stray, 57), 57);
  process::RunResult r =
      process::Run(process::Command{"/bin/sh", {"-c", "test -e /proc/self/fd/57 && echo leaked"}});
  ::close(57);
  ::close(stray);
  EXPECT_EQ(r.output, "");
}

}  // namespace
}  // namespace lumra
