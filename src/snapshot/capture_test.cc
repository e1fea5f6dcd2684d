/*
 * Checks the argument builders against literal lists and runs whole captures against real and
 * scripted ffmpeg programs. The capture tests share a fixture that supplies a scratch folder and
 * fixed options, so the executable under test is the one each test names. Scripts stand in for
 * ffmpeg where a test needs a certain failure, a hang or a record of the arguments. Results are
 * read from three places: the returned value, the files left in the folder and the captured log
 * lines. Many expectations quote log lines in full, so a change of wording in the log texts shows
 * up here.
 */
#include "snapshot/capture.h"

#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "ffmpeg/fake_ffmpeg_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "process/testing.h"
#include "snapshot/snapshot_testing.h"

namespace lumra::snapshot {
namespace {

using ::lumra::process::testing::ScriptDir;
using ::lumra::testing::FakeProbes;
using ::lumra::testing::FakeScript;
using ::lumra::testing::FullProbes;
using ::lumra::testing::kDecoders;
using ::lumra::testing::LogLines;
using ::lumra::testing::Print;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace ::lumra::snapshot::testing;  // NOLINT: snapshot test helpers

using Args = std::vector<std::string>;

// The rows around the limit fix its meaning: six bytes at limit 6 stay whole, while seven are cut
// to six plus the mark, nine bytes in all. Limit 0 turns cutting off but not the compaction, and
// white space alone gives "-" with either kind of limit.
TEST(CompactLogMessageTest, Table) {
  const std::string long_text(3000, 'x');
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  } cases[] = {
      {"", 10, "-"},
      {"   ", 10, "-"},
      {"\n\t \r\n", 0, "-"},
      {"  a  b\n\nc\t d ", 0, "a b c d"},
      {"line one\nline two", 100, "line one line two"},
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef..."},
      {" ab   cd ", 4, "ab c..."},  // cut after compaction
      {long_text, 2400, std::string(2400, 'x') + "..."},
      {long_text, 0, long_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(compactLogMessage(c.text, c.limit), c.want);
  }
}

// The true rows cover each way to a match: the plain ending, ".ts?" inside the text, and the path
// of a parsed URL. The false rows hold near misses, such as ".ts" in the middle of a name, a
// directory called "a.ts", or a matching ending that stands only in the query.
TEST(IsLikelyTSInputTest, Table) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"", false},
      {"   ", false},
      {"/rec/a.ts", true},
      {"  /REC/A.TS \n", true},
      {"/rec/a.mpegts", true},
      {"http://h/live.ts?token=1", true},
      {"http://h/live.TS?x", true},
      {"http://h/x.mpegts?token=1", true},  // only through the URL path
      {"http://h/a.ts#frag", true},
      {"/rec/a.ts#x", true},
      {"http://h/a%2Ets", true},      // escape decoded in the path
      {"http://h/a%zz.ts#f", false},  // malformed escape: no URL
      {"mailto:a.ts#x", false},       // opaque: no path
      {":a.ts#x", false},             // empty scheme
      {"http://h/a.ts/b", false},
      {"/rec/a.mp4", false},
      {"/rec/a.ts.mp4", false},
      {"/rec/ats", false},
      {"http://h/index.m3u8", false},
      {"http://h/index.m3u8?u=a.mpegts&x=1", false},  // the query is not the path
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(isLikelyTSInput(c.in), c.want);
  }
}

// The order matters as much as the content, because a capture tries the variants from first to
// last. The space in the name shows that the source stays a single argument.
TEST(SnapshotArgsTest, InputVariants) {
  EXPECT_THAT(
      snapshotInputVariants("/rec/a b.ts"),
      ElementsAre(
          Args{"-analyzeduration", "1000000000", "-probesize", "500000000", "-i", "/rec/a b.ts"},
          Args{"-analyzeduration", "1000000000", "-probesize", "500000000", "-f", "mpegts", "-i",
               "/rec/a b.ts"},
          Args{"-analyzeduration", "300000000", "-probesize", "150000000", "-i", "/rec/a b.ts"},
          Args{"-analyzeduration", "300000000", "-probesize", "150000000", "-f", "mpegts", "-i",
               "/rec/a b.ts"},
          Args{"-i", "/rec/a b.ts"}));
  // The source is passed as given, untrimmed.
  EXPECT_THAT(snapshotInputVariants(" /rec/a.mp4 "), ElementsAre(Args{"-i", " /rec/a.mp4 "}));
}

