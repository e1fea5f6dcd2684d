/*
 * Drives both ffmpeg choices against fake executables written below t_ and checks what a choice
 * leaves behind: the returned record, the configured string and the log lines. The string is
 * declared before the selector that points to it, so it outlives it. Where log lines are checked,
 * the capture starts before the first choice, because a choice logs during its single run and a
 * later capture would miss it. Two tests also count how often the fake was run. The last test
 * needs a real /usr/bin/ffmpeg on the machine.
 */
#include "ffmpeg/selector.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "ffmpeg/fake_ffmpeg_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "process/testing.h"

namespace lumra {
namespace {

using ::lumra::process::testing::ScriptDir;
using namespace ::lumra::testing;  // NOLINT: fake ffmpeg vocabulary
using ::testing::ElementsAre;

// Begins with a space because it is appended directly to a path.
constexpr char kAllFalse[] =
    " http=false https=false reconnect=false user_agent=false headers=false "
    "live_start_index=false h264=false image2=false mjpeg=false";
// The nine flags stand in the order shared by the probe line and the capabilities line, so one
// text serves both.
constexpr char kAllTrue[] =
    " http=true https=true reconnect=true user_agent=true headers=true "
    "live_start_index=true h264=true image2=true mjpeg=true";
// Repeats the text of kFFmpegNoHTTPWarning by hand, so changing that constant alone makes the
// tests fail.
constexpr char kWarning[] =
    "warning: selected ffmpeg does not report http/https support; remote URL recording can fail";

class FFmpegSelectorTest : public ::testing::Test {
 protected:
  // Points the package root and the search path below t_ and empties the fixed list, so an ffmpeg
  // installed on the machine enters a result only when a test names its path.
  FFmpegSelectorTest() {
    places_.packages_root = t_.Sub("packages");
    places_.search_path = t_.Sub("path");
    places_.fixed_candidates = {};
  }
  ScriptDir t_;
  FFmpegPlaces places_;
};

TEST_F(FFmpegSelectorTest, NothingAnywhere) {
  // The bare name is looked up on the search path, which here is t_'s "path" entry, where this
  // test puts nothing.
  places_.fixed_candidates = {t_.Sub("usr/bin/ffmpeg"), "ffmpeg"};
  std::string configured;
  FFmpegSelector selector(&configured, places_);
  LogLines log;
  selector.ensureFFmpegCapabilities();
  EXPECT_EQ(selector.ffmpegCapabilitySnapshot(), ffmpegCapabilities{});
  EXPECT_EQ(configured, "");
  // No candidate resolved, so there is no probe line: only the capabilities line with an empty
  // path, then the warning, as both http and https are false.
  EXPECT_THAT(log.lines(),
              ElementsAre(std::string("ffmpeg capabilities: path=") + kAllFalse, kWarning));

  // The snapshot choice falls back to the recording choice.
  EXPECT_EQ(selector.snapshotFFmpegCapabilitySnapshot(), ffmpegCapabilities{});
  // The fallback is logged as a selection too. This line has its own flag order, so kAllFalse does
  // not fit here.
  EXPECT_EQ(log.lines().back(),
            "snapshot ffmpeg selected: path= h264=false image2=false mjpeg=false http=false "
            "https=false");
}

TEST_F(FFmpegSelectorTest, ConfiguredPathKeptWhenNothingResolves) {
  // The blanks at both ends show that the path is trimmed before use: the record below holds it
  // without them.
  std::string configured = "  " + t_.Sub("gone/ffmpeg") + " ";
  FFmpegSelector selector(&configured, places_);
  LogLines log;
  ffmpegCapabilities got = selector.ffmpegCapabilitySnapshot();
  EXPECT_EQ(got, ffmpegCapabilities{t_.Sub("gone/ffmpeg")});
  EXPECT_EQ(configured, "  " + t_.Sub("gone/ffmpeg") + " ");  // same path, not rewritten
  EXPECT_THAT(
      log.lines(),
      ElementsAre("ffmpeg capabilities: path=" + t_.Sub("gone/ffmpeg") + kAllFalse, kWarning));
}

// The configured build lacks only http and https, which is enough for the fixed candidate to
// replace it.
TEST_F(FFmpegSelectorTest, ConfiguredWithoutHTTPGivesWayAndPathIsRewritten) {
  FakeProbes no_http = FullProbes();
  no_http[kProtocols] = Print("input:\n  file");
  std::string configured = t_.WriteScript("opt/ffmpeg", FakeScript(no_http));
  std::string better = t_.WriteScript("usr/bin/ffmpeg", FakeScript(FullProbes()));
  places_.fixed_candidates = {better};
  // Copied now because the selector overwrites configured, and the expected log still needs the
  // old path.
  const std::string original = configured;
  FFmpegSelector selector(&configured, places_);
  LogLines log;
  selector.ensureFFmpegCapabilities();
  EXPECT_EQ(configured, better);
  EXPECT_EQ(selector.ffmpegCapabilitySnapshot().path, better);
  // The configured path is probed first and the fixed candidate second. No warning follows, since
  // the selected build reports http and https.
  EXPECT_THAT(log.lines(),
              ElementsAre("ffmpeg probe: path=" + original +
                              " http=false https=false reconnect=true user_agent=true headers=true "
                              "live_start_index=true h264=true image2=true mjpeg=true",
                          "ffmpeg probe: path=" + better + kAllTrue,
                          "ffmpeg auto-selected: " + better + " (configured: " + original + ")",
                          "ffmpeg capabilities: path=" + better + kAllTrue));
}

TEST_F(FFmpegSelectorTest, GoodConfiguredPathStays) {
  std::string exe = t_.WriteScript("opt/ffmpeg", FakeScript(FullProbes()));
  std::string configured = " " + exe + "\t";
  FFmpegSelector selector(&configured, places_);
  LogLines log;
  EXPECT_EQ(selector.ffmpegCapabilitySnapshot().path, exe);
  // The selected path equals the trimmed configured one, so nothing is stored and the string keeps
  // its space and tab.
  EXPECT_EQ(configured, " " + exe + "\t");
  for (const std::string& line : log.lines()) EXPECT_FALSE(line.starts_with("ffmpeg auto-"));
}

// Concurrent first callers wait for one probe; later calls read the record.
TEST_F(FFmpegSelectorTest, EachChoiceIsMadeOnceAcrossThreads) {
  const std::string count_file = t_.Sub("runs");
  // The script records its runs in count_file, which the test reads back below.
  std::string exe = t_.WriteScript("opt/ffmpeg", FakeScript(FullProbes(), count_file));
  std::string configured = exe;
  FFmpegSelector selector(&configured, places_);
  LogLines log;
  // One slot per thread, so the threads write without a lock.
  std::vector<ffmpegCapabilities> seen(8);
  {
    // The jthreads join when this block ends, so every slot is written before the checks read it.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      // i is captured by value because the loop goes on changing it. Odd threads ask for the
      // recording choice and even ones for the snapshot choice, four each.
      threads.emplace_back([&, i] {
        seen[i] = i % 2 ? selector.ffmpegCapabilitySnapshot()
                        : selector.snapshotFFmpegCapabilitySnapshot();
      });
    }
  }
  for (const ffmpegCapabilities& c : seen) EXPECT_EQ(c.path, exe);
  // One probe (eight runs) serves both choices.
  Result<std::string> runs = ReadFile(count_file);
  ASSERT_TRUE(runs.has_value());
  EXPECT_EQ(Fields(*runs).size(), 8u);
  // The order is fixed although the threads race, because the snapshot choice takes the recording
  // choice first, whichever thread arrives first.
  EXPECT_THAT(log.lines(),
              ElementsAre("ffmpeg probe: path=" + exe + kAllTrue,
                          "ffmpeg capabilities: path=" + exe + kAllTrue,
                          "snapshot ffmpeg probe: path=" + exe +
                              " score=9 h264=true image2=true mjpeg=true http=true https=true",
                          "snapshot ffmpeg selected: path=" + exe +
                              " h264=true image2=true mjpeg=true http=true https=true"));
  selector.ensureFFmpegCapabilities();
  selector.snapshotFFmpegCapabilitySnapshot();
  // Four lines were logged above; repeating both calls must add none.
  EXPECT_EQ(log.lines().size(), 4u);
}

// One executable reached by two paths (a link, as /bin and /usr/bin on a
// merged /usr) is a candidate under each path, but runs its probes once;
// a changed file is probed again.
TEST_F(FFmpegSelectorTest, OneExecutableUnderTwoPathsIsProbedOnce) {
  const std::string count_file = t_.Sub("runs");
  const std::string exe = t_.WriteScript("usr/bin/ffmpeg", FakeScript(FullProbes(), count_file));
  // Links the directory, not the file, so bin/ffmpeg and usr/bin/ffmpeg lead to the same
  // executable.
  ASSERT_EQ(::symlink(t_.Sub("usr/bin").c_str(), t_.Sub("bin").c_str()), 0);
  const std::string linked = t_.Sub("bin/ffmpeg");
  places_.fixed_candidates = {exe, linked};
  std::string configured = exe;
  FFmpegSelector selector(&configured, places_);
  LogLines log;
  selector.snapshotFFmpegCapabilitySnapshot();
  const std::string flags = " score=9 h264=true image2=true mjpeg=true http=true https=true";
  // exe is both the configured path and a fixed candidate, yet has one snapshot probe line; the
  // link has its own. Both score 9 and the earlier one is selected.
  EXPECT_THAT(log.lines(),
              ElementsAre("ffmpeg probe: path=" + exe + kAllTrue,
                          "ffmpeg capabilities: path=" + exe + kAllTrue,
                          "snapshot ffmpeg probe: path=" + exe + flags,
                          "snapshot ffmpeg probe: path=" + linked + flags,
                          "snapshot ffmpeg selected: path=" + exe +
                              " h264=true image2=true mjpeg=true http=true https=true"));
  Result<std::string> runs = ReadFile(count_file);
  ASSERT_TRUE(runs.has_value());
  EXPECT_EQ(Fields(*runs).size(), 8u);

  // The diagnostics' list of every candidate: a rewritten file is run again.
  FFmpegProbeMemo memo;
  // The memo lives on the stack, so the shared_ptr gets a deleter that does nothing. places_
  // outlives the memo, and releasing the pointer later does not touch it.
  places_.memo = std::shared_ptr<FFmpegProbeMemo>(&memo, [](FFmpegProbeMemo*) {});
  EXPECT_EQ(listFFmpegCandidateCapabilities("", places_).size(), 2u);
  EXPECT_EQ(memo.executables_probed(), 1u);
  // The added shell comment changes the file but not its answers, so a rise in the count comes
  // from the change alone.
  t_.WriteScript("usr/bin/ffmpeg", FakeScript(FullProbes(), count_file) + "\n# changed\n");
  EXPECT_EQ(listFFmpegCandidateCapabilities("", places_).size(), 2u);
  // Up from 1 to 2, not 3: the rewritten file is again run once for both paths.
  EXPECT_EQ(memo.executables_probed(), 2u);
}

TEST_F(FFmpegSelectorTest, SnapshotChoiceCanDifferFromRecordingChoice) {
  std::string full = t_.WriteScript("a/ffmpeg", FakeScript(FullProbes()));
  std::string full_too = t_.WriteScript("b/ffmpeg", FakeScript(FullProbes()));
  FakeProbes no_decoder = FullProbes();
  // Without an answer to the decoder probe, h264 is reported false while the protocol flags stay
  // true.
  no_decoder.erase(kDecoders);
  std::string configured = t_.WriteScript("c/ffmpeg", FakeScript(no_decoder));
  places_.fixed_candidates = {full, full_too};
  FFmpegSelector selector(&configured, places_);
  // The configured one lacks h264 but speaks http: it stays the recording
  // choice and goes first in the snapshot choice, where the first full build
  // wins on score (9 against 5) and the second one ties with it.
  EXPECT_EQ(selector.ffmpegCapabilitySnapshot().path, configured);
  EXPECT_EQ(selector.snapshotFFmpegCapabilitySnapshot().path, full);
  // The snapshot choice went to another executable, but only the recording choice may rewrite the
  // configured string.
  EXPECT_EQ(configured, t_.Sub("c/ffmpeg"));
}

// Debian's ffmpeg, found as "ffmpeg" on the search path, is chosen for both.
TEST_F(FFmpegSelectorTest, RealDebianFFmpeg) {
  places_.fixed_candidates = {"/usr/bin/ffmpeg"};
  places_.search_path = "/usr/bin";
  std::string configured = "ffmpeg";
  FFmpegSelector selector(&configured, places_);
  LogLines log;
  // The path is followed by the nine flags, all true, so the installed build must support
  // everything probed for.
  const ffmpegCapabilities want{
      "/usr/bin/ffmpeg", true, true, true, true, true, true, true, true, true};
  EXPECT_EQ(selector.ffmpegCapabilitySnapshot(), want);
  EXPECT_EQ(configured, "/usr/bin/ffmpeg");
  EXPECT_EQ(selector.snapshotFFmpegCapabilitySnapshot(), want);
  // The bare name and the fixed candidate both resolve to /usr/bin/ffmpeg, so a single probe line
  // appears. The rewrite is logged because "ffmpeg" differs from the resolved path.
  EXPECT_THAT(log.lines(),
              ElementsAre(std::string("ffmpeg probe: path=/usr/bin/ffmpeg") + kAllTrue,
                          "ffmpeg auto-selected: /usr/bin/ffmpeg (configured: ffmpeg)",
                          std::string("ffmpeg capabilities: path=/usr/bin/ffmpeg") + kAllTrue,
                          "snapshot ffmpeg probe: path=/usr/bin/ffmpeg score=9 h264=true "
                          "image2=true mjpeg=true http=true https=true",
                          "snapshot ffmpeg selected: path=/usr/bin/ffmpeg h264=true "
                          "image2=true mjpeg=true http=true https=true"));
}

}  // namespace
}  // namespace lumra
