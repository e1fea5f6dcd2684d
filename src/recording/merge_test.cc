/*
 * Exercises segment ordering, both ways of merging, media probing and leftover clean-up on real
 * files, with a fresh ScriptDir for each scenario. The byte-merge tests use random or tiny
 * contents and compare the output with the concatenated input, while the MediaSegments tests copy
 * transport streams that ffmpeg generated once for the suite. Most merge tests build a request
 * with Request, call MergeSegments, then look at three things: the result, the names left in the
 * directory and the captured log. Contents needed for comparison are held in memory before the
 * merge, because a complete merge deletes its segments.
 */
#include "recording/merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/files.h"
#include "log/log.h"
#include "process/run.h"
#include "process/testing.h"
#include "recording/segment_testing.h"
#include "testing/log_lines.h"

namespace lumra::recording {
namespace {

using process::testing::ScriptDir;
using ::testing::HasSubstr;
using ::testing::Not;

// The fixtures are encoded with this binary, so the MediaSegments tests need it at this path with
// the libx264 and aac encoders.
constexpr char kFFmpeg[] = "/usr/bin/ffmpeg";
constexpr char kFFprobe[] = "/usr/bin/ffprobe";

// Uses lstat, so a dangling symlink counts as existing. An lstat error of another kind, such as an
// unsearchable parent, also reads as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

using testing::Slurp;

// The same seed gives the same bytes on each run, and only the low eight bits of a generator step
// are kept. Callers use a different seed per segment so that swapped or repeated segments show up
// in a comparison.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The names in dir, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  // With the error code, a directory that cannot be opened yields an empty list instead of an
  // exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no defined order, so the names are sorted before tests compare them
  // with literal lists.
  std::sort(names.begin(), names.end());
  return names;
}

// Leaves session_record empty and stop at its default, so these merges have no record to remove
// and are not cut. An omitted ffprobe stays empty, which makes the merge look beside ffmpeg and
// otherwise read ffmpeg's own listing.
MergeRequest Request(std::vector<std::string> list, std::string segments_dir, std::string output,
                     std::string format, std::string ffmpeg, std::string ffprobe = "") {
  MergeRequest r;
  r.segment_list = std::move(list);
  r.segments_dir = std::move(segments_dir);
  r.output_path = std::move(output);
  r.format = std::move(format);
  r.ffmpeg_path = std::move(ffmpeg);
  r.ffprobe_path = std::move(ffprobe);
  return r;
}

using ::lumra::testing::LogLines;

// Media segments made once by the real ffmpeg: 2-second transport streams
// of a test pattern, without and with a sine tone.
class MediaSegments : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come first: Generate's paths and LonelyFFmpeg both go through media_.
    media_ = new ScriptDir();
    Generate(media_->Sub("video.ts"), false, 1);
    Generate(media_->Sub("video2.ts"), false, 2);
    Generate(media_->Sub("av.ts"), true, 3);
    // An ffmpeg with no ffprobe beside it: the merge reads ffmpeg's listing.
    std::filesystem::create_directories(media_->Sub("bin"));
    std::filesystem::create_symlink(kFFmpeg, LonelyFFmpeg());
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }
  // Builds the ffmpeg command line in the order ffmpeg demands: inputs first, then the options of
  // the output, then the output path. It returns void because ASSERT_TRUE can only be used in such
  // a function.
  static void Generate(const std::string& path, bool audio, int offset) {
    std::vector<std::string> args = {"-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc=size=160x120:rate=25:duration=2"};
    // The tone is a second input, so it has to be added before the codec options, which would
    // otherwise be taken as options of that input.
    if (audio) {
      for (const char* a : {"-f", "lavfi", "-i", "sine=frequency=440:duration=2"})
        args.push_back(a);
    }
    for (const char* a : {"-c:v", "libx264", "-preset", "ultrafast", "-t", "2"}) args.push_back(a);
    if (audio) {
      for (const char* a : {"-c:a", "aac"}) args.push_back(a);
    }
    args.push_back("-output_ts_offset");
    // Shifts the timestamps by ten seconds per step: offset 1 starts near 10 s and offset 2 near
    // 20 s, so two segments placed end to end have a gap in their timestamps.
    args.push_back(std::to_string(offset * 10));
    for (const char* a : {"-f", "mpegts", "-y"}) args.push_back(a);
    args.push_back(path);
    process::RunResult run = process::Run({kFFmpeg, args});
    ASSERT_TRUE(run.status.ok()) << run.status.message() << "\n" << run.output;
  }
  static std::string LonelyFFmpeg() { return media_->Sub("bin/ffmpeg"); }
  // Copy places a generated segment at dest.
  static std::string Copy(const std::string& name, const std::string& dest) {
    // The code from create_directories is overwritten by copy_file; a parent that could not be
    // created shows up as a failed copy.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(dest).parent_path(), ec);
    std::filesystem::copy_file(media_->Sub(name), dest,
                               std::filesystem::copy_options::overwrite_existing, ec);
    // A non-fatal check, since ASSERT macros cannot be used in a function that returns a value.
    EXPECT_FALSE(ec) << ec.message();
    return dest;
  }

  // Shared by the whole suite, so tests hand copies to the merge: a complete merge would delete
  // the originals that later tests need.
  static ScriptDir* media_;
};
ScriptDir* MediaSegments::media_ = nullptr;