// Of the three feature sets only the one without the image2 muxer changes the form. A missing
// mjpeg encoder alone still gives the image2 arguments.
TEST(SnapshotArgsTest, OutputArgs) {
  ffmpegCapabilities both = RealFFmpegCaps();
  ffmpegCapabilities mjpeg_only = both;
  mjpeg_only.supportsImage2Muxer = false;
  ffmpegCapabilities image2_only = both;
  image2_only.supportsMJPEGEncoder = false;
  const Args image2 = {"-f", "image2", "-vcodec", "mjpeg", "-update", "1"};
  EXPECT_EQ(SnapshotOutputArgs(both), image2);
  EXPECT_EQ(SnapshotOutputArgs(image2_only), image2);
  EXPECT_EQ(SnapshotOutputArgs(mjpeg_only), (Args{"-f", "mjpeg"}));
}

// Pins each attempt as a whole list, because the position of an option decides what it does: "-ss
// 00:00:03" before the input seeks in the source (attempt 2), while after it the same words apply
// to the output (attempt 5).
TEST(SnapshotArgsTest, AllNineAttemptsOfOneVariant) {
  const Args v = {"-f", "mpegts", "-i", "/rec/a.ts"};
  const Args o = {"-f", "image2", "-vcodec", "mjpeg", "-update", "1"};
  const std::string w = "/rec/.tmp.jpg";
  // The common end of all nine lists, from the frame count to the output path. A new option at the
  // end of the command has to be added here once.
  const Args tail = {"-frames:v", "1", "-f",   "image2", "-vcodec", "mjpeg",
                     "-update",   "1", "-q:v", "2",      "-y",      w};
  auto cat = [](std::initializer_list<Args> parts) {
    Args all;
    for (const Args& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const Args b = {"-hide_banner", "-loglevel", "warning"};
  const std::vector<Args> want = {
      cat({b, v, tail}),
      cat({b, {"-ss", "00:00:03"}, v, tail}),
      cat({b, {"-ss", "00:00:10"}, v, tail}),
      cat({b, {"-ss", "00:00:20"}, v, tail}),
      cat({b, v, {"-ss", "00:00:03"}, tail}),
      cat({b, v, {"-skip_frame", "nokey"}, tail}),
      cat({b, v, {"-vf", "select='eq(pict_type\\,I)',scale=1280:-2"}, tail}),
      cat({b, {"-fflags", "+genpts+discardcorrupt"}, v, tail}),
      cat({b, v, {"-vf", "thumbnail,scale=1280:-2"}, tail}),
  };
  for (int n = 1; n <= 9; ++n) {
    SCOPED_TRACE(n);
    // Attempts count from 1 and the vector from 0, hence n - 1.
    EXPECT_EQ(SnapshotAttemptArgs(n, v, o, w), want[n - 1]);
  }
  // Exactly one backslash in attempt 7's filter.
  const Args seven = SnapshotAttemptArgs(7, v, o, w);
  // Skips the 3 common arguments, the 4 of the input and "-vf", so index 8 is the filter text.
  const std::string& filter = seven[b.size() + v.size() + 1];
  EXPECT_EQ(std::count(filter.begin(), filter.end(), '\\'), 1);
}

// Only the last path element counts: the dot in "/rec.d/a" belongs to the directory, so ".jpg" is
// appended. In "/rec/a.b.ts" just the last extension goes, and a "%d" passes through unchanged.
TEST(SnapshotArgsTest, PicturePath) {
  struct Case {
    std::string target, want;
  } cases[] = {
      {"/rec/a.ts", "/rec/a.jpg"},     {"/rec/a", "/rec/a.jpg"},
      {"/rec/a.jpg", "/rec/a.jpg"},    {"/rec.d/a", "/rec.d/a.jpg"},
      {"/rec/a.b.ts", "/rec/a.b.jpg"}, {"a.png", "a.jpg"},
      {"/rec/A%d.ts", "/rec/A%d.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(SnapshotPicturePath(c.target), c.want);
  }
}

// Shared ground for the capture tests: a scratch folder of the test's own, options with a fixed
// ffmpeg choice, and a filter for log lines.
class CaptureTest : public ::testing::Test {
 protected:
  // Copy puts a copy of a shared media file under name in the test's folder.
  std::string Copy(const std::string& media, const std::string& name) {
    std::string to = t_.Sub(name);
    EXPECT_TRUE(CopyMedia(media, to)) << media;
    return to;
  }

  // Answers each request for the ffmpeg choice with the same caps, copied into the lambda, so no
  // discovery affects a capture. The search places point at names that the tests never create,
  // which leaves the configured path as the one candidate the missing-decoder report can list.
  SnapshotCapturerOptions Options(const ffmpegCapabilities& caps) {
    SnapshotCapturerOptions o;
    o.snapshot_choice = [caps] { return caps; };
    o.configured_ffmpeg_path = [p = caps.path] { return p; };
    o.places.packages_root = t_.Sub("no-packages");
    o.places.fixed_candidates = {};
    o.places.search_path = t_.Sub("no-path");
    return o;
  }

  static std::vector<std::string> Matching(const std::vector<std::string>& lines,
                                           const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      // rfind with position 0 looks only at the start of the line, so it works as a prefix test.
      // The matches keep their log order, which lets callers use the index as the attempt order.
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

  ScriptDir t_;
};

// Runs the real ffmpeg on a copied recording. Source and target are the same path, so the picture
// lands beside the recording with the extension changed.
TEST_F(CaptureTest, RealTransportStreamGivesJPEG) {
  const std::string src = Copy("video.ts", "rec/News_20240101_200000.ts");
  SnapshotCapturer capturer(Options(RealFFmpegCaps()), {});
  LogLines log;
  CaptureResult got = capturer.captureSnapshotWithFFmpeg(src, src);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.path, t_.Sub("rec/News_20240101_200000.jpg"));
  EXPECT_TRUE(IsJPEG(got.path));
  EXPECT_THAT(Names(t_.Sub("rec")),
              ElementsAre("News_20240101_200000.jpg", "News_20240101_200000.ts"));
  // Each failed attempt writes a log line, so an empty log also proves that the very first attempt
  // succeeded.
  EXPECT_THAT(log.lines(), ::testing::IsEmpty());
}

// The "%d" reaches ffmpeg only in the source name. The output goes to the temporary name, which is
// not built from the picture's name, and the rename then puts the "%d" name in place literally.
TEST_F(CaptureTest, PercentDInNameGetsItsPicture) {
  const std::string src = Copy("video.ts", "rec/A%d_20240101_200000.ts");
  SnapshotCapturer capturer(Options(RealFFmpegCaps()), {});
  CaptureResult got = capturer.captureSnapshotWithFFmpeg(src, src);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.path, t_.Sub("rec/A%d_20240101_200000.jpg"));
  EXPECT_TRUE(IsJPEG(got.path));
  EXPECT_THAT(Names(t_.Sub("rec")),
              ElementsAre("A%d_20240101_200000.jpg", "A%d_20240101_200000.ts"));
}

// A recording without video makes each attempt fail, which drives the whole series and all that
// follows it. The mode is set to 0640 so that the diagnostics line has a known text, "-rw-r-----",
// to compare with.
TEST_F(CaptureTest, AudioOnlyFailsWithSummaryAndDiagnostics) {
  const std::string src = Copy("audio.ts", "rec/Radio.ts");
  ::chmod(src.c_str(), 0640);
  const long long size = static_cast<long long>(std::filesystem::file_size(src));
  SnapshotCapturer capturer(Options(RealFFmpegCaps()), {});
  LogLines log;
  CaptureResult got = capturer.captureSnapshotWithFFmpeg(src, src);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.path, "");
  EXPECT_THAT(Names(t_.Sub("rec")), ElementsAre("Radio.ts"));  // nothing left behind

  const std::vector<std::string> lines = log.lines();
  // The attempt lines name the picture, ending in ".jpg", whereas the summary further down names
  // the target as the caller gave it.
  const std::vector<std::string> attempts =
      Matching(lines, "snapshot capture attempt failed: source=" + src +
                          " target=" + t_.Sub("rec/Radio.jpg") + " attempt=");
  // Five input variants for a ".ts" source times nine attempts.
  ASSERT_EQ(attempts.size(), 45u);
  for (size_t i = 0; i < attempts.size(); ++i) {
    SCOPED_TRACE(attempts[i]);
    // The attempt number starts again with each variant: index 8 is attempt 9 of the first
    // variant, index 9 is attempt 1 of the second.
    EXPECT_THAT(attempts[i], HasSubstr(" attempt=" + std::to_string(i % 9 + 1) +
                                       " err=exit status 1 cmd=/usr/bin/ffmpeg -hide_banner"));
    EXPECT_THAT(attempts[i], HasSubstr(" detail="));
  }
  const std::vector<std::string> summary = Matching(lines, "snapshot capture failed: ");
  ASSERT_EQ(summary.size(), 1u);
  // The summary quotes the last failure, which is attempt 9 of the plain variant. That is why "-i"
  // follows the common options directly and the thumbnail filter comes after the source.
  EXPECT_THAT(summary[0], StartsWith("snapshot capture failed: source=" + src + " target=" + src +
                                     " attempts=45 failures=45 lastErr=ffmpeg_exit_error=exit "
                                     "status 1 lastCmd=/usr/bin/ffmpeg -hide_banner -loglevel "
                                     "warning -i " +
                                     src + " -vf thumbnail,scale=1280:-2 "));
  EXPECT_THAT(summary[0], HasSubstr(" lastDetail="));

  // The diagnostics follow the summary, in this order.
  auto at = std::find(lines.begin(), lines.end(), summary[0]);
  // Summary, source, ffmpeg and probe make four lines from at onwards. The check keeps at[1] to
  // at[3] within the vector.
  ASSERT_GE(lines.end() - at, 4);
  EXPECT_THAT(at[1],
              ::testing::MatchesRegex(
                  "snapshot diagnostics: source=" + src + " size=" + std::to_string(size) +
                  " mode=-rw-r----- mod=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  EXPECT_EQ(at[2],
            "snapshot diagnostics ffmpeg: path=/usr/bin/ffmpeg h264=true image2=true mjpeg=true "
            "http=true https=true");
  EXPECT_THAT(at[3], StartsWith("snapshot diagnostics probe failed: source=" + src +
                                " err=exit status 1 cmd=/usr/bin/ffmpeg -hide_banner -loglevel "
                                "info -analyzeduration 300000000 -probesize 150000000 -i " +
                                src + " -map 0:v:0 -frames:v 1 -f null - detail="));
}

// Calls the diagnostics directly, without a capture before them. Three sources cover the outcomes:
// a missing file, a decodable one and a blank text.
TEST_F(CaptureTest, DiagnosticsOfAMissingSourceAndASuccessfulProbe) {
  SnapshotCapturer capturer(Options(RealFFmpegCaps()), {});
  {
    LogLines log;
    // The blanks around the path must be gone in the log line, which shows that the source is
    // trimmed before use.
    capturer.logSnapshotFailureDiagnostics(" " + t_.Sub("gone.ts") + " ");
    const std::vector<std::string> lines = log.lines();
    // A failed stat does not end the diagnostics, so the ffmpeg line and the probe line still
    // follow.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "snapshot diagnostics: source=" + t_.Sub("gone.ts") + " stat_error=stat " +
                            t_.Sub("gone.ts") + ": No such file or directory");
    EXPECT_THAT(lines[2], StartsWith("snapshot diagnostics probe failed: source=" +
                                     t_.Sub("gone.ts") + " err=exit status 1 cmd="));
  }
  {
    const std::string src = Copy("video.ts", "v.ts");
    LogLines log;
    capturer.logSnapshotFailureDiagnostics(src);
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[2], StartsWith("snapshot diagnostics probe success: source=" + src +
                                     " cmd=/usr/bin/ffmpeg "));
  }
  {
    LogLines log;
    // A blank source returns before the first line is logged.
    capturer.logSnapshotFailureDiagnostics("  ");
    EXPECT_THAT(log.lines(), ::testing::IsEmpty());
  }
}

