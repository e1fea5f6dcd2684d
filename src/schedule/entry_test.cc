// Entry strings: normalization, keys, numbers, pruning, order and the due
// window.
#include "schedule/entry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "library/metadata.h"

namespace lumra::schedule {
namespace {

std::string EncodedMeta(const library::recordingMetadata& m) { return library::encodeRecordingMetadata(m); }

TEST(NormalizeTest, Table) {
  library::recordingMetadata given;
  given.Logo = "http://logos.example/a.png";
  given.Overview = "Late news";
  const std::string given_s = EncodedMeta(given);
  library::recordingMetadata given_titled = given;
  given_titled.ChannelTitle = "Alpha";
  given_titled.ProgramTitle = "Evening News";
  library::recordingMetadata beta;
  beta.ChannelTitle = "Beta";
  struct Case {
    std::string entry;
    std::string want;
  };
  const Case cases[] = {
      // Titles from the name: "_" splits channel and programme, "." is a
      // space.
      {"u|Alpha_Evening.News|1700000000|900",
       "u|Alpha_Evening.News|1700000000|900|"
       "eyJjaGFubmVsVGl0bGUiOiJBbHBoYSIsInByb2dyYW1UaXRsZSI6IkV2ZW5pbmcgTmV3cyJ9"},
      // A name without "_" gives a channel title only.
      {"u|Beta|1|2", "u|Beta|1|2|" + EncodedMeta(beta)},
      // Metadata that does not decode is replaced by titles from the name.
      {"u|Beta|1|2|!!not-base64", "u|Beta|1|2|" + EncodedMeta(beta)},
      // Given metadata keeps its fields and gains the titles; a sixth field
      // is dropped.
      {"u|Alpha_Evening.News|1|2|" + given_s + "|sixth",
       "u|Alpha_Evening.News|1|2|" + EncodedMeta(given_titled)},
      // Three fields or fewer, or no name and no metadata: unchanged.
      {"u|Beta|1", "u|Beta|1"},
      {"u||1|2", "u||1|2"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(normalizeScheduledDescriptor(c.entry), c.want);
    // Normalizing twice changes nothing.
    EXPECT_EQ(normalizeScheduledDescriptor(c.want), c.want);
  }
}

TEST(EntryTest, MakeEntryAppendsMetadataOnlyWhenItHoldsSomething) {
  EXPECT_EQ(MakeEntry("u", "n", 1700000000, 3600, ""), "u|n|1700000000|3600");
  EXPECT_EQ(MakeEntry("u", "n", 1700000000, 3600, " \t"), "u|n|1700000000|3600");
  EXPECT_EQ(MakeEntry("u", "n", -5, 0, " m"), "u|n|-5|0| m");
}

TEST(EntryTest, KeysAreTheFirstFourFields) {
  EXPECT_EQ(scheduledDescriptorKey("u|n|1|2|meta|x"), "u|n|1|2");
  EXPECT_EQ(scheduledDescriptorKey("u|n|1|2"), "u|n|1|2");
  EXPECT_EQ(scheduledDescriptorKey("u|n|1"), "u|n|1");
  EXPECT_EQ(scheduledDescriptorKey("u|n|1|2|a"), scheduledDescriptorKey("u|n|1|2|b"));
}

TEST(EntryTest, FieldsWithSeparatorsOrControlBytesAreInvalid) {
  const std::pair<std::string, bool> cases[] = {
      {"http://h/live.m3u8?a=1&b=%7C", true}, {"Alpha_News", true}, {"", true},
      {"x|nan", false},  {std::string("a\0b", 3), false},  {"a\x1f", false},
      {"a\x7f", false},  {"a\tb", false},  {"caf\xc3\xa9", true},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(IsValidEntryField(text), valid);
  }
}

TEST(EntryTest, NumbersAreStrictDecimalsWithin64Bits) {
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"1700000000", 1700000000},
      {"+5", 5},
      {"-5", -5},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {" 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseEntryNumber(text), want);
  }
}

TEST(EntryTest, PruningKeepsEntriesThatHaveNotEndedWithoutOverflow) {
  const std::vector<std::string> entries = {
      "u|a|1000|60",                                  // ends at 1060
      "u|b|1000|59",                                  // ended at 1059
      "u|c|9223372036854775807|10",                   // saturates: never ends
      "u|d|-9223372036854775808|-10",                 // saturates: long ended
      "u|e|nan|99999",                                // start read as 0: ends at 99999
      "u|f|1000",                                     // too few fields
      "u|g|x|y",                                      // both 0
  };
  EXPECT_EQ(filterFuture(entries, 1059),
            (std::vector<std::string>{"u|a|1000|60", "u|c|9223372036854775807|10",
                                      "u|e|nan|99999"}));
  EXPECT_EQ(filterFuture(entries, 1060),
            (std::vector<std::string>{"u|c|9223372036854775807|10", "u|e|nan|99999"}));
}

TEST(EntryTest, TheDueWindowRunsFromTheStartToOneSecondBeforeTheEnd) {
  const std::string e = "u|n|1000|60";
  EXPECT_FALSE(IsDue(e, 999));
  EXPECT_TRUE(IsDue(e, 1000));
  EXPECT_TRUE(IsDue(e, 1059));
  // At 1060 the pruning before the due test has dropped it.
  EXPECT_TRUE(filterFuture({e}, 1060).empty());
  EXPECT_FALSE(IsDue("u|n|1000", 1000));
}

TEST(EntryTest, SortIsStableOnTheStartWithMalformedEntriesAsZero) {
  std::vector<std::string> entries = {
      "u|late|1700000900|1", "bad", "u|x|notanumber|1", "u|first|1700000000|1",
      "u|second|1700000000|2", "u|neg|-1|1",
  };
  sortScheduled(entries);
  EXPECT_EQ(entries, (std::vector<std::string>{"u|neg|-1|1", "bad", "u|x|notanumber|1",
                                               "u|first|1700000000|1", "u|second|1700000000|2",
                                               "u|late|1700000900|1"}));
  // A long list of mixed entries sorts without fault and in order.
  std::vector<std::string> many;
  for (int i = 0; i < 2000; ++i) {
    many.push_back(i % 3 == 0 ? "junk" + std::to_string(i)
                              : "u|n|" + std::to_string((i * 7919) % 1000) + "|1");
  }
  sortScheduled(many);
  int64_t last = std::numeric_limits<int64_t>::min();
  for (const std::string& e : many) {
    const std::optional<EntryTimes> t = TimesOf(e);
    const int64_t start = t ? t->start : 0;
    EXPECT_LE(last, start);
    last = start;
  }
}

}  // namespace
}  // namespace lumra::schedule