// Checks the three ordering steps one after another: what the directory scan finds, how that is
// joined with the session's list, and how OrderSegments treats ties and names without a number.
TEST(SegmentOrderTest, ListFirstThenDiscoveredInNumericOrderWithoutEmptyFiles) {
  ScriptDir dir;
  const std::string seg = dir.Sub("rec.ts.segments");
  for (const char* name :
       {"part_00001.ts", "part_00002.ts", "part_00009.ts", "part_00010.ts", "part_100000.ts"}) {
    dir.WriteFile(std::string("rec.ts.segments/") + name, name, 0644);
  }
  dir.WriteFile("rec.ts.segments/part_00003.ts", "", 0644);     // empty: ignored
  dir.WriteFile("rec.ts.segments/other.ts", "x", 0644);         // not a segment name
  std::filesystem::create_directories(seg + "/part_00004.ts");  // a directory
  // A segment the session wrote outside the directory (reported, not found).
  const std::string outside = dir.WriteFile("part_00005.ts", "outside", 0644);

  // Byte order and numeric order agree here, because the five-digit names start with 0 and
  // part_100000 with 1.
  EXPECT_EQ(discoverSegmentFiles(seg),
            (std::vector<std::string>{seg + "/part_00001.ts", seg + "/part_00002.ts",
                                      seg + "/part_00009.ts", seg + "/part_00010.ts",
                                      seg + "/part_100000.ts"}));
  EXPECT_TRUE(discoverSegmentFiles(dir.Sub("missing")).empty());

  // One entry of each kind: part_00010 is also in the directory and must appear once, the outside
  // file is known only from this list, part_00003 is empty and the last path does not exist.
  std::vector<std::string> list = {seg + "/part_00010.ts", outside, seg + "/part_00003.ts",
                                   dir.Sub("gone/part_00006.ts")};
  // The outside file lands between 2 and 9 because its number is 5; its directory plays no part in
  // the order.
  EXPECT_EQ(CollectSegments(list, seg),
            (std::vector<std::string>{seg + "/part_00001.ts", seg + "/part_00002.ts", outside,
                                      seg + "/part_00009.ts", seg + "/part_00010.ts",
                                      seg + "/part_100000.ts"}));
  // Without the list the outside file is unknown, which leaves parts 1, 2, 9, 10 and 100000.
  EXPECT_EQ(CollectSegments({}, seg).size(), 5u);

  // Names without a number go last; equal numbers keep their order.
  std::vector<std::string> odd = {"/b/part_00002.ts", "/z/extra.ts", "/a/part_00002.ts",
                                  "/a/part_00001.ts", "/y/extra.ts"};
  // Both files numbered 2 keep /b before /a, so the sort must be stable and must not fall back to
  // comparing paths on a tie. The two extra.ts paths are swapped, since unnumbered paths go by
  // byte order.
  OrderSegments(odd);
  EXPECT_EQ(odd, (std::vector<std::string>{"/a/part_00001.ts", "/b/part_00002.ts",
                                           "/a/part_00002.ts", "/y/extra.ts", "/z/extra.ts"}));
}