// The script sleeps far longer than the 200 ms limit, so the probe has to be killed. The script's
// own path serves as the source because it is a file that exists; the fake never reads it. As it
// prints nothing, the detail is "-".
TEST_F(CaptureTest, DiagnosticsProbeTimeout) {
  const std::string fake = t_.WriteScript("ffmpeg", "exec sleep 30");
  SnapshotCapturerOptions o = Options(FakeCaps(fake));
  o.limits.diagnostics = std::chrono::milliseconds(200);
  SnapshotCapturer capturer(o, {});
  LogLines log;
  capturer.logSnapshotFailureDiagnostics(fake);
  ASSERT_EQ(log.lines().size(), 3u);
  EXPECT_EQ(log.lines()[2], "snapshot diagnostics probe timeout: source=" + fake + " cmd=" + fake +
                                " -hide_banner -loglevel info -analyzeduration 300000000 "
                                "-probesize 150000000 -i " +
                                fake + " -map 0:v:0 -frames:v 1 -f null - detail=-");
}

// The flag that silences the report is a member of the capturer, so both calls go to the same
// object. The first writes the warning and the candidate list, the second nothing, though both
// fail.
TEST_F(CaptureTest, MissingDecoderWarnedOncePerCapturer) {
  FakeProbes probes = FullProbes();
  // The candidate line comes from probing the script, not from the caps of the choice. The script
  // therefore has to list decoders without h264 as well, or the line would not say h264=false.
  probes[kDecoders] = Print("Decoders:\n ------\n V..... mpeg2video");
  const std::string fake = t_.WriteScript("bin/ffmpeg", FakeScript(probes));
  ffmpegCapabilities caps = FakeCaps(fake);
  caps.supportsH264Decoder = false;
  SnapshotCapturer capturer(Options(caps), {});
  LogLines log;
  EXPECT_FALSE(capturer.captureSnapshotWithFFmpeg("/rec/a.ts", "/rec/a.ts").ok);
  EXPECT_FALSE(capturer.captureSnapshotWithFFmpeg("/rec/b.ts", "/rec/b.ts").ok);
  EXPECT_THAT(log.lines(),
              ElementsAre("snapshot disabled: ffmpeg has no h264 decoder (path=" + fake +
                              "). Install/select a full ffmpeg build with h264 decoder to enable "
                              "snapshots from .ts recordings.",
                          "snapshot ffmpeg candidate: path=" + fake +
                              " h264=false image2=true mjpeg=true http=true https=true"));
  // Blank arguments return before anything is looked at.
  EXPECT_FALSE(capturer.captureSnapshotWithFFmpeg(" ", "/rec/a.ts").ok);
  EXPECT_FALSE(capturer.captureSnapshotWithFFmpeg("/rec/a.ts", "\t").ok);
  // Still the two lines from the first call, so the blank calls added none.
  EXPECT_EQ(log.lines().size(), 2u);
}

