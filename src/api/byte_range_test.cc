/*
 * Pins down DecideRange with fixed headers: a table run against one small file size, then two
 * spans in a file too large for 32-bit offsets. Each row gives a header, the expected kind and the
 * expected inclusive bounds, for well-formed and malformed headers alike.
 */
#include "api/byte_range.h"

#include <gtest/gtest.h>

#include <string>

namespace lumra::api {
namespace {

// Range decisions on a file of 1,000 bytes.
TEST(DecideRangeTest, OnAThousandBytes) {
  using K = ByteRange::Kind;
  // The bounds of a kUnsatisfiable row are filler, since the loop does not compare them.
  struct Case {
    std::string header;
    K kind;
    int64_t start, end;
  } cases[] = {
      {"", K::kWhole, 0, 999},
      {"bytes=0-", K::kPartial, 0, 999},
      {"bytes=100-199", K::kPartial, 100, 199},
      {"bytes=900-5000", K::kPartial, 900, 999},
      {"bytes=-100", K::kPartial, 900, 999},
      {"bytes=-5000", K::kPartial, 0, 999},
      {"bytes=-0", K::kPartial, 0, 999},
      {"bytes=1000-", K::kUnsatisfiable, 0, 0},
      {"bytes=200-100", K::kUnsatisfiable, 0, 0},
      {"bytes=0-1,5-6", K::kWhole, 0, 999},
      {"items=0-10", K::kWhole, 0, 999},
      {"Bytes=100-199", K::kPartial, 100, 199},
      {"BYTES=100-199", K::kPartial, 100, 199},
      {"bytes=999-999", K::kPartial, 999, 999},
      {"bytes=998-", K::kPartial, 998, 999},
      {"bytes=0-0", K::kPartial, 0, 0},
      {"bytes=0-998", K::kPartial, 0, 998},
      {"bytes=0-999", K::kPartial, 0, 999},
      // Not numbers: the start stays 0 and the end is ignored.
      {"bytes=+100-199", K::kPartial, 0, 999},
      {"bytes= 100-199", K::kPartial, 0, 999},
      {"bytes=100x-", K::kPartial, 0, 999},
      {"bytes=9223372036854775808-", K::kPartial, 0, 999},
      {"bytes=99999999999999999999-5", K::kPartial, 0, 999},
      {"bytes=9223372036854775807-", K::kUnsatisfiable, 0, 0},
      // An end that is not a number keeps the last byte.
      {"bytes=100-19x", K::kPartial, 100, 999},
      {"bytes=100- 199", K::kPartial, 100, 999},
      {"bytes=-5x", K::kPartial, 0, 999},
      {"bytes=-99999999999999999999", K::kPartial, 0, 999},
      {"bytes=-", K::kPartial, 0, 999},
      {"bytes=", K::kWhole, 0, 999},
      {"bytes=1-2-3", K::kWhole, 0, 999},
      {"bytes 0-10", K::kWhole, 0, 999},
  };
  for (const Case& c : cases) {
    // Puts the header into a failure message, as the rows share the same assertions.
    SCOPED_TRACE(c.header);
    ByteRange r = DecideRange(c.header, 1000);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind != K::kUnsatisfiable) {
      EXPECT_EQ(r.start, c.start);
      EXPECT_EQ(r.end, c.end);
    }
  }
}

// 5,000,000,000 is above 4,294,967,296, so a bound cut to 32 bits would come out as 705,032,704
// and fail here.
TEST(DecideRangeTest, OffsetsBeyondFourGigabytes) {
  const int64_t size = 6'000'000'000;
  ByteRange r = DecideRange("bytes=5000000000-5000000009", size);
  EXPECT_EQ(r.kind, ByteRange::kPartial);
  EXPECT_EQ(r.start, 5'000'000'000);
  EXPECT_EQ(r.end, 5'000'000'009);
  // The suffix itself fits in 32 bits but the start does not: 6,000,000,000 - 1,000,000,000 =
  // 5,000,000,000.
  r = DecideRange("bytes=-1000000000", size);
  EXPECT_EQ(r.start, 5'000'000'000);
  EXPECT_EQ(r.end, size - 1);
}

}  // namespace
}  // namespace lumra::api