TEST(ByteMergeTest, MergesSegmentsInOrderAndRemovesThemOnlyAfterwards) {
  ScriptDir dir;
  const std::string seg = dir.Sub("rec.ts.segments");
  const std::string out = dir.Sub("rec.ts");
  // Sizes around the copy buffer's, so that its loop is exercised.
  const std::string a = RandomBytes(3 * (1 << 20) + 17, 1);
  // If the 1 MiB buffer is used, the first segment takes three full reads and 17 bytes, this one
  // exactly one full read, and the last a single short read. The total is 3145745 + 1048576 + 5 =
  // 4194326 bytes.
  const std::string b = RandomBytes(1 << 20, 2);
  const std::string c = RandomBytes(5, 3);
  dir.WriteFile("rec.ts.segments/part_00010.ts", c, 0644);
  dir.WriteFile("rec.ts.segments/part_00001.ts", a, 0644);
  dir.WriteFile("rec.ts.segments/part_00009.ts", b, 0644);

  // Only the last segment is in the list; the other two must be discovered in the directory and
  // still be placed before it.
  MergeResult r = MergeSegments(Request({seg + "/part_00010.ts"}, seg, out, "ts", kFFmpeg));
  ASSERT_TRUE(r.complete) << r.status.message();
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.segments, 3u);
  EXPECT_EQ(r.size, static_cast<int64_t>(a.size() + b.size() + c.size()));
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(Slurp(out) == a + b + c);
  EXPECT_FALSE(Exists(seg));
  // The listing includes hidden names, so this also shows that no temporary file stayed behind.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"rec.ts"});

  // manualMerge on its own: a missing segment is an error naming it.
  Status st = manualMerge({dir.Sub("rec.ts"), dir.Sub("nope.ts")}, dir.Sub("m.ts"));
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("nope.ts"));
}

TEST(ByteMergeTest, WriteFailureKeepsEverySegmentAndLeavesNoTemporaryFile) {
  ScriptDir dir;
  const std::string seg = dir.Sub("rec.ts.segments");
  const std::string out = dir.Sub("rec.ts");
  // Two segments of 300000 bytes under a limit of 400000: the first fits, and the second fails
  // after about 100000 bytes.
  const std::string a = RandomBytes(300'000, 4);
  const std::string b = RandomBytes(300'000, 5);
  dir.WriteFile("rec.ts.segments/part_00001.ts", a, 0644);
  dir.WriteFile("rec.ts.segments/part_00002.ts", b, 0644);

  LogLines logs;
  MergeResult r;
  {
    // A full disk, as the process sees it: writes past 400 kB fail (EFBIG)
    // after the first segment went through, so the merged file is partial
    // but not empty.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Exceeding the limit raises SIGXFSZ, which kills the process by default. Ignored, it lets the
    // write fail with EFBIG, the error the merge has to report.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = old;
    // Only the soft limit is lowered, so it can be raised again without privileges. The limit
    // covers the whole process, hence the restore before any result is checked.
    tight.rlim_cur = 400'000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    r = MergeSegments(Request({}, seg, out, "ts", kFFmpeg));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
  }
  EXPECT_FALSE(r.complete);
  EXPECT_THAT(r.status.message(), HasSubstr("File too large"));
  // The count is of collected segments, so it is set on a failed merge too.
  EXPECT_EQ(r.segments, 2u);
  EXPECT_FALSE(Exists(out));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"rec.ts.segments"});
  EXPECT_TRUE(Slurp(seg + "/part_00001.ts") == a);
  EXPECT_TRUE(Slurp(seg + "/part_00002.ts") == b);
  std::string all = logs.All();
  EXPECT_THAT(all, HasSubstr("manual merge failed: "));
  EXPECT_THAT(all, HasSubstr("recording finalize failed: no merged output generated for " + out));
}