// Unlike the missing decoder, this refusal has no flag, so two calls give two equal lines.
TEST_F(CaptureTest, NoImageOutputLoggedOnEveryCall) {
  const std::string runs = t_.Sub("runs");
  const std::string fake = t_.WriteScript("ffmpeg", RecordArgs(runs) + "exit 1");
  ffmpegCapabilities caps = FakeCaps(fake);
  caps.supportsImage2Muxer = caps.supportsMJPEGEncoder = false;
  SnapshotCapturer capturer(Options(caps), {});
  LogLines log;
  EXPECT_FALSE(capturer.captureSnapshotWithFFmpeg("/rec/a.ts", "/rec/a.ts").ok);
  EXPECT_FALSE(capturer.captureSnapshotWithFFmpeg("/rec/a.ts", "/rec/a.ts").ok);
  const std::string line =
      "snapshot disabled: selected ffmpeg lacks usable image output support "
      "(path=" +
      fake + " image2=false mjpeg=false).";
  EXPECT_THAT(log.lines(), ElementsAre(line, line));
  // No recorded run means that the capture gave up before starting ffmpeg, and that it skipped the
  // diagnostics probe as well.
  EXPECT_THAT(RecordedRuns(runs), ::testing::IsEmpty());
}

// The script notes its arguments and writes a picture at once. The source need not exist, since
// the fake does not open it, and the ".mp4" name keeps the series to one input variant.
TEST_F(CaptureTest, FirstAttemptWritesBesideThePictureAndRenames) {
  const std::string runs = t_.Sub("runs");
  const std::string fake = t_.WriteScript("ffmpeg", RecordArgs(runs) + kLastArg + kWritePicture);
  SnapshotCapturer capturer(Options(FakeCaps(fake)), {});
  const std::string target = t_.Sub("rec/a.mp4");
  std::filesystem::create_directories(t_.Sub("rec"));
  CaptureResult got = capturer.captureSnapshotWithFFmpeg("/src/a.mp4", target);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.path, t_.Sub("rec/a.jpg"));
  EXPECT_EQ(ReadFile(got.path).value(), "picture");
  EXPECT_THAT(Names(t_.Sub("rec")), ElementsAre("a.jpg"));

  const auto recorded = RecordedRuns(runs);
  ASSERT_EQ(recorded.size(), 1u);
  // The output path is the last argument of the command. It names the hidden file, not the
  // picture: process id, counter and sixteen hex digits of the random number.
  const std::string written = recorded[0].back();
  EXPECT_THAT(written, ::testing::MatchesRegex(t_.Sub("rec/") +
                                               "\\.snapshot-[0-9]+-[0-9]+-[0-9a-f]{16}\\.jpg"));
  // The name differs on each run, so the expected list is built with the name just recorded.
  EXPECT_EQ(recorded[0], SnapshotAttemptArgs(1, {"-i", "/src/a.mp4"},
                                             SnapshotOutputArgs(RealFFmpegCaps()), written));
}

