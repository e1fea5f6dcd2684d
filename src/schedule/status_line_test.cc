// The recording status line: exact bytes, the schedule fingerprint and the
// earliest start.
#include "schedule/status_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumra::schedule {
namespace {

TEST(StatusLineTest, NothingRecordingAndAnEmptySchedule) {
  // The default status has no session, and hashing no entries leaves the offset basis untouched,
  // printed here as sixteen hex digits.
  EXPECT_EQ(recordingStatusJSONLine({}),
            "{\"isRecording\":false,\"nextScheduledStart\":0,\"recordingEnd\":0,"
            "\"recordingName\":\"\",\"recordingStart\":0,\"scheduledCount\":0,"
            "\"scheduledHash\":\"cbf29ce484222325\"}\n");
}

TEST(StatusLineTest, ARecordingAndTwoEntries) {
  RecordingStatus s;
  s.isRecording = true;
  s.hasSession = true;
  s.recordingName = "Alpha_News";
  s.recordingStart = 1700000000;
  s.recordingEnd = 1700005400;
  s.scheduled = {"u|n|1700000000|60", "u|m|1700000100|60"};
  const std::string line = recordingStatusJSONLine(s);
  // The leading 0 of the hash shows that it is padded to sixteen digits.
  EXPECT_EQ(line,
            "{\"isRecording\":true,\"nextScheduledStart\":1700000000,\"recordingEnd\":1700005400,"
            "\"recordingName\":\"Alpha_News\",\"recordingStart\":1700000000,"
            "\"scheduledCount\":2,\"scheduledHash\":\"0bb65f2fcb87c491\"}\n");
  // One line feed, at the end, whatever the name holds.
  s.recordingName = "a\nb\xff";
  const std::string odd = recordingStatusJSONLine(s);
  // find returns the first line feed, so finding it at the last byte proves that the one inside
  // the name was escaped.
  EXPECT_EQ(odd.find('\n'), odd.size() - 1);
}

TEST(StatusLineTest, HashVectors) {
  // The fingerprint of {"a"} covers two bytes, the "a" and the line feed after it.
  const std::pair<std::vector<std::string>, uint64_t> cases[] = {
      {{}, 0xcbf29ce484222325ull},
      {{"a"}, 0x089bdc07b544e7b2ull},
      {{"u|n|1700000000|60"}, 0xbcc0a89ef04953a6ull},
      {{"u|n|1700000000|60", "u|m|1700000100|60"}, 0x0bb65f2fcb87c491ull},
      // The order counts.
      {{"u|m|1700000100|60", "u|n|1700000000|60"}, 0xe4b25b08e0b689d1ull},
  };
  for (const auto& [entries, want] : cases) {
    SCOPED_TRACE(entries.size());
    EXPECT_EQ(ScheduleHash(entries), want);
  }
}

TEST(StatusLineTest, NextStartSkipsWhatIsNotAFiniteNumberIn64Bits) {
  // In the long case 0x10 leaves "x10" unread, 9.3e18 is finite but above 2^63 (about 9.22e18),
  // "u|n" has only two fields and "u|n|" has an empty third one. Only the last entry yields a
  // start, hence 7.
  const std::pair<std::vector<std::string>, int64_t> cases[] = {
      {{"u|n|1700000900|1", "u|n|1700000000|1"}, 1700000000},
      {{"u|n|1.7e9|1"}, 1700000000},
      {{"u|n|1700000000.9|1"}, 1700000000},
      // A 0 counts as nothing found yet.
      {{"u|n|0|1", "u|n|5|1"}, 5},
      {{"u|n|nan|1", "u|n|inf|1", "u|n|-inf|1", "u|n|0x10|1", "u|n|1e300|1", "u|n|-1e300|1",
        "u|n|9.3e18|1", "u|n", "u|n|", "u|n|7|1"},
       7},
      {{"u|n|x|1"}, 0},
  };
  for (const auto& [entries, want] : cases) {
    // front() needs a non-empty list, so a case without entries does not fit this table.
    SCOPED_TRACE(entries.front());
    EXPECT_EQ(nextScheduledStart(entries), want);
  }
}

}  // namespace
}  // namespace lumra::schedule
