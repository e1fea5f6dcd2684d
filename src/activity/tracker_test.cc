// The tracker on the real TimerService, driven by ManualClocks: the timer
// thread runs what is due once a test moves its clock and wakes it.
#include "activity/tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "base/clock_testing.h"
#include "testing/temp_dir.h"

namespace lumra::activity {
namespace {

using namespace std::chrono_literals;

class TrackerTest : public ::testing::Test {
 protected:
  TrackerTest() {
    std::ofstream(dir_.Sub("A.ts")) << "x";
    ActivityTrackerOptions o;
    o.timers = &timers_;
    o.clock = &clock_;
    o.recordings_dir = [this] { return dir_.path(); };
    o.timer_fired_hook = [this] { Hook(); };
    tracker_ = std::make_unique<ActivityTracker>(std::move(o));
  }
  ~TrackerTest() override {
    release_ = true;
    tracker_.reset();
  }

  // Moves both clocks (the tracker's and the timer service's) and waits
  // until every timer now due has run.
  void Advance(Duration d) { Advance(d, d); }
  void Advance(Duration tracker, Duration service) {
    clock_.Advance(tracker);
    timer_clock_.Advance(service);
    timers_.Wake();
    Drain();
  }
  // Timers run one at a time in due order: once a timer added now has run,
  // so has every timer that was due before it.
  void Drain() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    timers_.After(Duration::zero(), [done] { *done = true; });
    ASSERT_TRUE(Poll([&] { return done->load(); }));
  }
  static bool Poll(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return cond();
  }
  void Hook() {
    if (!block_) return;
    entered_ = true;
    Poll([&] { return release_.load(); });
  }

  const activeStreamResource* Resource(const std::string& ip, const std::string& name) {
    snapshot_ = tracker_->activeStreams();
    auto d = snapshot_.find(ip);
    if (d == snapshot_.end()) return nullptr;
    auto r = d->second.resources.find(name);
    return r == d->second.resources.end() ? nullptr : &r->second;
  }
  bool HasDevice(const std::string& ip) { return tracker_->activeStreams().contains(ip); }