TEST(ByteMergeTest, UnwritableDirectoryKeepsSegments) {
  // Root bypasses the permission bits, so the merge would succeed and the test would prove
  // nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  ScriptDir dir;
  const std::string seg = dir.Sub("rec.ts.segments");
  dir.WriteFile("rec.ts.segments/part_00001.ts", "one", 0644);
  dir.WriteFile("rec.ts.segments/part_00002.ts", "two", 0644);
  // Takes write permission from the directory that must receive the temporary file. The segments
  // directory keeps its own mode, so permissions would not stop a wrong removal there, and the
  // check of its names is meaningful.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  MergeResult r = MergeSegments(Request({}, seg, dir.Sub("rec.ts"), "ts", kFFmpeg));
  ::chmod(dir.path().c_str(), 0755);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.status.code(), StatusCode::kPermissionDenied) << r.status.message();
  EXPECT_EQ(Names(seg), (std::vector<std::string>{"part_00001.ts", "part_00002.ts"}));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"rec.ts.segments"});
}

TEST(MergeTest, NoSegmentsIsLoggedAndIncomplete) {
  ScriptDir dir;
  // The one segment has zero bytes, so collection drops it and the merge sees none.
  dir.WriteFile("rec.ts.segments/part_00001.ts", "", 0644);
  LogLines logs;
  MergeResult r =
      MergeSegments(Request({}, dir.Sub("rec.ts.segments"), dir.Sub("rec.ts"), "ts", kFFmpeg));
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.segments, 0u);
  EXPECT_FALSE(Exists(dir.Sub("rec.ts")));
  EXPECT_THAT(logs.All(),
              HasSubstr("recording finalize: no segments produced for " + dir.Sub("rec.ts")));
}

// The ffmpeg path does not exist and the data is not media, so the merge can only complete if a
// single segment bypasses ffmpeg for "mp4" as well as for "ts".
TEST(MergeTest, SingleSegmentIsRenamedNotCopied) {
  for (const char* format : {"ts", "mp4"}) {
    SCOPED_TRACE(format);
    ScriptDir dir;
    const std::string seg = dir.Sub("rec.ts.segments");
    const std::string data = RandomBytes(70'000, 6);
    const std::string part = dir.WriteFile("rec.ts.segments/part_00001.ts", data, 0644);
    struct stat before {};
    ASSERT_EQ(::stat(part.c_str(), &before), 0);
    MergeResult r =
        MergeSegments(Request({part}, seg, dir.Sub("rec.ts"), format, "/nonexistent/ffmpeg"));
    ASSERT_TRUE(r.complete) << r.status.message();
    EXPECT_EQ(r.segments, 1u);
    EXPECT_EQ(r.size, static_cast<int64_t>(data.size()));
    struct stat after {};
    ASSERT_EQ(::stat(dir.Sub("rec.ts").c_str(), &after), 0);
    // A rename keeps the inode, while a copy would have a new one.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(Exists(seg));
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"rec.ts"});
  }
}

// Each quote closes the string, adds an escaped quote and opens the string again, so two adjacent
// quotes give the sequence twice. The percent sign passes through unchanged.
TEST(ConcatListTest, QuotesSingleQuotesOnly) {
  EXPECT_EQ(ConcatListText({"/rec/it's 100%/part_00001.ts", "/rec/a''b/part_00002.ts"}),
            "file '/rec/it'\\''s 100%/part_00001.ts'\n"
            "file '/rec/a'\\'''\\''b/part_00002.ts'\n");
  EXPECT_EQ(ConcatListText({}), "");
}

