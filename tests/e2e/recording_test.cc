// Recording from end to end: the real server with Debian's ffmpeg records
// live sources made by real ffmpeg on loopback (an HLS playlist, MPEG-TS
// over HTTP), through drops, garbage, a 404, a stop, SIGTERM and SIGKILL
// with a restart, and leaves one finalized, playable file per recording.
//
// Captures are short (5 to 22 s) and every wait is bounded. A source that
// ends early is tried again only after the engine's 10-second pause, which
// sets the length of the drop and failure cases.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "e2e/client.h"
#include "e2e/server_process.h"
#include "testing/live_source.h"
#include "testing/loopback_http_server.h"

namespace lumra::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::lumra::testing::FFprobe;
using ::lumra::testing::LiveHls;
using ::lumra::testing::LiveTs;
using ::lumra::testing::MediaInfo;
using ::lumra::testing::MediaServer;
using ::lumra::testing::TsBehaviour;

// Status polls come from loopback addresses of their own, in turn, so that
// they never use up an address's admission budget (30 connections in 10 s):
// one poll every 100 ms comes to 12 or 13 per address in 10 s.
std::string PollSource() {
  static int next = 0;
  return "127.0.1." + std::to_string(1 + next++ % 8);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// IsRecordingFile tells whether file is "<name>_YYYYMMDD_HHMMSS.ts".
bool IsRecordingFile(const std::string& file, const std::string& name) {
  const std::string stamp = "_00000000_000000.ts";
  if (file.size() != name.size() + stamp.size() || file.compare(0, name.size(), name) != 0) {
    return false;
  }
  for (size_t i = 0; i < stamp.size(); ++i) {
    const char c = file[name.size() + i];
    const bool ok =
        stamp[i] == '0' ? std::isdigit(static_cast<unsigned char>(c)) != 0 : c == stamp[i];
    if (!ok) return false;
  }
  return true;
}

// Entries lists the names in dir that start with prefix.
std::vector<std::string> Entries(const std::string& dir, const std::string& prefix = "") {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    if (n.compare(0, prefix.size(), prefix) == 0) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& e : v) s += (s.empty() ? "" : ", ") + e;
  return "[" + s + "]";
}

// CaptureChildren counts the server's ffmpeg children that capture (their
// output goes to the server through "pipe:1"; snapshot runs do not).
int CaptureChildren(pid_t server) { return ChildrenWithArgument(server, "pipe:1"); }

// ReaderConnections counts the established TCP connections from a client
// to 127.0.0.1:port (the client's side of each, from /proc/net/tcp): the
// built-in readers of a source that no one else connects to. A reader that
// closes its connection leaves the count at once.
int ReaderConnections(int port) {
  const Result<std::string> table = ReadFile("/proc/net/tcp");
  if (!table) return -1;
  char remote[32];
  std::snprintf(remote, sizeof(remote), "0100007F:%04X", port);
  int n = 0;
  size_t pos = table->find('\n');  // past the heading
  while (pos != std::string::npos && pos + 1 < table->size()) {
    const size_t next = table->find('\n', pos + 1);
    const std::string line = table->substr(pos + 1, next - pos - 1);
    pos = next;
    char local_addr[64], remote_addr[64];
    unsigned state = 0;
    if (std::sscanf(line.c_str(), " %*s %63s %63s %x", local_addr, remote_addr, &state) != 3)
      continue;
    if (state == 1 && std::string(remote_addr) == remote) ++n;
  }
  return n;
}

