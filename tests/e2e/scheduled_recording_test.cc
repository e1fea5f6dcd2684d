// Scheduled recordings from end to end: the real server with Debian's
// ffmpeg is told over the line protocol to record a live HLS source made by
// real ffmpeg on loopback a few seconds ahead; the recording starts within
// about a second of its due second, ends on time, and is still made when
// the server restarts between the scheduling and the due time, and is taken
// up again into the same file when the server is killed in the middle.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "e2e/client.h"
#include "e2e/server_process.h"
#include "testing/live_source.h"

namespace lumra::e2e {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;
using ::lumra::testing::FFprobe;
using ::lumra::testing::LiveHls;
using ::lumra::testing::MediaInfo;
using ::lumra::testing::MediaServer;

double WallSeconds(Wall::duration d) { return std::chrono::duration<double>(d).count(); }

// Polls come from loopback addresses of their own, in turn, so that they
// never use up one address's admission budget.
std::string SchedulePollSource() {
  static int next = 0;
  return "127.0.2." + std::to_string(1 + next++ % 8);
}

class ScheduledRecordingTest : public ::testing::Test {
 protected:
  ServerProcess& StartServer(const ServerProcess* on = nullptr) {
    ServerOptions o;
    o.real_ffmpeg = true;
    if (on != nullptr) {
      o.data_dir = on->data_dir();
      o.recordings_dir = on->recordings_dir();
    }
    servers_.push_back(std::make_unique<ServerProcess>(o));
    return *servers_.back();
  }
  ServerProcess& server() { return *servers_.back(); }

  // Schedule sends a scheduled record line for the whole second `due`.
  void Schedule(const std::string& url, const std::string& name, Wall::time_point due,
                int seconds) {
    const long long start =
        std::chrono::duration_cast<std::chrono::seconds>(due.time_since_epoch()).count();
    EXPECT_EQ(Exchange(server().port(), "record " + url + " " + name + " " + std::to_string(start) +
                                            " " + std::to_string(seconds) + "\n"),
              "SUCCESS\n");
  }

