#include "recording/ts_aligner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording/segment_testing.h"

namespace lumra::recording {
namespace {

using testing::Garbage;
using testing::Packets;

// Align feeds `input` in chunks of `chunk` bytes and returns everything the
// aligner hands out, checking the pending bound after every chunk.
std::string Align(const std::string& input, size_t chunk, size_t* max_pending = nullptr) {
  TsAligner a;
  std::string out;
  size_t peak = 0;
  for (size_t at = 0; at < input.size(); at += chunk) {
    const std::string_view piece = std::string_view(input).substr(at, chunk);
    const std::string_view got = a.Feed(piece);
    if (a.aligned() && !out.empty()) {
      // Aligned chunks come back as they are, without a copy.
      EXPECT_EQ(got.data(), piece.data());
    }
    out.append(got);
    peak = std::max(peak, a.pending_size());
  }
  if (max_pending != nullptr) *max_pending = peak;
  return out;
}

TEST(TsAligner, WritesFromTheFirstBoundary) {
  std::string false_sync = Garbage(300);
  false_sync[10] = kTsSyncByte;  // and at +188, but not at +376
  false_sync[10 + 188] = kTsSyncByte;
  const struct {
    const char* name;
    std::string input;
    size_t chunk;
    std::string want;
  } cases[] = {
      {"aligned from the start", Packets(10), 4096, Packets(10)},
      {"garbage of 100 bytes first", Garbage(100) + Packets(10), 4096, Packets(10)},
      {"a sync byte in the garbage without its followers", false_sync + Packets(10), 4096,
       Packets(10)},
      {"byte by byte", Garbage(100) + Packets(10), 1, Packets(10)},
      {"in chunks of 7", Garbage(100) + Packets(10), 7, Packets(10)},
      // Three sync bytes a packet apart, but 563 bytes in all.
      {"fewer than 564 bytes in all", Packets(2) + "\x47" + std::string(186, '\xff'), 1, ""},
      {"12,033 bytes of garbage first", Garbage(12'033) + Packets(10), 1000, Packets(10)},
      {"garbage in one big chunk", Garbage(70'000) + Packets(10), 65'536, Packets(10)},
      {"no boundary at all", Garbage(50'000), 4096, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Align(c.input, c.chunk), c.want);
  }
}

TEST(TsAligner, SearchesOnlyOnceMoreThan563BytesArePending) {
  TsAligner a;
  const std::string in = Packets(3);  // 564 bytes: sync bytes at 0, 188, 376
  EXPECT_TRUE(a.Feed(std::string_view(in).substr(0, 563)).empty());
  EXPECT_FALSE(a.aligned());
  EXPECT_EQ(a.Feed(std::string_view(in).substr(563)), in);
  EXPECT_TRUE(a.aligned());
}

TEST(TsAligner, PendingBytesStayBounded) {
  size_t peak = 0;
  // One byte at a time the buffer never holds more than 12,033 bytes, and is
  // cut back to 3,008 the moment it exceeds 12,032.
  TsAligner a;
  for (int i = 0; i < 12'033; ++i) (void)a.Feed("g");
  EXPECT_EQ(a.pending_size(), kTsAlignKeepBytes);
  EXPECT_EQ(Align(Garbage(40'000) + Packets(5), 1, &peak), Packets(5));
  EXPECT_LE(peak, kTsAlignMaxPending);
}

TEST(TsAligner, BoundaryAcrossTheCut) {
  // A boundary that straddles the point where the buffer is cut back is
  // still found: the kept tail holds the whole 377 bytes needed.
  const std::string input = Garbage(12'000) + Packets(4);
  EXPECT_EQ(Align(input, 100), Packets(4));
}

}  // namespace
}  // namespace lumra::recording