// Covers the second output form from end to end. A script that always fails makes all attempts
// run, so the form is checked in each of them.
TEST_F(CaptureTest, MjpegWithoutImage2UsesRawMjpegOutput) {
  const std::string runs = t_.Sub("runs");
  const std::string fake = t_.WriteScript("ffmpeg", RecordArgs(runs) + "exit 1");
  ffmpegCapabilities caps = FakeCaps(fake);
  caps.supportsImage2Muxer = false;
  SnapshotCapturer capturer(Options(caps), {});
  LogLines log;
  EXPECT_FALSE(capturer.captureSnapshotWithFFmpeg("/src/a.mp4", t_.Sub("a.mp4")).ok);
  const auto recorded = RecordedRuns(runs);
  ASSERT_EQ(recorded.size(), 9u + 1u);  // nine attempts, then the diagnostics probe
  for (int n = 0; n < 9; ++n) {
    SCOPED_TRACE(n + 1);
    const Args& args = recorded[n];
    ASSERT_GE(args.size(), 8u);
    // The last eight arguments without the very last, which is the temporary path and differs
    // between test runs.
    EXPECT_EQ(Args(args.end() - 8, args.end() - 1),
              (Args{"-frames:v", "1", "-f", "mjpeg", "-q:v", "2", "-y"}));
  }
}

