/*
 * Exercises the directory walk, candidate resolution, candidate order and the selection functions
 * against temporary folders. The walk and resolve tests use plain files, where only names, modes
 * and links matter. The selection tests write shell scripts that answer each probe with chosen
 * output, point FFmpegPlaces at them, and check both the returned record and the captured log
 * lines, which reveal what was probed and in what order. Two tests reach outside the temporary
 * folders: one checks the default places, the other runs the installed ffmpeg.
 */
#include "ffmpeg/discovery.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ffmpeg/fake_ffmpeg_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "process/testing.h"

namespace lumra {
namespace {

using ::lumra::process::testing::ScriptDir;
using namespace ::lumra::testing;  // NOLINT: fake ffmpeg vocabulary
using ::testing::ElementsAre;
using ::testing::IsEmpty;

void MakeDir(const std::string& path) { std::filesystem::create_directories(path); }
// A failed ASSERT returns from this helper only; the calling test carries on and is marked as
// failed.
void Link(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// One tree serves several limits, so each expectation shows what a change of depth adds or
// removes.
TEST(FFmpegWalkTest, DepthSortOrderAndLinks) {
  ScriptDir t;
  const std::string root = t.Sub("packages");
  // The bin directory is at depth 3, so this file needs a limit of at least 3.
  t.WriteFile("packages/pkg/target/bin/ffmpeg", "x", 0755);
  t.WriteFile("packages/a/b/c/d/ffmpeg", "x", 0755);    // four levels: found
  t.WriteFile("packages/a/b/c/d/e/ffmpeg", "x", 0755);  // five levels: not found
  t.WriteFile("packages/FFmpeg-Notes.txt", "x", 0644);  // any ffmpeg* name
  t.WriteFile("packages/Zed/ffmpeg7", "x", 0755);       // "Z" sorts before "a"
  // Contains the prefix but doesn't begin with it, so it is never collected.
  t.WriteFile("packages/xffmpeg", "x", 0755);
  MakeDir(t.Sub("packages/ffmpegdir/empty"));  // a directory is visited, not collected
  Link(root + "/pkg", root + "/linked");       // a linked directory is not followed
  Link(root + "/pkg/target/bin/ffmpeg", root + "/ffmpeg-link");  // a linked file counts

  // Byte order puts "F" before "Z" and both before the lowercase names, where "a" comes before "f"
  // and "f" before "p". Directories and files are sorted together, so ffmpeg-link falls between
  // the contents of a and pkg.
  EXPECT_THAT(
      discoverFFmpegCandidates(root, 4),
      ElementsAre(root + "/FFmpeg-Notes.txt", root + "/Zed/ffmpeg7", root + "/a/b/c/d/ffmpeg",
                  root + "/ffmpeg-link", root + "/pkg/target/bin/ffmpeg"));
  // Limit 0 lists the root alone. The blanks around the root are trimmed and don't show up in the
  // returned paths.
  EXPECT_THAT(discoverFFmpegCandidates("  " + root + "/  ", 0),
              ElementsAre(root + "/FFmpeg-Notes.txt", root + "/ffmpeg-link"));
  // Limit 2 lists pkg/target but not pkg/target/bin, so the packaged executable drops out while
  // Zed/ffmpeg7, at depth 1, stays.
  EXPECT_THAT(
      discoverFFmpegCandidates(root, 2),
      ElementsAre(root + "/FFmpeg-Notes.txt", root + "/Zed/ffmpeg7", root + "/ffmpeg-link"));
  EXPECT_THAT(discoverFFmpegCandidates(root, -1), IsEmpty());
  EXPECT_THAT(discoverFFmpegCandidates("   ", 4), IsEmpty());
  EXPECT_THAT(discoverFFmpegCandidates(t.Sub("missing"), 4), IsEmpty());
  // A root that exists but is a plain file gives nothing, although its directory holds matches.
  EXPECT_THAT(discoverFFmpegCandidates(root + "/xffmpeg", 4), IsEmpty());
}

TEST(FFmpegWalkTest, LinkedPackageDirectoryIsNotWalked) {
  ScriptDir t;
  t.WriteFile("real/target/bin/ffmpeg", "x", 0755);
  MakeDir(t.Sub("packages"));
  Link(t.Sub("real"), t.Sub("packages/pkg"));
  EXPECT_THAT(discoverFFmpegCandidates(t.Sub("packages"), 4), IsEmpty());
  // The root itself may be a link.
  Link(t.Sub("real"), t.Sub("rootlink"));
  // Results keep the root as it was spelled, so they start with rootlink and not with the link's
  // target.
  EXPECT_THAT(discoverFFmpegCandidates(t.Sub("rootlink"), 4),
              ElementsAre(t.Sub("rootlink/target/bin/ffmpeg")));
}

// Covers both ways of resolving: names with a slash are checked directly, bare names go through
// search_path.
TEST(FFmpegResolveTest, Candidates) {
  ScriptDir t;
  // The modes give the execute bit to the owner alone, to the group alone and to nobody; the first
  // two must be accepted.
  std::string owner_x = t.WriteFile("bin/owner", "x", 0744);
  std::string group_x = t.WriteFile("bin/group", "x", 0610);
  std::string plain = t.WriteFile("bin/plain", "x", 0644);
  t.WriteFile("path2/ffmpeg", "x", 0755);
  MakeDir(t.Sub("dir/ffmpeg"));
  FFmpegPlaces places;
  // The order matters: dir holds a directory called ffmpeg and bin has no ffmpeg at all, so the
  // lookup has to get past both to reach path2.
  places.search_path = t.Sub("dir") + ":" + t.Sub("bin") + ":" + t.Sub("path2");
  struct Case {
    std::string candidate;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {owner_x, owner_x},
      {" " + group_x + "\n", group_x},
      {plain, std::nullopt},
      {t.Sub("dir/ffmpeg"), std::nullopt},
      {t.Sub("missing"), std::nullopt},
      {"ffmpeg", t.Sub("path2/ffmpeg")},  // the directory named ffmpeg is passed over
      {" ffmpeg ", t.Sub("path2/ffmpeg")},
      {"plain", std::nullopt},
      {t.Sub("bin/../bin/owner"), t.Sub("bin/../bin/owner")},  // kept as given
  };
  for (const Case& c : cases) {
    // Names the failing candidate, since all cases share one expectation.
    SCOPED_TRACE(c.candidate);
    EXPECT_EQ(resolveFFmpegExecutable(c.candidate, places), c.want);
  }
}

TEST(FFmpegCandidatesTest, ProductionListAndTestPlaces) {
  std::vector<std::string> prod = ffmpegCandidatePaths("/opt/my ffmpeg");
  // One configured path plus eleven fixed candidates make 12. The walk of the real package root
  // may add more on some machines, hence "at least"; the ASSERT also guards the begin() + 12
  // below.
  ASSERT_GE(prod.size(), 12u);
  EXPECT_EQ(
      std::vector<std::string>(prod.begin(), prod.begin() + 12),
      (std::vector<std::string>{
          "/opt/my ffmpeg", "/var/packages/ffmpeg7/target/bin/ffmpeg",
          "/var/packages/ffmpeg6/target/bin/ffmpeg", "/var/packages/ffmpeg5/target/bin/ffmpeg",
          "/var/packages/ffmpeg4/target/bin/ffmpeg", "/var/packages/ffmpeg/target/bin/ffmpeg",
          "/var/packages/CodecPack/target/bin/ffmpeg", "/usr/local/ffmpeg/bin/ffmpeg",
          "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg", "/bin/ffmpeg", "ffmpeg"}));
  EXPECT_EQ(FFmpegPlaces().packages_root, "/var/packages");
  EXPECT_EQ(FFmpegPlaces().walk_depth, 4);

  ScriptDir t;
  t.WriteFile("packages/p/ffmpeg", "x", 0755);
  FFmpegPlaces places;
  places.packages_root = t.Sub("packages");
  places.fixed_candidates = {"/a/ffmpeg", "ffmpeg"};
  // Nothing is resolved at this stage: the empty configured path and the nonexistent /a/ffmpeg
  // both stay in the list.
  EXPECT_THAT(ffmpegCandidatePaths("", places),
              ElementsAre("", "/a/ffmpeg", "ffmpeg", t.Sub("packages/p/ffmpeg")));
}

// Selection: a folder of fake ffmpeg builds, with the places pointed at it.
class FFmpegSelectionTest : public ::testing::Test {
 protected:
  // The default fixed candidates name real system paths, so each test replaces them. No memo is
  // set, so a second selection in the same test probes again.
  FFmpegSelectionTest() {
    places_.packages_root = t_.Sub("packages");
    places_.search_path = t_.Sub("path");
  }
  std::string Fake(const std::string& rel, const FakeProbes& probes) {
    return t_.WriteScript(rel, FakeScript(probes));
  }
  // Everything works except that the protocol listing lacks http and https, which makes the
  // snapshot score 4 + 2 + 2 = 8.
  static FakeProbes NoHTTP() {
    FakeProbes p = FullProbes();
    p[kProtocols] = Print("input:\n  file\n  pipe");
    return p;
  }
  // Probes without an entry end in the script's exit 1, so the other features read as missing.
  static FakeProbes HTTPOnly() { return {{kProtocols, Print("input:\n  http")}}; }
  std::vector<std::string> ProbeLines(LogLines& log, std::string_view prefix) {
    std::vector<std::string> out;
    for (const std::string& l : log.lines()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

  ScriptDir t_;
  FFmpegPlaces places_;
};

// The directory, the file without an execute bit and the missing path must be passed over
// silently, and the repeated configured path must not be probed again. Two log lines, none for
// later, prove that the search stopped at with_https.
TEST_F(FFmpegSelectionTest, FirstWithHTTPWinsAndEndsTheSearch) {
  std::string configured = Fake("conf/ffmpeg", NoHTTP());
  std::string with_https = Fake("usr/bin/ffmpeg", FullProbes());
  std::string later = Fake("later/ffmpeg", FullProbes());
  std::filesystem::create_directories(t_.Sub("dir/ffmpeg"));
  t_.WriteFile("noexec/ffmpeg", "#!/bin/sh\n", 0644);
  places_.fixed_candidates = {t_.Sub("dir/ffmpeg"), t_.Sub("noexec/ffmpeg"),
                              t_.Sub("missing"),    configured,
                              with_https,           later};
  LogLines log;
  ffmpegCapabilities got = detectBestFFmpegCapabilities(configured, places_);
  EXPECT_EQ(got.path, with_https);
  EXPECT_TRUE(got.supportsHTTPS);
  EXPECT_THAT(log.lines(),
              ElementsAre("ffmpeg probe: path=" + configured +
                              " http=false https=false reconnect=true user_agent=true "
                              "headers=true live_start_index=true h264=true image2=true mjpeg=true",
                          "ffmpeg probe: path=" + with_https +
                              " http=true https=true reconnect=true user_agent=true headers=true "
                              "live_start_index=true h264=true image2=true mjpeg=true"));
}

// The first build answers no probe, yet it wins over the fuller second one: without http, position
// decides and other features don't.
TEST_F(FFmpegSelectionTest, WithoutHTTPTheFirstProbedIsChosen) {
  std::string first = Fake("a/ffmpeg", {});
  std::string second = Fake("b/ffmpeg", NoHTTP());
  Fake("packages/pkg/bin/ffmpeg", NoHTTP());
  places_.fixed_candidates = {first, second};
  LogLines log;
  ffmpegCapabilities got = detectBestFFmpegCapabilities("", places_);
  EXPECT_EQ(got, ffmpegCapabilities{first});
  // Two fixed candidates and the packaged one; the empty configured path resolves to nothing and
  // isn't probed.
  EXPECT_EQ(ProbeLines(log, "ffmpeg probe: ").size(), 3u);
}

// The bare name resolves through search_path to the very text of exe, and the padded form is
// trimmed to it, so four candidates shrink to one probe.
TEST_F(FFmpegSelectionTest, SameExecutableIsProbedOnce) {
  std::string exe = Fake("path/ffmpeg", NoHTTP());
  places_.fixed_candidates = {exe, "ffmpeg", " " + exe};
  LogLines log;
  ffmpegCapabilities got = detectBestFFmpegCapabilities("ffmpeg", places_);
  EXPECT_EQ(got.path, exe);
  EXPECT_EQ(ProbeLines(log, "ffmpeg probe: ").size(), 1u);
  EXPECT_THAT(listFFmpegCandidateCapabilities("ffmpeg", places_), ElementsAre(got));
}

// The configured path is missing and there are no fixed candidates, so only the walk can supply
// the result; its bin directory is at depth 3, within the default limit.
TEST_F(FFmpegSelectionTest, WalkFindsPackagedFFmpegLast) {
  std::string packaged = Fake("packages/ffmpeg8/target/bin/ffmpeg", FullProbes());
  places_.fixed_candidates = {};
  ffmpegCapabilities got = detectBestFFmpegCapabilities(t_.Sub("missing"), places_);
  EXPECT_EQ(got.path, packaged);
  EXPECT_TRUE(got.supportsHTTP);
}

// Neither the package root nor the search path directory has been created, so these also count as
// places that simply yield nothing.
TEST_F(FFmpegSelectionTest, NothingResolvesGivesZeroRecord) {
  places_.fixed_candidates = {t_.Sub("missing"), "ffmpeg"};
  LogLines log;
  EXPECT_EQ(detectBestFFmpegCapabilities("", places_), ffmpegCapabilities{});
  EXPECT_EQ(detectBestSnapshotFFmpegCapabilities("", places_), ffmpegCapabilities{});
  EXPECT_THAT(listFFmpegCandidateCapabilities("", places_), IsEmpty());
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(FFmpegSelectionTest, SnapshotScoresEarlierWinsTies) {
  FakeProbes full_no_http = NoHTTP();                      // score 8
  std::string http_only = Fake("a/ffmpeg", HTTPOnly());    // score 1
  std::string snap1 = Fake("b/ffmpeg", full_no_http);      // score 8
  std::string snap2 = Fake("c/ffmpeg", full_no_http);      // score 8, later
  FakeProbes h264_only = {{kDecoders, Print(" V h264")}};  // score 4
  std::string h264 = Fake("d/ffmpeg", h264_only);
  places_.fixed_candidates = {snap1, snap2, h264};
  LogLines log;
  // The best score goes from -1 to 1 with http_only and to 8 with snap1. snap2 only equals 8 and
  // h264 has 4, so neither replaces it, but all four are still probed and logged.
  ffmpegCapabilities got = detectBestSnapshotFFmpegCapabilities(http_only, places_);
  EXPECT_EQ(got.path, snap1);
  EXPECT_THAT(
      log.lines(),
      ElementsAre("snapshot ffmpeg probe: path=" + http_only +
                      " score=1 h264=false image2=false mjpeg=false http=true https=false",
                  "snapshot ffmpeg probe: path=" + snap1 +
                      " score=8 h264=true image2=true mjpeg=true http=false https=false",
                  "snapshot ffmpeg probe: path=" + snap2 +
                      " score=8 h264=true image2=true mjpeg=true http=false https=false",
                  "snapshot ffmpeg probe: path=" + h264 +
                      " score=4 h264=true image2=false mjpeg=false http=false https=false"));

  // With all equal, the preferred one (first) stays.
  places_.fixed_candidates = {snap2};
  EXPECT_EQ(detectBestSnapshotFFmpegCapabilities(snap1, places_).path, snap1);
  // A candidate with nothing is still taken when it is the only one.
  std::string bare = Fake("e/ffmpeg", {});
  places_.fixed_candidates = {};
  // Its score is 0, which still beats the starting value of -1.
  EXPECT_EQ(detectBestSnapshotFFmpegCapabilities(bare, places_), ffmpegCapabilities{bare});
}

// The configured path comes first, so a precedes b even though the fixed list has b ahead; the
// second mention of a adds no record.
TEST_F(FFmpegSelectionTest, ListKeepsCandidateOrderWithoutLogging) {
  std::string a = Fake("a/ffmpeg", HTTPOnly());
  std::string b = Fake("b/ffmpeg", FullProbes());
  places_.fixed_candidates = {b, t_.Sub("missing"), a};
  LogLines log;
  std::vector<ffmpegCapabilities> got = listFFmpegCandidateCapabilities(a, places_);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, a);
  EXPECT_TRUE(got[0].supportsHTTP);
  EXPECT_FALSE(got[0].supportsH264Decoder);
  EXPECT_EQ(got[1].path, b);
  EXPECT_TRUE(got[1].supportsH264Decoder);
  EXPECT_THAT(log.lines(), IsEmpty());
}

// Needs a full ffmpeg installed at /usr/bin/ffmpeg; each capability must be detected from its real
// output.
TEST_F(FFmpegSelectionTest, RealDebianFFmpegIsChosen) {
  places_.fixed_candidates = {"/usr/bin/ffmpeg"};
  places_.search_path = "/usr/bin";
  ffmpegCapabilities got = detectBestFFmpegCapabilities("ffmpeg", places_);
  EXPECT_EQ(got, (ffmpegCapabilities{"/usr/bin/ffmpeg", true, true, true, true, true, true, true,
                                     true, true}));
}

}  // namespace
}  // namespace lumra