  lumra::testing::TempDir dir_;
  ManualClock clock_;
  ManualClock timer_clock_;
  TimerService timers_{timer_clock_};
  std::atomic<bool> block_{false}, entered_{false}, release_{false};
  std::unique_ptr<ActivityTracker> tracker_;
  std::map<std::string, activeStreamDevice> snapshot_;
};

TEST_F(TrackerTest, GraceByFileExistence) {
  struct Case {
    std::string name;
    Duration grace;
  } cases[] = {{"A.ts", 15s}, {"missing.ts", 10s}, {"", 10s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(streamGraceInterval(dir_.path(), c.name), c.grace);
    tracker_->trackStreamStart("10.0.0.1", c.name, "");
    const activeStreamResource* r = Resource("10.0.0.1", c.name);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->idleGrace, c.grace);
    EXPECT_EQ(r->connections, 1);
  }
}

// One response on an existing file ending at T: listed with a count of 0
// until T+15 s, removed then; the device goes 10 s later.
TEST_F(TrackerTest, ResourceThenDeviceRemovedAfterTheirDelays) {
  auto key = tracker_->trackStreamStart("10.0.0.1", "A.ts", "Player/1");
  EXPECT_EQ(key.ip, "10.0.0.1");
  EXPECT_EQ(key.resource, "A.ts");
  tracker_->trackStreamEnd(key.ip, key.resource);
  Advance(14s);
  ASSERT_NE(Resource("10.0.0.1", "A.ts"), nullptr);
  EXPECT_EQ(Resource("10.0.0.1", "A.ts")->connections, 0);
  ASSERT_EQ(tracker_->streamClients().size(), 1u);
  Advance(1s);
  EXPECT_EQ(Resource("10.0.0.1", "A.ts"), nullptr);
  EXPECT_TRUE(HasDevice("10.0.0.1"));
  EXPECT_TRUE(tracker_->streamClients().empty());
  EXPECT_EQ(tracker_->PendingResourceTimers(), 0u);
  EXPECT_EQ(tracker_->PendingDeviceTimers(), 1u);
  Advance(9s);
  EXPECT_TRUE(HasDevice("10.0.0.1"));
  Advance(1s);
  EXPECT_FALSE(HasDevice("10.0.0.1"));
  EXPECT_EQ(timers_.pending(), 0u);
}

TEST_F(TrackerTest, StartDuringDeviceDelayCancelsIt) {
  tracker_->trackStreamStart("10.0.0.1", "missing.ts", "");
  tracker_->trackStreamEnd("10.0.0.1", "missing.ts");
  Advance(10s);
  ASSERT_EQ(tracker_->PendingDeviceTimers(), 1u);
  Advance(5s);
  tracker_->trackStreamStart("10.0.0.1", "A.ts", "");
  EXPECT_EQ(tracker_->PendingDeviceTimers(), 0u);
  Advance(30s);
  EXPECT_TRUE(HasDevice("10.0.0.1"));
  EXPECT_EQ(Resource("10.0.0.1", "A.ts")->connections, 1);
}

// Two responses at once count 2; extra ends never go below 0 and never add
// a second timer for the key.
TEST_F(TrackerTest, CountsNeverBelowZeroAndOneTimerPerKey) {
  tracker_->trackStreamStart("10.0.0.1", "A.ts", "");
  tracker_->trackStreamStart("10.0.0.1", "A.ts", "");
  EXPECT_EQ(Resource("10.0.0.1", "A.ts")->connections, 2);
  tracker_->trackStreamEnd("10.0.0.1", "A.ts");
  EXPECT_EQ(Resource("10.0.0.1", "A.ts")->connections, 1);
  EXPECT_EQ(timers_.pending(), 0u);
  tracker_->trackStreamEnd("10.0.0.1", "A.ts");
  tracker_->trackStreamEnd("10.0.0.1", "A.ts");
  EXPECT_EQ(Resource("10.0.0.1", "A.ts")->connections, 0);
  EXPECT_EQ(timers_.pending(), 1u);
  EXPECT_EQ(tracker_->PendingResourceTimers(), 1u);
  // Untracked pairs and an empty address change nothing.
  tracker_->trackStreamEnd("10.0.0.2", "A.ts");
  tracker_->trackStreamEnd("10.0.0.1", "B.ts");
  tracker_->trackStreamEnd("", "A.ts");
  EXPECT_EQ(tracker_->activeStreams().size(), 1u);
  EXPECT_EQ(timers_.pending(), 1u);
}

// An end during the grace moves the last activity on while the first
// timer stays pending: that timer finds the grace not yet over and waits for
// the rest instead of leaving the resource listed for ever.
TEST_F(TrackerTest, TimerBeforeTheGraceIsOverWaitsForTheRest) {
  tracker_->trackStreamStart("10.0.0.1", "A.ts", "");
  tracker_->trackStreamStart("10.0.0.1", "A.ts", "");
  tracker_->trackStreamEnd("10.0.0.1", "A.ts");
  tracker_->trackStreamEnd("10.0.0.1", "A.ts");  // timer due at +15 s
  Advance(5s);
  tracker_->trackStreamEnd("10.0.0.1", "A.ts");  // last activity +5 s
  Advance(10s);                                  // the timer ran at +15 s
  ASSERT_NE(Resource("10.0.0.1", "A.ts"), nullptr);
  EXPECT_EQ(tracker_->PendingResourceTimers(), 1u);
  Advance(5s);
  EXPECT_EQ(Resource("10.0.0.1", "A.ts"), nullptr);
}

// The timer service's clock runs ahead of the tracker's: the timer fires
// "early" as the tracker sees it.
TEST_F(TrackerTest, EarlyTimerRearmsForTheRest) {
  tracker_->trackStreamStart("10.0.0.1", "A.ts", "");
  tracker_->trackStreamEnd("10.0.0.1", "A.ts");
  Advance(/*tracker=*/14s + 900ms, /*service=*/15s);
  ASSERT_NE(Resource("10.0.0.1", "A.ts"), nullptr);
  EXPECT_EQ(tracker_->PendingResourceTimers(), 1u);
  EXPECT_EQ(timers_.pending(), 1u);
  Advance(100ms);
  EXPECT_EQ(Resource("10.0.0.1", "A.ts"), nullptr);
  EXPECT_EQ(tracker_->PendingDeviceTimers(), 1u);
}

// A start within the grace cancels the pending removal.
TEST_F(TrackerTest, StartWithinGraceKeepsTheResource) {
  tracker_->trackStreamStart("10.0.0.1", "A.ts", "");
  tracker_->trackStreamEnd("10.0.0.1", "A.ts");
  Advance(5s);
  tracker_->trackStreamStart("10.0.0.1", "A.ts", "");
  EXPECT_EQ(tracker_->PendingResourceTimers(), 0u);
  EXPECT_EQ(timers_.pending(), 0u);
  Advance(60s);
  ASSERT_NE(Resource("10.0.0.1", "A.ts"), nullptr);
  EXPECT_EQ(Resource("10.0.0.1", "A.ts")->connections, 1);
}

// A timer that has begun to run when a start cancels it (it waits for the
// lock) must not touch the entry of the timer scheduled after it.
TEST_F(TrackerTest, StaleTimerLeavesTheNewerTimerAlone) {
  tracker_->trackStreamStart("10.0.0.1", "A.ts", "");
  tracker_->trackStreamEnd("10.0.0.1", "A.ts");
  block_ = true;
  clock_.Advance(15s);
  timer_clock_.Advance(15s);
  timers_.Wake();
  ASSERT_TRUE(Poll([&] { return entered_.load(); }));
  // The first timer is running, held before the lock.
  tracker_->trackStreamStart("10.0.0.1", "A.ts", "");
  tracker_->trackStreamEnd("10.0.0.1", "A.ts");  // a second timer
  block_ = false;
  release_ = true;
  Drain();
  EXPECT_NE(Resource("10.0.0.1", "A.ts"), nullptr);
  EXPECT_EQ(tracker_->PendingResourceTimers(), 1u);
  tracker_->trackStreamEnd("10.0.0.1", "A.ts");
  EXPECT_EQ(timers_.pending(), 1u);
  Advance(15s);
  EXPECT_EQ(Resource("10.0.0.1", "A.ts"), nullptr);
  EXPECT_EQ(timers_.pending(), 1u);  // the device timer only
}

TEST_F(TrackerTest, DeviceKeepsItsFirstUserAgent) {
  tracker_->trackStreamStart("10.0.0.1", "A.ts", "");
  EXPECT_EQ(tracker_->activeStreams().at("10.0.0.1").userAgent, "");
  tracker_->trackStreamStart("10.0.0.1", "A.ts", "VLC/3");
  tracker_->trackStreamStart("10.0.0.1", "B.ts", "Kodi/20");
  EXPECT_EQ(tracker_->activeStreams().at("10.0.0.1").userAgent, "VLC/3");
}

// Listed: open, or within the grace; devices and resources newest first;
// a device with nothing listed is left out even before its timers ran.
TEST_F(TrackerTest, StreamClientsListsOpenAndLingering) {
  EXPECT_TRUE(tracker_->streamClients().empty());
  tracker_->trackStreamStart("10.0.0.1", "A.ts", "one");
  tracker_->trackStreamEnd("10.0.0.1", "A.ts");
  clock_.Advance(1s);
  tracker_->trackStreamStart("10.0.0.2", "missing.ts", "two");
  clock_.Advance(1s);
  tracker_->trackStreamStart("10.0.0.2", "A.ts", "");
  std::vector<StreamClient> clients = tracker_->streamClients();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].ip, "10.0.0.2");
  EXPECT_EQ(clients[0].userAgent, "two");
  ASSERT_EQ(clients[0].resources.size(), 2u);
  EXPECT_EQ(clients[0].resources[0].name, "A.ts");
  EXPECT_EQ(clients[0].resources[1].name, "missing.ts");
  EXPECT_EQ(clients[1].ip, "10.0.0.1");
  EXPECT_EQ(clients[1].resources[0].count, 0);
  // The tracker's clock past the grace of 10.0.0.1's resource (exactly at
  // the grace it is still listed), with its timer not run yet.
  clock_.Advance(13s);
  EXPECT_EQ(tracker_->streamClients().size(), 2u);
  clock_.Advance(1ms);
  clients = tracker_->streamClients();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].ip, "10.0.0.2");
  EXPECT_TRUE(HasDevice("10.0.0.1"));
}

}  // namespace
}  // namespace lumra::activity