TEST_F(CaptureTest, LaterAttemptSucceedsAndEndsTheSeries) {
  // Only an input seek to 10 s (attempt 3) gives a picture.
  const std::string runs = t_.Sub("runs");
  // The script pads its arguments with blanks before matching, so the pattern hits whole words
  // only. Its error text goes to standard error and must turn up as the detail of the failed
  // attempts.
  const std::string fake = t_.WriteScript(
      "ffmpeg", RecordArgs(runs) + kLastArg +
                    "case \" $* \" in *' -ss 00:00:10 '*) printf 'pic' > \"$last\"; exit 0;; "
                    "esac\necho 'Invalid data found' >&2\nexit 1");
  SnapshotCapturer capturer(Options(FakeCaps(fake)), {});
  LogLines log;
  const std::string target = t_.Sub("b.ts");
  CaptureResult got = capturer.captureSnapshotWithFFmpeg(target, target);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.path, t_.Sub("b.jpg"));
  // Attempts 1 and 2 fail, attempt 3 delivers and the series ends there: three runs, not 45.
  EXPECT_EQ(RecordedRuns(runs).size(), 3u);
  const std::vector<std::string> lines = log.lines();
  // Only the two failures are logged; a success adds no line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              StartsWith("snapshot capture attempt failed: source=" + target +
                         " target=" + t_.Sub("b.jpg") + " attempt=1 err=exit status 1 cmd=" + fake +
                         " -hide_banner -loglevel warning -analyzeduration 1000000000"));
  EXPECT_THAT(lines[0], ::testing::EndsWith(" detail=Invalid data found"));
  EXPECT_THAT(lines[1], HasSubstr(" attempt=2 err=exit status 1 cmd="));
}