// CountEntries counts the entries of a /proc directory of the server
// ("fd", "task").
size_t CountEntries(pid_t server, const std::string& what) {
  size_t n = 0;
  std::error_code ec;
  for (auto it =
           std::filesystem::directory_iterator("/proc/" + std::to_string(server) + "/" + what, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

class RecordingTest : public ::testing::Test {
 protected:
  // StartServer starts the server with Debian's ffmpeg; with `on`, on the
  // data and recordings directories of that earlier server.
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
  std::string Send(const std::string& line) { return Exchange(server().port(), line); }

  // Record sends the record command and returns when it was answered.
  Clock::time_point Record(const std::string& url, const std::string& name, double seconds) {
    char duration[32];
    std::snprintf(duration, sizeof(duration), "%g", seconds);
    EXPECT_EQ(Send("record " + url + " " + name + " now " + duration + "\n"), "SUCCESS\n");
    return Clock::now();
  }

  // IsRecording asks the server; nullopt when the answer is neither.
  std::optional<bool> IsRecording() {
    const std::string a = Exchange(server().port(), "isRecording\n", false, PollSource());
    if (a == "TRUE\n") return true;
    if (a == "FALSE\n") return false;
    ADD_FAILURE() << "isRecording answered \"" << a << "\"";
    return std::nullopt;
  }

  // WaitUntilNotRecording polls isRecording every 100 ms until it answers
  // FALSE and returns when it first did; nullopt after limit.
  std::optional<Clock::time_point> WaitUntilNotRecording(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      const std::optional<bool> r = IsRecording();
      if (!r.has_value()) return std::nullopt;
      if (!*r) return Clock::now();
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  // Saved tells whether the recording of name is finalized on disk: its
  // file is there (the merge renames it into place) and its segments
  // directory is gone.
  bool Saved(const std::string& name) {
    bool file = false;
    for (const auto& e : Entries(server().recordings_dir(), name)) {
      if (e.find("_parts") != std::string::npos) return false;
      file = file || IsRecordingFile(e, name);
    }
    return file;
  }

  // EndsOnTime checks the end of a recording started at `start` for
  // `seconds`: its file is saved within `late` of the end time (not before
  // it), and isRecording answers FALSE once its task is done (the
  // finalization also makes the snapshot, so this may come later).
  //
  // A recording of one segment is saved within 2 s: its segment is renamed
  // into place. The merge of several checks every segment and its output
  // with ffprobe around the ffmpeg concatenation (and measures a segment
  // cut by a kill with ffmpeg first): several runs of up to a second each
  // on a loaded machine, so their bound only catches a merge that hangs.
  static constexpr double kOneSegmentLate = 2.0;
  static constexpr double kSeveralSegmentsLate = 15.0;
  void EndsOnTime(const std::string& name, Clock::time_point start, double seconds,
                  double late = kOneSegmentLate) {
    const auto end_time =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    ASSERT_TRUE(Eventually(
        [&] { return Saved(name); },
        std::chrono::duration_cast<std::chrono::milliseconds>(end_time - Clock::now() + 30s)))
        << "not saved 30 s after the end time: "
        << Joined(Entries(server().recordings_dir(), name));
    const double saved_after = Seconds(Clock::now() - end_time);
    EXPECT_LE(saved_after, late) << "the recording was saved late";
    EXPECT_GE(saved_after, -0.5) << "the recording was saved before its end time";
    const auto idle = WaitUntilNotRecording(20s);
    ASSERT_TRUE(idle.has_value()) << "isRecording still TRUE 20 s after the file was saved";
    std::printf(
        "[ measured ] %s: saved %.2f s after the end time, isRecording FALSE %.2f s after it\n",
        name.c_str(), saved_after, Seconds(*idle - end_time));
  }

  // Sleep waits until t; for the moments a test acts at, not for results.
  static void SleepUntil(Clock::time_point t) { std::this_thread::sleep_until(t); }

  // Finalized checks that the recordings directory holds exactly one
  // recording file of name and beside it nothing but its sidecars (metadata
  // and snapshot): no segments directory, merge list or merge temporary.
  // ffprobe must see a transport stream with video and audio. Returns what
  // ffprobe told.
  MediaInfo Finalized(const std::string& name) {
    const std::string dir = server().recordings_dir();
    // After a stop the task may still be writing the sidecar (the picture's
    // name goes into it through a temporary file): wait for it to settle.
    Eventually(
        [&] {
          for (const auto& e : Entries(dir, name)) {
            if (e.find(".tmp") != std::string::npos) return false;
          }
          return true;
        },
        20s);
    const std::vector<std::string> all = Entries(dir, name);
    std::vector<std::string> files;
    for (const auto& e : all) {
      if (IsRecordingFile(e, name)) files.push_back(e);
    }
    if (files.size() != 1) {
      ADD_FAILURE() << "want one recording file of " << name << ", have " << Joined(all);
      return {};
    }
    const std::string base = files[0].substr(0, files[0].size() - 3);
    for (const auto& e : all) {
      EXPECT_TRUE(e == files[0] || e == base + ".meta.json" || e == base + ".jpg")
          << "left behind: " << e;
    }
    const Result<MediaInfo> info = FFprobe(dir + "/" + files[0]);
    if (!info.has_value()) {
      ADD_FAILURE() << info.error().message();
      return {};
    }
    EXPECT_EQ(info->format_name, "mpegts");
    EXPECT_TRUE(info->HasStream("video")) << files[0];
    EXPECT_TRUE(info->HasStream("audio")) << files[0];
    path_ = dir + "/" + files[0];
    std::printf("[ measured ] %s: %.2f s of media\n", files[0].c_str(), info->duration_seconds);
    return *info;
  }

  // Members go in reverse: the servers stop before the media server (the
  // sources, locals of the tests, are gone by then).
  MediaServer media_;
  std::string path_;  // the file Finalized found
  std::vector<std::unique_ptr<ServerProcess>> servers_;
};

TEST_F(RecordingTest, LiveHls) {
  LiveHls hls(media_);
  StartServer();
  ASSERT_NE(server().port(), 0);
  ASSERT_TRUE(hls.WaitReady()) << hls.status().message();

  const auto start = Record(hls.url(), "Alpha_News", 10);
  EXPECT_EQ(IsRecording(), true);
  SleepUntil(start + 5s);
  EXPECT_EQ(IsRecording(), true);
  EXPECT_FALSE(Entries(server().recordings_dir(), "Alpha_News").empty());

  SleepUntil(start + 9s);
  EXPECT_EQ(IsRecording(), true);
  EndsOnTime("Alpha_News", start, 10);
  const MediaInfo info = Finalized("Alpha_News");
  // ffmpeg starts with the newest listed segment, up to 2 s old.
  EXPECT_GE(info.duration_seconds, 10.0 - 1.5) << path_;
  EXPECT_LE(info.duration_seconds, 10.0 + 2.5) << path_;
}

TEST_F(RecordingTest, LiveTsWithGarbageBeforeTheFirstPacket) {
  LiveTs ts(media_);
  TsBehaviour garbage;
  garbage.garbage_bytes = 1000;
  ts.SetBehaviour(garbage);
  StartServer();
  ASSERT_NE(server().port(), 0);

  const auto start = Record(ts.url(), "Beta_Sports", 10);
  EXPECT_EQ(IsRecording(), true);
  EndsOnTime("Beta_Sports", start, 10);
  const MediaInfo info = Finalized("Beta_Sports");
  // The source's encoder starts when the reader connects and may take a
  // second or two on a loaded machine: the file holds what was sent from
  // its first media byte to the end time.
  const std::optional<Clock::time_point> first = ts.FirstMediaByte();
  ASSERT_TRUE(first.has_value());
  const double sent = Seconds(start + 10s - *first);
  std::printf("[ measured ] Beta_Sports: %.2f s sent before the end time\n", sent);
  EXPECT_GT(sent, 6.0) << "the source was slow to start";
  EXPECT_NEAR(info.duration_seconds, sent, 1.5) << path_;
  EXPECT_EQ(ts.connections(), 1);
  // The file starts at the first packet: the garbage is not kept.
  std::ifstream f(path_, std::ios::binary);
  std::string head(377, '\0');
  f.read(head.data(), static_cast<std::streamsize>(head.size()));
  EXPECT_EQ(head[0], 0x47);
  EXPECT_EQ(head[188], 0x47);
  EXPECT_EQ(head[376], 0x47);
}

// The source drops for 4 s during a 22-second recording: the capture ends,
// is tried again after the 10-second pause and the two parts become one
// recording file.
TEST_F(RecordingTest, DropInTheMiddleGivesOneFile) {
  LiveHls hls(media_);
  StartServer();
  ASSERT_NE(server().port(), 0);
  ASSERT_TRUE(hls.WaitReady()) << hls.status().message();

  const auto start = Record(hls.url(), "Gamma_Drop", 22);
  SleepUntil(start + 4s);
  media_.SetDown(true);
  const size_t before = media_.RequestCount();
  SleepUntil(start + 8s);
  EXPECT_GT(media_.RequestCount(), before) << "the recorder did not ask while the source was down";
  media_.SetDown(false);
  EXPECT_EQ(IsRecording(), true);

  EndsOnTime("Gamma_Drop", start, 22, kSeveralSegmentsLate);
  const MediaInfo info = Finalized("Gamma_Drop");
  // Before the drop at most about 6 s (4 s and the segment ffmpeg starts
  // with); after the pause up to the end time about 4 s more: more than 8 s
  // means both parts are in the file.
  EXPECT_GT(info.duration_seconds, 8.0) << path_;
  EXPECT_LT(info.duration_seconds, 22.0 + 1.5) << path_;
  EXPECT_EQ(server().output().find("concat failed"), std::string::npos);
}

TEST_F(RecordingTest, StopDuringCapture) {
  LiveHls hls(media_);
  StartServer();
  ASSERT_NE(server().port(), 0);
  ASSERT_TRUE(hls.WaitReady()) << hls.status().message();

  const auto start = Record(hls.url(), "Delta_Stopped", 60);
  SleepUntil(start + 5s);
  EXPECT_EQ(Send("stopRecording\n"), "SUCCESS\n");
  const auto stopped = Clock::now();
  EXPECT_EQ(IsRecording(), false);
  // Finalized promptly: the file is saved and the segments directory gone.
  ASSERT_TRUE(Eventually([&] { return Saved("Delta_Stopped"); }, 15s))
      << "not saved 15 s after the stop: "
      << Joined(Entries(server().recordings_dir(), "Delta_Stopped"));
  std::printf("[ measured ] Delta_Stopped: saved %.2f s after the stop\n",
              Seconds(Clock::now() - stopped));
  const MediaInfo info = Finalized("Delta_Stopped");
  // ffmpeg starts with the newest listed segment, up to 2 s old.
  EXPECT_GE(info.duration_seconds, 5.0 - 1.5) << path_;
  EXPECT_LE(info.duration_seconds, 5.0 + 2.5) << path_;
}

// A source that answers 404 gives no recording: no file, no sidecar and no
// segments directory once the recording is over. Both the ffmpeg capture
// (a playlist) and the built-in reader (a transport stream) are asked.
TEST_F(RecordingTest, NotFoundSourceLeavesNothing) {
  LiveTs ts(media_);
  TsBehaviour not_found;
  not_found.answer = TsBehaviour::Answer::kNotFound;
  ts.SetBehaviour(not_found);
  StartServer();
  ASSERT_NE(server().port(), 0);

  struct Case {
    std::string url, name;
  };
  for (const Case& c :
       {Case{media_.url("/missing/index.m3u8"), "Epsilon_Hls"}, Case{ts.url(), "Epsilon_Ts"}}) {
    SCOPED_TRACE(c.url);
    const auto start = Record(c.url, c.name, 8);
    EXPECT_EQ(IsRecording(), true);
    // One failed attempt, then the 10-second pause that ends after the end
    // time.
    const auto end = WaitUntilNotRecording(30s);
    ASSERT_TRUE(end.has_value());
    EXPECT_LE(Seconds(*end - start), 10.0 + 3.0);
    EXPECT_EQ(Joined(Entries(server().recordings_dir(), c.name)), "[]");
  }
  EXPECT_NE(server().output().find("ffmpeg exited: http status 404"), std::string::npos);
  EXPECT_GE(media_.RequestCount("/missing/index.m3u8"), 1u);
  EXPECT_GE(ts.connections(), 1);
}

TEST_F(RecordingTest, SigtermMidRecordingFinalizes) {
  LiveHls hls(media_);
  StartServer();
  ASSERT_NE(server().port(), 0);
  ASSERT_TRUE(hls.WaitReady()) << hls.status().message();

  const auto start = Record(hls.url(), "Zeta_Term", 60);
  SleepUntil(start + 5s);
  ASSERT_EQ(::kill(server().pid(), SIGTERM), 0);
  const auto term = Clock::now();
  EXPECT_EQ(server().Wait(60s), 0) << "exit status after SIGTERM";
  EXPECT_LT(Seconds(Clock::now() - term), 60.0);
  const MediaInfo info = Finalized("Zeta_Term");
  // ffmpeg starts with the newest listed segment, up to 2 s old.
  EXPECT_GE(info.duration_seconds, 5.0 - 1.5) << path_;
  EXPECT_LE(info.duration_seconds, 5.0 + 2.5) << path_;
}

// SIGKILL during a recording, then a new server on the same directories:
// it takes the recording up again and ends it at its end time with one file
// that holds both halves.
TEST_F(RecordingTest, SigkillThenRestartResumes) {
  LiveHls hls(media_);
  ServerProcess& first = StartServer();
  ASSERT_NE(first.port(), 0);
  ASSERT_TRUE(hls.WaitReady()) << hls.status().message();

  const auto start = Record(hls.url(), "Eta_Resumed", 20);
  SleepUntil(start + 6s);
  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  ASSERT_EQ(first.Wait(10s), 128 + SIGKILL);
  ASSERT_FALSE(Entries(first.recordings_dir(), "Eta_Resumed").empty()) << "nothing left to resume";

  StartServer(&first);
  ASSERT_NE(server().port(), 0);
  const auto restarted = Clock::now();
  EXPECT_EQ(IsRecording(), true) << "the restarted server does not record";
  EndsOnTime("Eta_Resumed", start, 20, kSeveralSegmentsLate);
  const MediaInfo info = Finalized("Eta_Resumed");
  // The first half is about 6 s, the second from the restart to the end.
  const double expected = 6.0 + Seconds(start + 20s - restarted);
  // ffmpeg starts each capture with the newest listed segment, up to 2 s
  // old: each half may hold up to 2 s more.
  EXPECT_GE(info.duration_seconds, expected - 1.5) << path_;
  EXPECT_LE(info.duration_seconds, expected + 4.5) << path_;
}

// A name with a single quote and a "%": the paths of the recording, its
// segments and the merge list hold them as they are. A short drop makes two
// segments, so that they are merged through ffmpeg's concatenation list,
// where the quote must be escaped.
TEST_F(RecordingTest, NameWithQuoteAndPercent) {
  LiveHls hls(media_);
  StartServer();
  ASSERT_NE(server().port(), 0);
  ASSERT_TRUE(hls.WaitReady()) << hls.status().message();

  const std::string name = "It's_100%_Live";
  const auto start = Record(hls.url(), name, 19);
  SleepUntil(start + 3s);
  media_.SetDown(true);
  SleepUntil(start + 6s);
  media_.SetDown(false);
  EndsOnTime(name, start, 19, kSeveralSegmentsLate);
  const MediaInfo info = Finalized(name);
  // Before the drop at most about 6.5 s (3 s, the time ffmpeg takes to
  // notice, the segment it starts with); after the 10-second pause about
  // 4 s more: more than 7.5 s means both segments are in the file.
  EXPECT_GT(info.duration_seconds, 7.5) << path_;
  EXPECT_EQ(server().output().find("concat failed"), std::string::npos);
  EXPECT_EQ(server().output().find("merge failed"), std::string::npos);
}

// Starts and stops in a storm, alternating a source read by ffmpeg (HLS)
// and one read by the built-in reader (MPEG-TS): never two captures at once,
// and afterwards no capture child, thread, descriptor or segments directory
// is left over, and whatever was recorded is a finalized file.
TEST_F(RecordingTest, StartStopStormLeavesNothingBehind) {
  LiveHls hls(media_);
  LiveTs ts(media_);
  StartServer();
  ASSERT_NE(server().port(), 0);
  ASSERT_TRUE(hls.WaitReady()) << hls.status().message();
  const pid_t pid = server().pid();
  // The workers that the storm's commands need are started before the
  // baseline is taken; idle ones stay.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(Exchange(server().port(), "isRecording\n", false, PollSource()), "FALSE\n");
  const size_t fds_before = CountEntries(pid, "fd");
  const size_t threads_before = CountEntries(pid, "task");

  std::atomic<bool> storming{true};
  std::atomic<int> most_captures{0};
  std::thread watcher([&] {
    for (int i = 0; i < 6000 && storming; ++i) {
      most_captures = std::max(most_captures.load(), CaptureChildren(pid));
      std::this_thread::sleep_for(2ms);
    }
  });
  // Commands come from addresses of their own, in turn, within each
  // address's admission budget (30 connections in 10 s).
  int next = 0;
  auto from = [&next] { return "127.0.2." + std::to_string(1 + next++ % 16); };
  const auto t0 = Clock::now();
  for (int i = 0; i < 100; ++i) {
    // A different duration each time: the same line within 1.5 s would be
    // dropped as a repeat.
    const std::string url = i % 2 == 1 ? hls.url() : ts.url();
    EXPECT_EQ(
        Exchange(server().port(), "record " + url + " Storm now " + std::to_string(600 + i) + "\n",
                 false, from()),
        "SUCCESS\n");
    if (i % 2 == 1 && i != 99) {
      EXPECT_EQ(Exchange(server().port(), "stopRecording\n", false, from()), "SUCCESS\n");
    }
  }
  std::printf("[ measured ] 100 starts and 49 stops in %.2f s\n", Seconds(Clock::now() - t0));
  // The last start records on: the watcher sees its capture (so a count of
  // at most one means something), then it is stopped.
  EXPECT_TRUE(Eventually([&] { return most_captures.load() >= 1; }, 20s));
  EXPECT_EQ(Exchange(server().port(), "stopRecording\n", false, from()), "SUCCESS\n");

  // Everything settles: no capture, no segments directory, no merge file.
  const auto settled = [&] {
    if (CaptureChildren(pid) != 0) return false;
    for (const auto& e : Entries(server().recordings_dir())) {
      if (e.find("_parts") != std::string::npos || e.find(".merging") != std::string::npos ||
          e.find(".parts.txt") != std::string::npos) {
        return false;
      }
    }
    return CountEntries(pid, "task") <= threads_before + 2;
  };
  EXPECT_TRUE(Eventually(settled, 60s)) << Joined(Entries(server().recordings_dir()));
  storming = false;
  watcher.join();
  EXPECT_LE(most_captures.load(), 1) << "two captures ran at once";
  EXPECT_EQ(IsRecording(), false);
  EXPECT_LE(CountEntries(pid, "fd"), fds_before + 2);
  EXPECT_LE(CountEntries(pid, "task"), threads_before + 2);
  // What was recorded in the moments between a start and its stop is a
  // finalized recording with its sidecar.
  for (const auto& e : Entries(server().recordings_dir())) {
    if (e.size() > 3 && e.compare(e.size() - 3, 3, ".ts") == 0) {
      EXPECT_GT(std::filesystem::file_size(server().recordings_dir() + "/" + e), 0u) << e;
    }
  }
  EXPECT_EQ(server().Stop(), 0);
}

}  // namespace
}  // namespace lumra::e2e

namespace lumra::e2e {
namespace {

// Record commands from several devices at once while a recording runs,
// alternating a source read by ffmpeg (HLS) and one read by the built-in
// reader (MPEG-TS, on a server of its own so that its connections can be
// counted): at no moment do two captures run, and one stop ends the last.
TEST_F(RecordingTest, ConcurrentRecordCommandsNeverRunTwoCaptures) {
  LiveHls hls(media_);
  MediaServer ts_media;
  LiveTs ts(ts_media);
  StartServer();
  ASSERT_NE(server().port(), 0);
  ASSERT_TRUE(hls.WaitReady()) << hls.status().message();
  const pid_t pid = server().pid();
  // The readers are counted before and after the ffmpeg children, and the
  // smaller count taken: a handover from one kind of capture to the other
  // between two readings never counts as two captures, while two that run
  // together are seen by all three.
  const auto captures = [&] {
    const int readers_before = ReaderConnections(ts_media.port());
    const int children = CaptureChildren(pid);
    return children + std::min(readers_before, ReaderConnections(ts_media.port()));
  };

  Record(hls.url(), "Running", 600);
  ASSERT_TRUE(Eventually([&] { return captures() == 1; }, 20s));

  std::atomic<bool> watching{true};
  std::atomic<int> most{0};
  std::thread watcher([&] {
    for (int i = 0; i < 20000 && watching; ++i) {
      most = std::max(most.load(), captures());
      std::this_thread::sleep_for(1ms);
    }
  });
  constexpr int kDevices = 6;
  std::atomic<int> ready{0};
  std::vector<std::thread> devices;
  std::vector<std::string> replies(kDevices);
  for (int i = 0; i < kDevices; ++i) {
    devices.emplace_back([&, i] {
      const std::string url = i % 2 == 0 ? ts.url() : hls.url();
      const std::string line = "record " + url + " Device" + std::to_string(i) + " now 600\n";
      ++ready;
      while (ready < kDevices) std::this_thread::yield();
      replies[i] = Exchange(server().port(), line, false, "127.0.3." + std::to_string(1 + i));
    });
  }
  for (std::thread& t : devices) t.join();
  for (int i = 0; i < kDevices; ++i) EXPECT_EQ(replies[i], "SUCCESS\n") << i;
  // The last start captures; the others were replaced one after another.
  EXPECT_TRUE(Eventually([&] { return captures() == 1; }, 20s)) << captures() << " captures";
  EXPECT_EQ(Send("stopRecording\n"), "SUCCESS\n");
  const bool idle = Eventually([&] { return captures() == 0; }, 10s);
  watching = false;
  watcher.join();
  EXPECT_TRUE(idle) << captures() << " captures go on after the stop";
  EXPECT_LE(most.load(), 1) << "two captures ran at once";
  EXPECT_EQ(IsRecording(), false);
  std::printf("[ measured ] at most %d capture(s) at once\n", most.load());
}

// "record ... now 1e10" (and 1e308): a duration longer than the clocks can
// hold records until it is stopped; the log and the status document show
// sane numbers.
TEST_F(RecordingTest, AHugeDurationRecordsUntilStopped) {
  LiveTs ts(media_);
  StartServer();
  ASSERT_NE(server().port(), 0);
  struct Case {
    std::string duration, name, logged;
  };
  const Case cases[] = {{"1e10", "Huge_Ten", "duration=10000000000s"},
                        {"1e308", "Huge_Max", "duration=9223372036854775807s"}};
  int connections = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    EXPECT_EQ(Send("record " + ts.url() + " " + c.name + " now " + c.duration + "\n"), "SUCCESS\n");
    EXPECT_TRUE(server().WaitForOutput("record request: format=ts url=" + ts.url() +
                                       " name=" + c.name + " start=now " + c.logged + "\n"));
    // The engine records the longest duration the clocks hold.
    EXPECT_TRUE(server().WaitForOutput("name=" + c.name + " duration=9223372036s\n"));
    EXPECT_TRUE(Eventually([&] { return ts.connections() > connections; }, 10s))
        << "the source was never read";
    connections = ts.connections();
    EXPECT_EQ(IsRecording(), true);
    const HttpReply status = Get(server().port(), "/api/status", "", PollSource());
    const nlohmann::json doc = nlohmann::json::parse(status.body, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << status.raw;
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    EXPECT_GT(doc.value("recordingEnd", int64_t{0}), now + int64_t{200} * 365 * 86400);
    EXPECT_GT(doc.value("recordingDuration", int64_t{0}), int64_t{200} * 365 * 86400);
    EXPECT_LE(doc.value("recordingStart", int64_t{0}), now + 1);
    // Some seconds of media before the stop.
    EXPECT_TRUE(Eventually(
        [&] {
          for (const auto& d : Entries(server().recordings_dir(), c.name)) {
            if (d.find("_parts") == std::string::npos) continue;
            for (const auto& f : Entries(server().recordings_dir() + "/" + d, "part_")) {
              std::error_code ec;
              if (std::filesystem::file_size(server().recordings_dir() + "/" + d + "/" + f, ec) >
                  200'000)
                return true;
            }
          }
          return false;
        },
        15s));
    EXPECT_EQ(Send("stopRecording\n"), "SUCCESS\n");
    EXPECT_EQ(IsRecording(), false);
    ASSERT_TRUE(Eventually([&] { return Saved(c.name); }, 15s))
        << Joined(Entries(server().recordings_dir(), c.name));
    Finalized(c.name);
  }
  EXPECT_EQ(server().output().find("runtime error"), std::string::npos);
}

// A source URL with a password: the sources get the credentials, the log
// (the file and "/api/logs", which every device of the network may read)
// shows the URL with the password masked. The built-in reader reads a
// transport stream; ffmpeg is given a playlist at a closed port, whose
// error names the URL.
TEST_F(RecordingTest, PasswordsOfSourceURLsStayOutOfTheLog) {
  ::lumra::testing::LoopbackHttpServer source([](int fd, const ::lumra::testing::HttpRequest&) {
    std::string body;
    for (int i = 0; i < 20; ++i) body += '\x47' + std::string(187, '\0');
    ::lumra::testing::LoopbackHttpServer::WriteAll(
        fd, "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nConnection: close\r\n\r\n" + body);
  });
  ASSERT_NE(source.port(), 0);
  StartServer();
  ASSERT_NE(server().port(), 0);

  const std::string ts_url = "http://user:s3cr3t@" + source.authority() + "/live.ts";
  EXPECT_EQ(Send("record " + ts_url + " Secret_Ts now 30\n"), "SUCCESS\n");
  ASSERT_TRUE(source.WaitForRequests(1, 10s));
  // "user:s3cr3t" in base64.
  EXPECT_NE(source.requests()[0].head.find("\r\nAuthorization: Basic dXNlcjpzM2NyM3Q=\r\n"),
            std::string::npos)
      << source.requests()[0].head;

  const std::string hls_url = "http://user:s3cr3t@127.0.0.1:1/closed/index.m3u8";
  EXPECT_EQ(Send("record " + hls_url + " Secret_Hls now 30\n"), "SUCCESS\n");
  ASSERT_TRUE(server().WaitForOutput("ffmpeg exited:"));
  EXPECT_EQ(Send("stopRecording\n"), "SUCCESS\n");
  // Refused sources are logged masked too.
  EXPECT_EQ(Send("record ftp://user:s3cr3t@127.0.0.1/x.ts Secret_Ftp now 30\n"),
            "ERROR: Invalid arguments\n");
  ASSERT_TRUE(server().WaitForOutput("record refused:"));

  // The log's writer thread writes the standard output and the file one
  // after the other: the line may reach the file a moment later.
  const std::string log_path = server().data_dir() + "/logs/lumra-server.log";
  std::string read;
  EXPECT_TRUE(Eventually([&] {
    Result<std::string> r = ReadFile(log_path);
    read = r ? *r : std::string();
    return read.find("record refused:") != std::string::npos;
  }));
  const std::string file_log = read;
  const HttpReply served = Get(server().port(), "/api/logs");
  ASSERT_EQ(served.status, 200);
  for (const std::string* log : {&file_log, &served.body}) {
    EXPECT_NE(log->find("record request: format=ts url=http://user:***@" + source.authority() +
                        "/live.ts "),
              std::string::npos)
        << *log;
    EXPECT_NE(log->find("recording start: format=hls url=http://user:***@127.0.0.1:1/"),
              std::string::npos);
    // ffmpeg's own error, with the URL it was given.
    EXPECT_NE(log->find("ffmpeg: http://user:***@127.0.0.1:1/closed/index.m3u8"),
              std::string::npos);
    EXPECT_NE(log->find("record refused: the source is not an http or https URL: "
                        "ftp://user:***@127.0.0.1/x.ts"),
              std::string::npos);
    EXPECT_EQ(log->find("s3cr3t"), std::string::npos) << "a password in the log";
  }
  EXPECT_EQ(server().output().find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace lumra::e2e
