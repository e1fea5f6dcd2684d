/*
 * Checks the ffmpeg probing from the word matchers up to the full capability record. The matchers
 * are tested on plain strings; the other tests run real child processes, mostly shell scripts that
 * play ffmpeg and answer, fail, hang or flood as a case demands. Those tests share a fixture that
 * compares open descriptors before and after and looks for children left behind. The last test
 * runs the installed ffmpeg, which ties the expected wording to a real program.
 */
#include "ffmpeg/capabilities.h"

#include <chrono>
#include <string>

#include "base/strings.h"
#include "ffmpeg/fake_ffmpeg_testing.h"
#include "gtest/gtest.h"
#include "process/testing.h"

namespace lumra {
namespace {

using ::lumra::process::testing::NoChildLeft;
using ::lumra::process::testing::OpenFdCount;
using ::lumra::process::testing::ScriptDir;
using namespace ::lumra::testing;  // NOLINT: fake ffmpeg vocabulary
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Limits for probes of broken executables, which the tests wait out in
// place of the 3 s of production: one for probes where every run is broken,
// and a longer one where working runs go beside a broken one and must still
// answer in time on a loaded machine.
constexpr milliseconds kBrokenLimit(400);
constexpr milliseconds kBesideBrokenLimit(1000);

// Both matchers get the same input, so a row with differing results shows where their rules part:
// " HTTP " is found by the entry test, which trims and lowercases it to "http", but equals no
// field as it stands.
TEST(FFmpegListTest, ProtocolAndListEntry) {
  struct Case {
    std::string output;
    std::string name;
    bool protocol;  // hasFFmpegProtocol
    bool entry;     // hasFFmpegListEntry
  } cases[] = {
      {"input:\n  file\n  http\n", "http", true, true},
      {"input:\n  file\n  https\n", "http", false, false},
      {"input:\r\n  http\r\n", "http", true, true},
      {"  \n\t \n", "http", false, false},
      {"", "", false, false},
      {"  http  ", " HTTP ", false, true},  // only the entry test trims and lowercases
      {" v..... h264_v4l2m2m   wrapper (codec h264)", "h264", false, false},
      {" v..... h264_cuvid   nvidia h264 decoder", "h264", true, true},  // a word counts
      {"e image2pipe piped", "image2", false, false},
      {"h264", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("output=" + c.output + " name=" + c.name);
    EXPECT_EQ(hasFFmpegProtocol(c.output, c.name), c.protocol);
    EXPECT_EQ(hasFFmpegListEntry(c.output, c.name), c.entry);
  }
}

// Every probe must give back what it took from the process. The script directory is a member,
// built before SetUp and destroyed after TearDown, so whatever it holds open on its own account is
// in both counts.
class FFmpegProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { fds_before_ = OpenFdCount(); }
  void TearDown() override {
    EXPECT_EQ(OpenFdCount(), fds_before_) << "descriptor leaked";
    EXPECT_TRUE(NoChildLeft()) << "child left unreaped";
  }
  std::string Fake(const std::string& name, const FakeProbes& probes) {
    return dir_.WriteScript(name, FakeScript(probes));
  }
  ScriptDir dir_;
  int fds_before_ = 0;
};

// The scripts ignore their arguments, so each row tests just the mix of output and exit status.
// Blank output with exit 2 comes back as "", not as the spaces printed, because a failed result
// carries no text. A run killed by a signal still counts as ok once it has printed something.
TEST_F(FFmpegProbeTest, ProbeOutputOkRule) {
  struct Case {
    const char* name;
    std::string script;
    std::string output;
    bool ok;
  } cases[] = {
      {"prints, exits 0", "echo 'Some TEXT'", "some text\n", true},
      {"prints, fails", "echo 'ERROR Here' >&2; exit 1", "error here\n", true},
      {"silent, fails", "exit 1", "", false},
      {"blank, fails", "echo '   '; exit 2", "", false},
      {"silent, exits 0", "exit 0", "", true},
      {"killed after printing", "echo partial; kill -KILL $$", "partial\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string exe = dir_.WriteScript("probe", c.script);
    FFmpegProbeOutput got = probeFFmpegOutput(exe, {"-hide_banner", "-protocols"});
    EXPECT_EQ(got.output, c.output);
    EXPECT_EQ(got.ok, c.ok);
  }
  // An executable that cannot be started must look the same as one that fails silently.
  FFmpegProbeOutput missing = probeFFmpegOutput(dir_.Sub("missing"), {"-version"});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.output, "");
}

// The verdict hangs on the text, not on the exit status: "Unknown Option" with exit 0 is a
// rejection, while a failing run whose text holds no rejection phrase is accepted. The status
// matters just for silent runs, where exit 1 means no and exit 0 means yes.
TEST_F(FFmpegProbeTest, OptionTest) {
  struct Case {
    const char* name;
    std::string reply;
    bool supported;
  } cases[] = {
      {"accepted", Print("ffmpeg version 6.1"), true},
      {"capitals", Fail("UNRECOGNIZED OPTION 'reconnect'."), false},
      {"mixed case", Fail("Unrecognized option 'reconnect'."), false},
      {"unknown option, exit 0", Print("Unknown Option: reconnect"), false},
      {"option not found", Fail("Error splitting the argument list: Option not found"), false},
      {"fails without output", "exit 1", false},
      {"fails with other output", Fail("ffmpeg version 4.4 something odd"), true},
      {"silent, exit 0", "exit 0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string exe = Fake("ffmpeg", {{kReconnect, c.reply}});
    EXPECT_EQ(ffmpegOptionSupported(exe, {"-reconnect", "1"}), c.supported);
  }
}

TEST_F(FFmpegProbeTest, CapabilitiesFromListingsAndOptions) {
  auto full = FullProbes();
  // Works on a copy, so the full set stays intact for the rows that follow.
  auto with = [&](const std::string& key, const std::string& body) {
    FakeProbes p = full;
    p[key] = body;
    return p;
  };
  auto without = [&](const std::string& key) {
    FakeProbes p = full;
    p.erase(key);
    return p;
  };
  ffmpegCapabilities all;
  // A flag added to the struct must be added here too, or the full build row would expect it to be
  // false.
  all.supportsHTTP = all.supportsHTTPS = all.supportsReconnect = all.supportsUserAgent =
      all.supportsHeaders = all.supportsLiveStartIndex = all.supportsH264Decoder =
          all.supportsMJPEGEncoder = all.supportsImage2Muxer = true;
  // Takes pointers to members and clears those flags in a copy of the full record:
  // but(&C::supportsHTTP, &C::supportsHTTPS) leaves seven of the nine true.
  auto but = [&](auto... flags) {
    ffmpegCapabilities c = all;
    ((c.*flags = false), ...);
    return c;
  };
  using C = ffmpegCapabilities;
  // Apart from the first and last rows, each changes one probe and expects a change in no flags
  // but those it feeds, so an answer read from the wrong position shows up. In "https only" the
  // line "HTTPS" is lowercased and matches "https", yet "http" is no whole word there. The loud
  // encoder failure is an ok run whose text lacks "mjpeg".
  struct Case {
    const char* name;
    FakeProbes probes;
    ffmpegCapabilities want;  // path aside
  } cases[] = {
      {"full build", full, all},
      {"https only", with(kProtocols, Print("input:\n  file\n  HTTPS\n  https")),
       but(&C::supportsHTTP)},
      {"protocols fail silently", without(kProtocols), but(&C::supportsHTTP, &C::supportsHTTPS)},
      {"image2pipe only", with(kMuxers, Print(" E image2pipe piped")), all},
      {"no image muxer", with(kMuxers, Print(" E mpegts")), but(&C::supportsImage2Muxer)},
      {"no h264", with(kDecoders, Print(" V h264_cuvid (codec h264)")),
       but(&C::supportsH264Decoder)},
      {"no mjpeg, listing fails loudly", with(kEncoders, Fail("Encoders missing")),
       but(&C::supportsMJPEGEncoder)},
      {"headers rejected", with(kHeaders, Fail("Unrecognized option 'headers'.")),
       but(&C::supportsHeaders)},
      {"user agent silent failure", without(kUserAgent), but(&C::supportsUserAgent)},
      {"live start index not found",
       with(kLiveStartIndex, Fail("Error splitting the argument list: Option not found")),
       but(&C::supportsLiveStartIndex)},
      {"reconnect unknown", with(kReconnect, Print("unknown option reconnect")),
       but(&C::supportsReconnect)},
      {"nothing answers", {}, C{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string exe = Fake("bin/ffmpeg", c.probes);
    ffmpegCapabilities want = c.want;
    // The path is known once the script is written, and equality compares it along with the flags.
    want.path = exe;
    EXPECT_EQ(probeFFmpegCapabilities(exe), want);
  }
}

// However broken the executable, every run ends by the limit, and the runs
// go side by side: eight hanging runs cost 8 / processors limits, not 8
// (this holds with two processors or more).
TEST_F(FFmpegProbeTest, BrokenExecutablesCannotHoldTheProbe) {
  // Both scripts print the very words the listings are searched for, so all flags staying false
  // proves that the text of a timed-out run is thrown away. With exec the shell becomes the
  // sleeping or flooding program itself, leaving no second process behind it.
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      {"hangs", "echo 'http https h264 mjpeg image2 ffmpeg version'; exec sleep 30"},
      {"floods", "exec yes 'http https h264 mjpeg image2'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string exe = dir_.WriteScript("ffmpeg", c.script);
    auto start = steady_clock::now();
    ffmpegCapabilities got = probeFFmpegCapabilities(exe, kBrokenLimit);
    auto took = steady_clock::now() - start;
    EXPECT_EQ(got, ffmpegCapabilities{exe});
    if (FFmpegProbeParallelism() > 1) {
      // With two processors, 8 runs take 4 rounds of 400 ms, about 1.6 s, under the bound of 2.8
      // s; one after the other they would need 3.2 s. On a single processor that is the normal
      // cost, so the bound is not checked there.
      EXPECT_LT(took, 7 * kBrokenLimit);  // at most 4 limits side by side, 8 one by one
    }
  }
}

TEST_F(FFmpegProbeTest, BrokenRunLeavesOnlyItsFlagsFalse) {
  // The third script's shell exits at once with the right words printed, but its background child
  // keeps the output open; the protocol flags are still expected to be false.
  const char* broken[] = {
      "echo http https; exec sleep 30",  // hangs after printing
      "exec >&- 2>&-; exec sleep 30",    // closes its output, keeps running
      "sleep 30 & echo http https",      // leaves a child holding the output
      "exec yes http",                   // floods
      "kill -KILL $$",                   // dies at once
  };
  for (const char* script : broken) {
    SCOPED_TRACE(script);
    FakeProbes p = FullProbes();
    p[kProtocols] = script;
    std::string exe = Fake("ffmpeg", p);
    // Filled by position in the order of the struct's fields: the two false values are HTTP and
    // HTTPS, the flags fed by the broken listing. Reordering the fields would change what this
    // line means.
    ffmpegCapabilities want{exe, false, false, true, true, true, true, true, true, true};
    EXPECT_EQ(probeFFmpegCapabilities(exe, kBesideBrokenLimit), want);
  }
}

// The ffmpeg of this system (Debian's 5.1 build) has every feature probed.
TEST_F(FFmpegProbeTest, RealDebianFFmpeg) {
  const std::string exe = "/usr/bin/ffmpeg";
  ffmpegCapabilities want{exe, true, true, true, true, true, true, true, true, true};
  EXPECT_EQ(probeFFmpegCapabilities(exe), want);
  // A made-up option must be turned down in words that the rejection phrases cover; the accepted
  // one after it shows that the test does not refuse everything.
  EXPECT_FALSE(ffmpegOptionSupported(exe, {"-lumra_no_such_option", "1"}));
  EXPECT_TRUE(ffmpegOptionSupported(exe, {"-reconnect", "1"}));
  FFmpegProbeOutput protocols = probeFFmpegOutput(exe, {"-hide_banner", "-protocols"});
  EXPECT_TRUE(protocols.ok);
  // Lowercasing text that is already lower case changes nothing, so equality shows the probe did
  // it.
  EXPECT_EQ(protocols.output, ToLowerAscii(protocols.output));
  EXPECT_FALSE(hasFFmpegProtocol(protocols.output, "lumra"));
}

}  // namespace
}  // namespace lumra