TEST_F(CaptureTest, MissingAndEmptyOutputsKeepAnExistingPicture) {
  // Another capture's picture is already in place; failing attempts must not
  // touch it.
  struct Case {
    // body is the script that plays ffmpeg, and line is the start of the log line its result must
    // produce. Both scripts exit with success, so the file check has to find the failure.
    std::string name, body, line;
  } cases[] = {
      {"none", "exit 0", "snapshot capture attempt produced no output file: "},
      {"empty", std::string(kLastArg) + ": > \"$last\"\nexit 0",
       "snapshot capture attempt produced empty file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case, so that files from the first cannot satisfy the second.
    ScriptDir dir;
    const std::string fake = dir.WriteScript("bin/ffmpeg", c.body);
    const std::string picture = dir.WriteFile("rec/x.jpg", "earlier picture", 0644);
    SnapshotCapturer capturer(Options(FakeCaps(fake)), {});
    LogLines log;
    EXPECT_FALSE(capturer.captureSnapshotWithFFmpeg("/src/x.mkv", dir.Sub("rec/x.mkv")).ok);
    EXPECT_EQ(ReadFile(picture).value(), "earlier picture");
    // The temporary file must be gone too, including the empty one that the second script creates.
    EXPECT_THAT(Names(dir.Sub("rec")), ElementsAre("x.jpg"));
    const std::vector<std::string> lines = Matching(log.lines(), c.line);
    // "x.mkv" is no transport stream, so there is one variant with nine attempts, and each is
    // logged.
    ASSERT_EQ(lines.size(), 9u);
    const std::string head = c.line + "source=/src/x.mkv target=" + picture + " attempt=1 ";
    EXPECT_THAT(lines[0], StartsWith(head));
    if (c.name == "none") {
      // The script wrote nothing, so stat fails on the hidden name, and its error text carries
      // that name.
      EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                                ".* detail=- statErr=stat .*/rec/\\.snapshot-[^ ]*\\.jpg: No "
                                "such file or directory"));
      EXPECT_THAT(Matching(log.lines(), "snapshot capture failed: ")[0],
                  HasSubstr(" attempts=9 failures=9 lastErr=snapshot_stat_error=stat "));
    } else {
      EXPECT_THAT(lines[0], StartsWith(head + "size=0 cmd=" + fake + " -hide_banner "));
      EXPECT_THAT(lines[0], ::testing::EndsWith(" detail=-"));
      EXPECT_THAT(Matching(log.lines(), "snapshot capture failed: ")[0],
                  HasSubstr(" attempts=9 failures=9 lastErr=snapshot_output_empty lastCmd="));
    }
  }
}