TEST(LeftoverTest, RemovesTemporaryMergeFilesAndListsOnly) {
  ScriptDir dir;
  const std::string temp = MergeTempPath(dir.Sub("rec.ts"));
  EXPECT_EQ(temp, dir.Sub(".rec.ts.merging.ts"));
  // Without a directory or an extension, neither a path prefix nor a suffix is added.
  EXPECT_EQ(MergeTempPath("rec"), ".rec.merging");
  std::ofstream(temp) << "partial";
  for (const char* name : {".old.merging", "rec.ts.parts.txt", "rec.ts", ".rec.ts.jpg",
                           ".snapshot-1-2-00ab.jpg", "merging.ts", ".a.merging.b.c", "notes.txt"}) {
    dir.WriteFile(name, "x", 0644);
  }
  // Its name fits the temporary-file pattern, but it is a directory and has to survive.
  std::filesystem::create_directories(dir.Sub(".dir.merging.ts"));
  LogLines logs;
  // The three are .rec.ts.merging.ts, .old.merging and rec.ts.parts.txt. By contrast merging.ts is
  // not hidden, and .a.merging.b.c has more than one extension after the marker.
  EXPECT_EQ(RemoveLeftoverMergeFiles(dir.path()), 3u);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{".a.merging.b.c", ".dir.merging.ts",
                                                         ".rec.ts.jpg", ".snapshot-1-2-00ab.jpg",
                                                         "merging.ts", "notes.txt", "rec.ts"}));
  EXPECT_THAT(logs.All(), HasSubstr("removed leftover merge file " + temp));
  EXPECT_EQ(RemoveLeftoverMergeFiles(dir.Sub("missing")), 0u);
}

TEST_F(MediaSegments, ProbeByFFprobeAndByFFmpegListingAgree) {
  for (const char* name : {"video.ts", "av.ts"}) {
    SCOPED_TRACE(name);
    auto by_probe = ProbeMedia(kFFprobe, kFFmpeg, media_->Sub(name));
    auto by_listing = ProbeMedia("", kFFmpeg, media_->Sub(name));
    ASSERT_TRUE(by_probe) << by_probe.error().message();
    ASSERT_TRUE(by_listing) << by_listing.error().message();
    EXPECT_NEAR(by_probe->duration_seconds, 2.0, 0.2);
    // ffmpeg's listing prints the duration in hundredths of a second, so the two ways can differ
    // slightly by rounding.
    EXPECT_NEAR(by_listing->duration_seconds, by_probe->duration_seconds, 0.02);
    EXPECT_EQ(by_listing->layout, by_probe->layout);
  }
  EXPECT_EQ(ProbeMedia(kFFprobe, kFFmpeg, media_->Sub("av.ts"))->layout, "video:h264,audio:aac");
  ScriptDir dir;
  const std::string junk = dir.WriteFile("junk.ts", "not media", 0644);
  // Both ways must give an error for a file that is not media, rather than a MediaInfo with zero
  // duration.
  EXPECT_FALSE(ProbeMedia(kFFprobe, kFFmpeg, junk));
  EXPECT_FALSE(ProbeMedia("", kFFmpeg, junk));
}

// A recording of another source format is concatenated by ffmpeg, also
// when the recordings directory has a quote and a percent sign in its path.
TEST_F(MediaSegments, ConcatenatesOtherFormatsThroughQuotedList) {
  // No ffprobe is passed, so the first round can use the one beside /usr/bin/ffmpeg, while the
  // second has to check the output through ffmpeg's listing.
  for (const std::string& ffmpeg : {std::string(kFFmpeg), LonelyFFmpeg()}) {
    SCOPED_TRACE(ffmpeg);
    ScriptDir dir;
    const std::string recs = dir.Sub("it's 100%");
    const std::string seg = recs + "/rec.ts.segments";
    const std::string out = recs + "/rec.ts";
    const std::string a = Copy("video.ts", seg + "/part_00001.ts");
    const std::string b = Copy("video2.ts", seg + "/part_00002.ts");
    const std::string bytes = Slurp(a) + Slurp(b);
    LogLines logs;
    MergeResult r = MergeSegments(Request({a, b}, seg, out, "mp4", ffmpeg));
    ASSERT_TRUE(r.complete) << r.status.message() << "\n" << logs.All();
    EXPECT_EQ(r.segments, 2u);
    // A fallback to the byte merge would also be complete, so the missing log line is what shows
    // that the concatenation itself was accepted.
    EXPECT_THAT(logs.All(), Not(HasSubstr("ffmpeg concat failed")));
    EXPECT_FALSE(Slurp(out) == bytes);  // remuxed, not byte-merged
    auto info = ProbeMedia(kFFprobe, kFFmpeg, out);
    ASSERT_TRUE(info) << info.error().message();
    // Two segments of 2 s give 4 s because the concatenation closes the timestamp gap; a byte
    // merge would run from about 10 s to 22 s, some 12 s.
    EXPECT_NEAR(info->duration_seconds, 4.0, 0.3);
    EXPECT_EQ(info->layout, "video:h264");
    EXPECT_EQ(Names(recs), std::vector<std::string>{"rec.ts"});  // no list, no temp, no segments
  }
}

