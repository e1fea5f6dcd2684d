/*
 * Checks recording names in both directions: client text made into a bounded file name, and a file
 * name turned back into titles. The string rules run as tables of input and expected output, with
 * each row traced so that a failure shows which one broke. Two tests also use a TempDir, one to
 * have the file system accept over-long names after shortening, the other to put sidecars beside
 * recording names. No state passes between tests.
 */
#include "library/names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/fd.h"
#include "library/metadata.h"
#include "library/testing.h"
#include "base/utf8.h"

namespace lumra::library {
namespace {

using testing::TempDir;

// Bytes keeps the NUL bytes of a literal.
template <size_t N>
std::string Bytes(const char (&s)[N]) {
  // N counts the literal's terminating NUL, so N - 1 drops it. The explicit length matters:
  // std::string(s) would stop at the first NUL and turn "x\0y" into "x".
  return std::string(s, N - 1);
}

// Repeats whole multi-byte characters, which std::string(n, c) cannot do; n = 0 gives an empty
// string.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Rows turn on where the title ends, as separators are joined only there. In
// A-B_2024_20240101_200000.ts the first "_" fails because its second digit run ends in "_", not
// ".", so the title is A-B_2024. In A-B_1_2.x-y:z_20240101_200000.ts the first "_" matches, so the
// later "-" and ":" stay. A \v is no separator: it goes as a control byte and leaves no ".".
TEST(SanitizeFilenameTest, Table) {
  struct Case {
    const char* why;
    std::string in;
    std::string want;
  } cases[] = {
      {"separator runs in the title", "Alpha.One_News - Late_20240101_221500.ts",
       "Alpha.One_News.Late_20240101_221500.ts"},
      {"spaces and hyphen", "News - Late Show_20240101_221500.ts",
       "News.Late.Show_20240101_221500.ts"},
      {"mixed white space and hyphens", "A - -\t\r\n\f--B_20240101_221500.ts",
       "A.B_20240101_221500.ts"},
      {"removed characters", "What?_Now_20240101_221500.ts", "What_Now_20240101_221500.ts"},
      {"all nine", "a\"b*c/d:e<f>g?h\\i|j_20240101_120000.ts", "abcdefghij_20240101_120000.ts"},
      {"title is the shortest prefix", "A-B_1_2.x-y:z_20240101_200000.ts",
       "A.B_1_2.x-y:z_20240101_200000.ts"},
      {"digits in the title", "A-B_2024_20240101_200000.ts", "A.B_2024_20240101_200000.ts"},
      {"no suffix form: unchanged", "News_1700000000", "News_1700000000"},
      {"no suffix form keeps all but /", "Fi-lm: x?/y_1700000000", "Fi-lm: x?y_1700000000"},
      {"slash in the tail", "x_1_2./../y_20240101_120000.ts", "x_1_2...y_20240101_120000.ts"},
      {"title must not be empty", "_1_2.ts", "_1_2.ts"},
      {"suffix needs a byte after the dot", "a - b_1_2.", "a - b_1_2."},
      {"empty", "", ""},
      {"control bytes in the title", Bytes("A\001B\177\vC\0D_20240101_120000.ts"),
       "ABCD_20240101_120000.ts"},
      {"control bytes in the tail", "a b_1_2.x\ty\n", "a.b_1_2.xy"},
      {"control bytes without the suffix form", Bytes("x\0y\x1fz\t"), "xyz"},
      {"non-ASCII kept", "Caf\xC3\xA9 Cr\xC3\xA8me_20240101_120000.ts",
       "Caf\xC3\xA9.Cr\xC3\xA8me_20240101_120000.ts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(sanitizeFilename(c.in), c.want);
  }
}

// A long title is cut at a character boundary so that the name and every
// name built from it fit; the time stamp and extension stay.
TEST(SanitizeFilenameTest, LongNamesAreCutAtCharacterBoundaries) {
  // These 19 bytes are kept whole, which leaves 223 - 19 = 204 for the title.
  const std::string ts = "_20240101_120000.ts";
  struct Case {
    const char* why;
    std::string title;
    // The longest run of whole characters within 204 bytes: one byte and 101 two-byte characters
    // give 203, one byte and 50 four-byte characters 201, two bytes and 67 three-byte characters
    // 203.
    size_t want_title_bytes;
  } cases[] = {
      {"fits", std::string(204, 'a'), 204},
      {"one byte over", std::string(205, 'a'), 204},
      {"256 ASCII bytes", std::string(256, 'a'), 204},
      {"two-byte characters", Repeat("\xC3\xA9", 150), 204},
      {"two-byte characters, odd start", "a" + Repeat("\xC3\xA9", 150), 203},
      {"four-byte characters", "x" + Repeat("\xF0\x9F\x8E\xA5", 60), 201},
      {"three-byte characters", "xy" + Repeat("\xE2\x82\xAC", 100), 203},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string got = sanitizeFilename(c.title + ts);
    EXPECT_LE(got.size(), 223u);  // 255 less 32 for the names built from it
    // Ends the test before the subtractions below, which would wrap round if the result were
    // shorter than ts.
    ASSERT_GE(got.size(), ts.size());
    EXPECT_EQ(got.substr(got.size() - ts.size()), ts);
    EXPECT_EQ(got.size() - ts.size(), c.want_title_bytes);
    EXPECT_EQ(ReplaceInvalidUTF8(got), got) << "a character was split";
    // An exact prefix is expected because these titles hold nothing that the title rules change.
    EXPECT_EQ(got.substr(0, got.size() - ts.size()), c.title.substr(0, got.size() - ts.size()));
  }
  // The cut comes after the title rules: a title that shrinks below the
  // limit is not cut.
  EXPECT_EQ(sanitizeFilename(Repeat("a - ", 60) + ts), Repeat("a.", 60) + ts);
}

// The limit covers head and tail together: Show_20240101_120000.ts at 21 keeps a 19-byte tail and
// two bytes of title. Sport.1_1700000000 needs the time stamp tested before the last ".";
// otherwise ".1_1700000000" would count as a 13-byte extension and push out the whole title. An
// extension of 22 bytes exceeds 16, so that name is simply cut at the limit.
TEST(FitFileNameTest, Table) {
  struct Case {
    const char* why;
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"short enough", "abc.ts", 6, "abc.ts"},
      {"extension kept", "abcdef.ts", 6, "abc.ts"},
      {"scheduled stem keeps its time", "Name_1700000000", 13, "Na_1700000000"},
      {"stem with a dot", "Sport.1_1700000000", 13, "Sp_1700000000"},
      {"time and extension kept", "Show_20240101_120000.ts", 21, "Sh_20240101_120000.ts"},
      {"ten-digit time and extension", "Show_1700000000.ts", 16, "Sh_1700000000.ts"},
      {"long extension is not kept", "abcdef.a-very-long-extension", 8, "abcdef.a"},
      {"tail longer than the limit", "a_20240101_120000.ts", 10, "a_20240101"},
      {"cut at a character", "a\xC3\xA9\xC3\xA9.ts", 7, "a\xC3\xA9.ts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(FitFileName(c.in, c.max), c.want);
  }
}

// The names the system builds from an over-long recording name can all be
// created: the recording, its segments directory and merge list, and the
// sidecars written through temporary files.
TEST(SanitizeFilenameTest, EveryNameBuiltFromALongNameCanBeCreated) {
  TempDir dir;
  // 275 bytes go in and 223 come out. Without ".ts" the base has 220, so the longest name below,
  // with a 21-byte ending, has 241.
  const std::string name = sanitizeFilename(std::string(256, 'N') + "_20240101_120000.ts");
  const std::string rec = dir.Sub(name);
  const std::string base = SidecarBase(rec);
  for (const std::string& path : {rec, rec + ".parts.txt", base + ".jpeg", base + "_logo.jpeg",
                                  base + "_logo.jpeg.tmp-XXXXXX", base + ".meta.json.tmp-XXXXXX"}) {
    SCOPED_TRACE(path.substr(dir.path().size() + 1));
    // O_EXCL makes each open create a new file, so a name that already exists fails too.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    EXPECT_TRUE(fd.valid()) << strerror(errno);
  }
  EXPECT_EQ(::mkdir((rec + "_parts").c_str(), 0755), 0) << strerror(errno);
  // The save returns no status to check, so reading the record back is what shows that the write
  // worked.
  saveRecordingMetadata(recordingMetadata{}, rec);
  EXPECT_TRUE(loadRecordingMetadata(rec).has_value());
}

// One suffix at most is removed, and it may be the whole name. Eleven digits fail because the byte
// 11 from the end is then a digit, not "_".
TEST(TimeStampSuffixTest, Table) {
  struct Case {
    const char* in;
    const char* stripped;
  } cases[] = {
      {"News_20240101_200000", "News"},
      {"News_1700000000", "News"},
      {"_1700000000", ""},
      {"News_20240101_200000_1700000000", "News_20240101_200000"},
      {"News_170000000", "News_170000000"},      // nine digits
      {"News_17000000000", "News_17000000000"},  // eleven digits
      {"News_2024010_200000", "News_2024010_200000"},
      {"News_20240101-200000", "News_20240101-200000"},
      {"News20240101_200000", "News20240101_200000"},
      {"News_20240101_200000.ts", "News_20240101_200000.ts"},  // anchored at the end
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StripTimeStampSuffix(c.in), c.stripped);
  }
}

TEST(DecodeRecordingDisplayTitleTest, Table) {
  struct Case {
    const char* name;
    // Channel first, then programme, the reverse of the order in a displayed title.
    RecordingTitles want;
  } cases[] = {
      {"", {"", ""}},
      {"Beta", {"Beta", ""}},
      {"Channel.7_Late__DASH__Show", {"Channel 7", "Late-Show"}},
      {"A__DASH__B", {"A", "DASH  B"}},
      {"One_DASHPLACEHOLDER.x_y", {"One", "- x y"}},
      {"A_B__DASH__C", {"A", "B-C"}},
      {"A_xDASHPLACEHOLDER__DASH__y", {"A", "x--y"}},
      {"A_dashplaceholder", {"A", "dashplaceholder"}},
      {".Alpha._..News..", {"Alpha", "News"}},
      {"_", {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeRecordingDisplayTitle(c.name), c.want);
  }
}

// A sidecar without a usable title falls back to the name, whether it is unreadable or holds only
// a length. For Sport.1_1700000000.ts the extension must go first, since the time stamp is matched
// only at the end. "_.ts" decodes to two empty titles and so shows the bare "_".
TEST(StreamDisplayTitleTest, SidecarFirstThenTheName) {
  TempDir dir;
  struct Case {
    // Rows with a sidecar need distinct names, because files from earlier rows stay in the shared
    // directory.
    const char* name;
    const char* sidecar;  // nullptr: none
    const char* want;
  } cases[] = {
      {"Alpha_Evening.News_20240101_200000.ts", nullptr, "Evening News (Alpha)"},
      {"Sport.1_1700000000.ts", nullptr, "Sport 1"},
      {"_.ts", nullptr, "_"},
      {"sub/Alpha_News_20240101_200000.ts", nullptr, "News (Alpha)"},
      {"Plain", nullptr, "Plain"},
      {"A_B_20240101_200000.ts", R"({"programTitle":"News"})", "News"},
      {"C_D_20240101_200000.ts", R"({"programTitle":" P ","channelTitle":" C "})", "P (C)"},
      {"E_F_20240101_200000.ts", R"({"programTitle":"  ","channelTitle":"Chan"})", "Chan"},
      {"G_H_20240101_200000.ts", R"({"durationSeconds":5})", "H (G)"},
      {"I_J_20240101_200000.ts", R"({"programTitle":7})", "J (I)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sidecar != nullptr) {
      dir.Put(SidecarBase(c.name) + ".meta.json", c.sidecar);
    }
    EXPECT_EQ(streamDisplayTitle(dir.path(), c.name), c.want);
  }
}

}  // namespace
}  // namespace lumra::library