  // The wall time at which isRecording first answers TRUE (polled every
  // 50 ms); nullopt after the limit.
  std::optional<Wall::time_point> WaitRecording(Steady::duration limit) {
    const auto deadline = Steady::now() + limit;
    while (Steady::now() < deadline) {
      if (Exchange(server().port(), "isRecording\n", false, SchedulePollSource()) == "TRUE\n") {
        return Wall::now();
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // The recording files of name once saved (no segments directory left).
  std::vector<std::string> Saved(const std::string& name) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(server().recordings_dir(), ec)) {
      const std::string n = e.path().filename().string();
      if (!n.starts_with(name + "_")) continue;
      if (n.ends_with("_parts")) return {};
      if (n.ends_with(".ts")) files.push_back(n);
    }
    return files;
  }

  // Checks that the recording of name, started at `started` for `seconds`,
  // is saved as one file soon after its end and holds about its length.
  // media_seconds: what the file should hold when that is not the whole
  // duration (a recording with a gap); each capture may add up to 2 s.
  void EndsOnTime(const std::string& name, Wall::time_point started, int seconds,
                  double media_seconds = -1, int captures = 1) {
    // A programme taken up again by a restarted server has the segments of
    // two captures to merge, on a server that has just probed ffmpeg: on a
    // loaded machine that took 5 s. The recording tests allow a resumed
    // recording the same 15 s.
    const double late_limit = captures > 1 ? 15.0 : 3.0;
    const Wall::time_point end = started + std::chrono::seconds(seconds);
    ASSERT_TRUE(
        Eventually([&] { return !Saved(name).empty(); },
                   std::chrono::duration_cast<std::chrono::milliseconds>(end - Wall::now() + 30s)))
        << "not saved 30 s after its end";
    const double saved_after = WallSeconds(Wall::now() - end);
    std::printf("[ measured ] %s: saved %.2f s after its end\n", name.c_str(), saved_after);
    EXPECT_GE(saved_after, -0.5) << "saved before its end";
    EXPECT_LE(saved_after, late_limit) << "saved late";
    const std::vector<std::string> files = Saved(name);
    ASSERT_EQ(files.size(), 1u);
    const Result<MediaInfo> info = FFprobe(server().recordings_dir() + "/" + files[0]);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    std::printf("[ measured ] %s: %.2f s of media\n", files[0].c_str(), info->duration_seconds);
    // ffmpeg starts each capture with the newest listed segment, up to 2 s
    // old.
    const double expected = media_seconds < 0 ? seconds : media_seconds;
    EXPECT_GE(info->duration_seconds, expected - 1.5);
    EXPECT_LE(info->duration_seconds, expected + 0.5 + 2.0 * captures);
  }

  MediaServer media_;
  std::vector<std::unique_ptr<ServerProcess>> servers_;
};

// The due second is 3 s ahead: the start comes on the first tick at or
// after it (ticks are 1 s apart), and the recording lasts its duration.
TEST_F(ScheduledRecordingTest, StartsOnItsSecondAndEndsOnTime) {
  LiveHls hls(media_);
  StartServer();
  ASSERT_NE(server().port(), 0);
  ASSERT_TRUE(hls.WaitReady()) << hls.status().message();

  const Wall::time_point due = std::chrono::time_point_cast<std::chrono::seconds>(Wall::now()) + 3s;
  Schedule(hls.url(), "Sched_Evening", due, 8);
  EXPECT_EQ(Exchange(server().port(), "isRecording\n"), "FALSE\n");
  const std::optional<Wall::time_point> started = WaitRecording(15s);
  ASSERT_TRUE(started.has_value()) << "the scheduled recording did not start";
  const double late = WallSeconds(*started - due);
  std::printf("[ measured ] started %.2f s after its due second\n", late);
  EXPECT_GE(late, 0.0) << "started before its due second";
  EXPECT_LE(late, 1.5) << "started late";
  // The entry left the schedule file when it started.
  const Result<std::string> file = ReadFile(server().data_dir() + "/scheduled_programs.json");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, "null");
  EXPECT_NO_FATAL_FAILURE(EndsOnTime("Sched_Evening", *started, 8));
}

// The schedule survives a restart: the entry scheduled before SIGTERM is
// started by the next server at its due second.
TEST_F(ScheduledRecordingTest, ARestartBeforeTheDueTimeStillRecords) {
  LiveHls hls(media_);
  ServerProcess& first = StartServer();
  ASSERT_NE(first.port(), 0);
  ASSERT_TRUE(hls.WaitReady()) << hls.status().message();

  // Time for a stop and a start (ffmpeg probes included) on a loaded machine.
  const Wall::time_point due = std::chrono::time_point_cast<std::chrono::seconds>(Wall::now()) + 12s;
  Schedule(hls.url(), "Sched_Restart", due, 6);
  EXPECT_EQ(first.Stop(), 0);
  StartServer(&first);
  ASSERT_NE(server().port(), 0);
  ASSERT_LT(Wall::now(), due) << "the restart took longer than the time to the due second";
  const std::optional<Wall::time_point> started = WaitRecording(15s);
  ASSERT_TRUE(started.has_value()) << "the restarted server did not start the entry";
  const double late = WallSeconds(*started - due);
  std::printf("[ measured ] after a restart: started %.2f s after its due second\n", late);
  EXPECT_GE(late, 0.0);
  EXPECT_LE(late, 1.5);
  EXPECT_NO_FATAL_FAILURE(EndsOnTime("Sched_Restart", *started, 6));
}

// A kill in the middle of a scheduled programme, then a new server on the
// same directories: the programme goes on into the same file and ends at
// its planned end, holding both halves.
TEST_F(ScheduledRecordingTest, AKillMidProgrammeResumesIntoTheSameFile) {
  LiveHls hls(media_);
  ServerProcess& first = StartServer();
  ASSERT_NE(first.port(), 0);
  ASSERT_TRUE(hls.WaitReady()) << hls.status().message();

  const Wall::time_point due = std::chrono::time_point_cast<std::chrono::seconds>(Wall::now()) + 3s;
  Schedule(hls.url(), "Sched_Killed", due, 16);
  const std::optional<Wall::time_point> started = WaitRecording(15s);
  ASSERT_TRUE(started.has_value()) << "the scheduled recording did not start";
  std::this_thread::sleep_until(*started + 6s);
  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  ASSERT_EQ(first.Wait(10s), 128 + SIGKILL);

  StartServer(&first);
  ASSERT_NE(server().port(), 0);
  const Wall::time_point restarted = Wall::now();
  EXPECT_EQ(Exchange(server().port(), "isRecording\n"), "TRUE\n")
      << "the restarted server does not record";
  // About 6 s before the kill, then from the restart to the planned end.
  const double media = 6.0 + WallSeconds(*started + 16s - restarted);
  EXPECT_NO_FATAL_FAILURE(EndsOnTime("Sched_Killed", *started, 16, media, 2));
}

}  // namespace
}  // namespace lumra::e2e