// Whatever ffmpeg makes of the segments, the recording is either a checked
// concatenation or the bytes of every segment: never a file that lost part
// of the recording.
TEST_F(MediaSegments, UnusableConcatenationFallsBackToByteMerge) {
  ScriptDir tools;
  // Exits 0 after copying only the first segment into the output.
  const std::string drops =
      tools.WriteScript("drops_ffmpeg",
                        "for a; do last=$a; done\n"
                        "exec /usr/bin/ffmpeg -hide_banner -loglevel error -i \"" +
                            media_->Sub("video.ts") + "\" -c copy -f mpegts -y \"$last\"\n");
  // The why field is text that the log must contain, which ties each fallback to its intended
  // cause and not to some other failure.
  struct Case {
    const char* what;
    std::vector<const char*> segments;
    std::string ffmpeg;
    std::string ffprobe;
    const char* why;
  };
  // The two layout cases put the audio segment second and then first, so a mismatch has to be
  // noticed in either order, once through ffprobe and once through the listing.
  const Case cases[] = {
      {"layouts differ",
       {"video.ts", "av.ts"},
       kFFmpeg,
       kFFprobe,
       "segments differ in stream layout"},
      {"layouts differ, listing",
       {"av.ts", "video.ts"},
       LonelyFFmpeg(),
       "",
       "segments differ in stream layout"},
      {"ffmpeg missing",
       {"video.ts", "video2.ts"},
       "/nonexistent/ffmpeg",
       "",
       "/nonexistent/ffmpeg"},
      {"output too short", {"video.ts", "video2.ts"}, drops, kFFprobe, "concatenated output lasts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptDir dir;
    const std::string seg = dir.Sub("rec.ts.segments");
    std::vector<std::string> parts;
    std::string bytes;
    for (size_t i = 0; i < c.segments.size(); ++i) {
      parts.push_back(Copy(c.segments[i], seg + "/part_0000" + std::to_string(i + 1) + ".ts"));
      // Read before the merge removes the segments, and in merge order, so the sum is exactly what
      // a byte merge must write.
      bytes += Slurp(parts.back());
    }
    LogLines logs;
    MergeResult r =
        MergeSegments(Request(parts, seg, dir.Sub("rec.ts"), "hls", c.ffmpeg, c.ffprobe));
    // A failed concatenation is not a failed merge: the byte merge completes it, and the reason
    // appears only in the log.
    ASSERT_TRUE(r.complete) << r.status.message();
    EXPECT_TRUE(Slurp(dir.Sub("rec.ts")) == bytes);
    EXPECT_EQ(r.size, static_cast<int64_t>(bytes.size()));
    EXPECT_THAT(logs.All(), HasSubstr("ffmpeg concat failed: "));
    EXPECT_THAT(logs.All(), HasSubstr(c.why));
    EXPECT_THAT(logs.All(), HasSubstr(", falling back to manual merge"));
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"rec.ts"});
  }
}

}  // namespace
}  // namespace lumra::recording