// Shrinks all three limits so that a script which would sleep for 60 s shows each of them in turn:
// the attempt limit, the series limit and the limit of the final probe.
TEST_F(CaptureTest, HangingFFmpegIsKilledAtTheAttemptAndSeriesLimits) {
  const std::string runs = t_.Sub("runs");
  const std::string fake = t_.WriteScript("ffmpeg", RecordArgs(runs) + "exec sleep 60");
  SnapshotCapturerOptions o = Options(FakeCaps(fake));
  o.limits.attempt = std::chrono::milliseconds(300);
  o.limits.series = std::chrono::milliseconds(700);
  o.limits.diagnostics = std::chrono::milliseconds(300);
  SnapshotCapturer capturer(o, {});
  LogLines log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(capturer.captureSnapshotWithFFmpeg("/src/a.ts", t_.Sub("a.ts")).ok);
  // Three attempts fit into the series limit (the third one cut short).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  const std::vector<std::string> lines = log.lines();
  const auto failed = Matching(lines, "snapshot capture attempt failed: ");
  // Two full attempts take 600 of the 700 ms. The third gets the rest, or never starts if
  // launching the first two used it up, so both two and three are right.
  ASSERT_GE(failed.size(), 2u);
  ASSERT_LE(failed.size(), 3u);
  EXPECT_THAT(failed[0],
              HasSubstr(" attempt=1 err=time limit of 300 ms reached: signal: killed cmd="));
  EXPECT_THAT(Matching(lines, "snapshot capture stopped at its time limit: "),
              ElementsAre("snapshot capture stopped at its time limit: source=/src/a.ts target=" +
                          t_.Sub("a.jpg") + " limit_ms=700"));
  // The count is taken from the lines found, since it may be two or three. Here too the summary
  // follows the time limit line.
  EXPECT_THAT(Matching(lines, "snapshot capture failed: "),
              ElementsAre(StartsWith("snapshot capture failed: source=/src/a.ts target=" +
                                     t_.Sub("a.ts") + " attempts=" + std::to_string(failed.size()) +
                                     " failures=" + std::to_string(failed.size()) +
                                     " lastErr=ffmpeg_exit_error=time limit of ")));
  // The probe runs although the series time is used up, because it has its own limit.
  EXPECT_THAT(Matching(lines, "snapshot diagnostics probe timeout: "), ::testing::SizeIs(1));
  EXPECT_TRUE(::lumra::process::testing::NoChildLeft());
}

// The script creates a marker file before it sleeps. The stop is requested only once that file
// exists, so it meets a running ffmpeg and not the check made before each attempt.
TEST_F(CaptureTest, StopRequestEndsARunningCaptureAtOnce) {
  const std::string started = t_.Sub("started");
  const std::string fake = t_.WriteScript("ffmpeg", "echo > '" + started + "'\nexec sleep 60");
  std::stop_source stop;
  SnapshotCapturer capturer(Options(FakeCaps(fake)), stop.get_token());
  LogLines log;
  std::jthread stopper([&] {
    if (WaitFor([&] { return std::filesystem::exists(started); })) stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(capturer.captureSnapshotWithFFmpeg("/src/a.ts", t_.Sub("a.ts")).ok);
  stopper.join();
  // Rules out a false pass in which the marker never appeared and the capture ended for another
  // reason.
  EXPECT_TRUE(stop.stop_requested());
  // Well before the 20 s attempt limit, and with nothing logged: a stop is
  // not a failure.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_THAT(log.lines(), ::testing::IsEmpty());
  // Only the script and its marker are in the folder, so the interrupted capture left no picture.
  EXPECT_THAT(Names(t_.path()), ElementsAre("ffmpeg", "started"));
  EXPECT_TRUE(::lumra::process::testing::NoChildLeft());
}

}  // namespace
}  // namespace lumra::snapshot
