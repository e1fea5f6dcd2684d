/*
 * Checks the two steps of reading a command line: ParseCommandLine splits it into words and names
 * the command, and ParseRecordArgs turns the words of a record line into arguments or an outcome
 * that tells why not.
 */
#include "command/parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace lumra::command {
namespace {

TEST(ParseCommandLineTest, WordsAndCommand) {
  // Tab, carriage return, line feed, vertical tab and form feed separate words as a space does.
  // The double space and the white space at both ends must not produce empty words.
  ParsedLine p = ParseCommandLine("\trecord  a\r\nb\v\f c ");
  EXPECT_EQ(p.command, CommandWord::kRecord);
  EXPECT_EQ(p.words, (std::vector<std::string_view>{"record", "a", "b", "c"}));
  EXPECT_EQ(ParseCommandLine(" \t\r\n").command, CommandWord::kBlank);
  // The control character is not white space, so it stays part of the word, which then no longer
  // matches the command exactly.
  EXPECT_EQ(ParseCommandLine("isRecording\x01").command, CommandWord::kUnknown);
}

// What a record line's words become: the arguments, the duration in
// nanoseconds (truncated towards zero, clamped) and the outcome.
TEST(ParseRecordArgsTest, Table) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The duration and metadata of a failing case are not compared. 1e300 is a finite double and is
  // clamped, while 1e400 exceeds what a double can hold and is refused as a duration.
  struct Case {
    const char* line;
    RecordParse::Outcome outcome;
    int64_t duration_ns;
    const char* metadata;
  } cases[] = {
      {"record http://h/a.ts n now 0.5", RecordParse::kOk, 500'000'000, ""},
      {"record http://h/a.ts n now 1.9999999999", RecordParse::kOk, 1'999'999'999, ""},
      {"record http://h/a.ts n now -0.5", RecordParse::kOk, -500'000'000, ""},
      // Near the int64_t limit the value is truncated, never rounded up to
      // the limit; only what lies beyond it is clamped.
      {"record http://h/a.ts n now 9200000000", RecordParse::kOk, 9'200'000'000'000'000'000, ""},
      {"record http://h/a.ts n now -9200000000", RecordParse::kOk, -9'200'000'000'000'000'000,
       ""},
      {"record http://h/a.ts n now 9223372036.854775808", RecordParse::kOk, kMax, ""},
      {"record http://h/a.ts n now 1e300", RecordParse::kOk, kMax, ""},
      {"record http://h/a.ts n now -1e300", RecordParse::kOk, kMin, ""},
      {"record HTTPS://h/a.ts n 1700000000 10 e30 more", RecordParse::kOk, 10'000'000'000,
       "e30"},
      {"record http://h/a.ts n now", RecordParse::kInvalidArguments, 0, ""},
      {"record http://h/a.ts n now 1e400", RecordParse::kInvalidArguments, 0, ""},
      {"record file:///etc/passwd n now 10", RecordParse::kNotRecordableURL, 0, ""},
      {"record http:///a.ts n now 10", RecordParse::kNotRecordableURL, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The words are views into the literal c.line, so they stay valid for the comparisons below.
    const ParsedLine line = ParseCommandLine(c.line);
    const RecordParse r = ParseRecordArgs(line.words);
    EXPECT_EQ(r.outcome, c.outcome);
    if (c.outcome == RecordParse::kOk) {
      EXPECT_EQ(r.args.url, line.words[1]);
      EXPECT_EQ(r.args.name, "n");
      EXPECT_EQ(r.args.start, line.words[3]);
      EXPECT_EQ(r.args.duration_ns, c.duration_ns);
      EXPECT_EQ(r.args.metadata, c.metadata);
    }
  }
}

}  // namespace
}  // namespace lumra::command
