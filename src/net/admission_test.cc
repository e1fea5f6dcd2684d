#include "net/admission.h"

#include <gtest/gtest.h>

namespace lumra::net {
namespace {

class FakeClock final : public Clock {
 public:
  SteadyTime Now() const override { return now; }
  void Advance(std::chrono::milliseconds d) { now += d; }
  SteadyTime now{std::chrono::hours(1)};
};

TEST(Admission, SeventhOpenConnectionIsRefusedUntilOneCloses) {
  FakeClock clock;
  AdmissionTable t(clock);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(t.registerConnection("1.2.3.4"));
  EXPECT_FALSE(t.registerConnection("1.2.3.4"));
  EXPECT_TRUE(t.registerConnection("1.2.3.5"));  // other addresses are apart
  t.unregisterConnection("1.2.3.4");
  EXPECT_TRUE(t.registerConnection("1.2.3.4"));
  EXPECT_EQ(t.OpenCount("1.2.3.4"), 6);
}

TEST(Admission, ThirtyPerSlidingWindowAndRefusalsDoNotCount) {
  FakeClock clock;
  AdmissionTable t(clock);
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(t.registerConnection("k"));
    t.unregisterConnection("k");
    clock.Advance(std::chrono::milliseconds(100));
  }
  // 30 admissions in the last 3 s: the 31st is refused, however often.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(t.registerConnection("k"));
  // The oldest admission was at t=0; at t=9.999 s it still counts.
  clock.Advance(std::chrono::milliseconds(9999 - 3000));
  EXPECT_FALSE(t.registerConnection("k"));
  clock.Advance(std::chrono::milliseconds(1));  // now exactly 10 s old
  EXPECT_TRUE(t.registerConnection("k"));
  EXPECT_FALSE(t.registerConnection("k"));  // the second one is 9.9 s old
}

TEST(Admission, UnregisterRemovesTheEntryAtZero) {
  AdmissionTable t;
  EXPECT_TRUE(t.registerConnection("a"));
  t.unregisterConnection("a");
  t.unregisterConnection("a");  // one too many does nothing
  EXPECT_EQ(t.OpenCount("a"), 0);
}

TEST(Admission, AgedOutAddressesAreSwept) {
  FakeClock clock;
  AdmissionTable t(clock);
  for (int i = 0; i < 1000; ++i) {
    std::string key = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    ASSERT_TRUE(t.registerConnection(key));
    t.unregisterConnection(key);
  }
  EXPECT_TRUE(t.registerConnection("held"));  // still open: must survive
  clock.Advance(std::chrono::seconds(11));
  EXPECT_TRUE(t.registerConnection("new"));
  EXPECT_EQ(t.TrackedAddresses(), 2u);
  EXPECT_EQ(t.OpenCount("held"), 1);
}

}  // namespace
}  // namespace lumra::net
