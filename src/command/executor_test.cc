// The line commands against a real recording engine whose segment capture
// only waits for the stop (no network, no ffmpeg).
#include "command/executor.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock_testing.h"
#include "base/files.h"
#include "library/catalogue.h"
#include "net/conn.h"
#include "schedule/entry.h"
#include "testing/log_lines.h"
#include "testing/temp_dir.h"

namespace lumra::command {
namespace {

using namespace std::chrono_literals;
using ::lumra::testing::LogLines;
using ::lumra::testing::TempDir;

// Runs a real recorder and a real catalogue over one temporary directory, with only the capture
// step replaced, so a command's effects show as files, log lines and engine state. The manual
// clock goes to the executor alone: it drives the filter of repeated record lines, while the fake
// capture measures its own waiting on the real steady clock.
class ExecutorTest : public ::testing::Test {
 protected:
  ExecutorTest() {
    recording::RecorderOptions o;
    o.recordings_dir = [this] { return dir_.path(); };
    // Stands in for fetching a segment. It holds the recording open by sleeping in 2 ms steps
    // until the session is cancelled, the session's end passes, or 5000 steps (about 10 s) are
    // used up, so a test that forgets to stop cannot hang forever.
    o.capture = [this](recording::recordingSession& s, const std::string&) {
      ++captures_;
      // The flag is shared with the cancel callback, which keeps it alive if the session still
      // holds or runs the callback after this function has returned.
      auto woken = std::make_shared<std::atomic<bool>>(false);
      // If the callback cannot be registered nothing would ever set the flag, so the capture
      // returns at once instead of waiting.
      if (s.RegisterCancel([woken] { *woken = true; })) {
        for (int i = 0; i < 5000 && !*woken && std::chrono::steady_clock::now() < s.end(); ++i) {
          std::this_thread::sleep_for(2ms);
        }
      }
      return recording::SegmentOutcome{};
    };
    recorder_ = std::make_unique<recording::Recorder>(std::move(o));
    library::CatalogueOptions c;
    c.recordings_dir = [this] { return dir_.path(); };
    c.port = [] { return 9090; };
    c.access_token = [] { return std::string("tok"); };
    // The local and public addresses differ in both host and port, so ListRecordings can tell from
    // the URL alone which pair the catalogue chose.
    c.local_ip = [] { return std::string("192.168.1.5"); };
    c.public_ip = [] { return std::string("Fetching..."); };
    c.public_settings = [] { return library::PublicAddressSettings{"nas.example.org", 8443}; };
    // Asks the recorder at the time of each call instead of keeping a path, so deleteAllRecordings
    // learns of a recording started after this constructor ran. An empty string means that nothing
    // is being recorded.
    c.active_output_path = [this] {
      std::optional<recording::ActiveRecording> a = recorder_->Active();
      return a ? a->outputPath : std::string();
    };
    catalogue_ = std::make_unique<library::Catalogue>(std::move(c));
    // No schedule is passed, so through exec_ every scheduled start is refused as invalid
    // arguments.
    exec_ = std::make_unique<CommandExecutor>(*recorder_, *catalogue_, clock_);
  }

  // The temporary stream is closed at the end of the statement, so the one-byte file is complete
  // before the next command looks at the directory.
  void Put(const std::string& name) { std::ofstream(dir_.Sub(name)) << "x"; }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      out.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order; sorting makes the result comparable with a literal
    // list.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declaration order matters, since members are destroyed in reverse: the executor goes before
  // the catalogue and recorder it refers to, the catalogue before the recorder its callback asks,
  // and the recorder before the counter and directory its callbacks use.
  TempDir dir_{"lumra-command-"};
  std::atomic<int> captures_{0};
  ManualClock clock_;
  std::unique_ptr<recording::Recorder> recorder_;
  std::unique_ptr<library::Catalogue> catalogue_;
  std::unique_ptr<CommandExecutor> exec_;
};

// The rows share one executor and the clock stands still, so no record line may appear twice, or
// the repeat filter could answer it. Words match by exact case, extra words after isRecording are
// ignored, and stopRecording succeeds with nothing to stop.
TEST_F(ExecutorTest, RepliesOfTheCommandTable) {
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"Record http://127.0.0.1/a.ts n now 10", "ERROR: Unknown command\n"},
      {"RECORD http://127.0.0.1/a.ts n now 10", "ERROR: Unknown command\n"},
      {"listRecordingsX", "ERROR: Unknown command\n"},
      {"isRecording extra words", "FALSE\n"},
      {"stopRecording", "SUCCESS\n"},
      {"record http://127.0.0.1/a.ts name now", "ERROR: Invalid arguments\n"},
      {"record http://127.0.0.1/a.ts name now ten", "ERROR: Invalid arguments\n"},
      {"record http://127.0.0.1/a.ts name now 10s", "ERROR: Invalid arguments\n"},
      {"record http://127.0.0.1/a.ts name now inf", "ERROR: Invalid arguments\n"},
      {"record http://127.0.0.1/a.ts name now NaN", "ERROR: Invalid arguments\n"},
      // Without a schedule, scheduled starts are refused.
      {"record http://127.0.0.1/a.ts name 1700000000 10", "ERROR: Invalid arguments\n"},
      {"record http://127.0.0.1/a.ts name tomorrow 10", "ERROR: Invalid arguments\n"},
      // Sources other than http(s) would copy local files.
      {"record file:///etc/passwd name now 10", "ERROR: Invalid arguments\n"},
      {"record /etc/passwd name now 10", "ERROR: Invalid arguments\n"},
      {"record pipe:0 name now 10", "ERROR: Invalid arguments\n"},
      {"record concat:/a.ts|/b.ts name now 10", "ERROR: Invalid arguments\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(exec_->Execute(c.line), c.reply) << c.line;
  // A refused line must have no effect at all: the reply alone would not show a capture started
  // before the arguments were checked.
  EXPECT_EQ(captures_, 0);
  EXPECT_FALSE(recorder_->IsRecording());
}

TEST_F(ExecutorTest, ArgumentLimits) {
  const std::string url = "http://127.0.0.1/" + std::string(2048 - 17 - 3, 'u') + ".ts";
  ASSERT_EQ(url.size(), 2048u);
  // One more byte, 2049, is over the limit. The next two lines do the same for the name (257
  // against 256) and the metadata word (65537 against 65536).
  EXPECT_EQ(exec_->Execute("record " + url + "x n now 0"), "ERROR: Invalid arguments\n");
  EXPECT_EQ(exec_->Execute("record http://127.0.0.1/a.ts " + std::string(257, 'n') + " now 0"),
            "ERROR: Invalid arguments\n");
  EXPECT_EQ(exec_->Execute("record http://127.0.0.1/a.ts n now 0 " + std::string(65537, 'm')),
            "ERROR: Invalid arguments\n");
  // All three arguments exactly at their limits pass together, since the parser refuses only sizes
  // greater than the limit. A duration of 0 is accepted as well.
  EXPECT_EQ(exec_->Execute("record " + url + " " + std::string(256, 'n') + " now 0 " +
                           std::string(65536, 'm')),
            "SUCCESS\n");
}

TEST_F(ExecutorTest, RecordStartsStopsAndIsLogged) {
  LogLines logs;
  // The duration 90.6 is logged below as 90s, without its fraction. The word "extra" lands in the
  // optional metadata argument and "words" is never read; neither stops the recording.
  EXPECT_EQ(exec_->Execute("record http://127.0.0.1:9/live.m3u8 News now 90.6 extra words"),
            "SUCCESS\n");
  EXPECT_EQ(exec_->Execute("isRecording"), "TRUE\n");
  EXPECT_NE(logs.All().find("record request: format=hls url=http://127.0.0.1:9/live.m3u8 "
                            "name=News start=now duration=90s\n"),
            std::string::npos);
  EXPECT_EQ(exec_->Execute("stopRecording"), "SUCCESS\n");
  EXPECT_EQ(exec_->Execute("isRecording"), "FALSE\n");
  // isRecording may already say FALSE while the recording's tasks are still finishing, so their
  // number is polled for up to 5 s (1000 waits of 5 ms).
  for (int i = 0; i < 1000 && recorder_->RunningTasks() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(recorder_->RunningTasks(), 0u);
}

TEST_F(ExecutorTest, TheSameRecordLineWithinOneAndAHalfSecondsIsDroppedOnce) {
  const std::string line = "record http://127.0.0.1:9/a.ts Dup now 3600";
  LogLines logs;
  // Counts the recordings started so far from the log, because the reply cannot show it: a dropped
  // repeat is answered SUCCESS just like an accepted line.
  auto starts = [&] {
    std::string all = logs.All();
    size_t n = 0;
    for (size_t at = all.find("recording start:"); at != std::string::npos;
         at = all.find("recording start:", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(exec_->Execute(line), "SUCCESS\n");  // 0 s: accepted
  clock_.Advance(1s);
  EXPECT_EQ(exec_->Execute(line), "SUCCESS\n");  // 1 s: dropped
  EXPECT_EQ(starts(), 1u);
  clock_.Advance(1s);
  // A dropped repeat does not renew the window. This line comes 1 s after the dropped one but 2 s
  // after the accepted one, and is accepted; were the time updated on a drop, a client resending
  // every second would be shut out for good.
  EXPECT_EQ(exec_->Execute(line), "SUCCESS\n");  // 2 s: 2 s after the accepted one
  EXPECT_EQ(starts(), 2u);
  clock_.Advance(1500ms);
  // The window is open at its end: 1.5 s is not less than 1.5 s. The call also records the line as
  // accepted, which is why the same question at the same instant is answered true on the next
  // line.
  EXPECT_TRUE(!exec_->isDuplicateRecord(line));  // exactly 1.5 s later: not a duplicate
  EXPECT_TRUE(exec_->isDuplicateRecord(line));
  // The filter compares the raw line, not its words, so a trailing space is enough to make it a
  // different one.
  EXPECT_FALSE(exec_->isDuplicateRecord(line + " "));  // another line
  recorder_->StopRecording();
}

// Of identical record lines arriving together from several threads,
// exactly one is accepted.
TEST_F(ExecutorTest, OfIdenticalLinesArrivingTogetherExactlyOneProceeds) {
  // The threads call the filter directly, so no recording is started, and the clock never moves,
  // so all eight calls fall at the same instant.
  const std::string line = "record http://127.0.0.1:9/a.ts Same now 60";
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Each thread reports in and spins until all eight have, so that the calls overlap as
      // closely as possible; without this the first thread might be done before the last one
      // exists.
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      if (!exec_->isDuplicateRecord(line)) ++accepted;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(accepted, 1);
}

TEST_F(ExecutorTest, ListRecordings) {
  EXPECT_FALSE(exec_->AnswersAtOnce("listRecordings"));
  // An empty listing is a lone newline, not an empty reply, which is kept for blank lines.
  EXPECT_EQ(exec_->Execute("listRecordings"), "\n");
  // The name with a space checks the escaping to %20. A.ts and A.mp4 share a stem and give a
  // single entry, the .ts one, and notes.txt is not listed at all.
  Put("B d.mp4");
  Put("A.ts");
  Put("A.mp4");
  Put("notes.txt");
  // Gives A.ts a duration and a title. The recording without metadata is listed with its URL only,
  // not with empty or zero fields.
  ASSERT_TRUE(library::UpdateRecordingMetadata(dir_.Sub("A.ts"), [](library::recordingMetadata& m) {
                m.DurationSeconds = 5;
                m.ProgramTitle = "P";
              }).ok());
  // From outside the local network: the public host and port.
  EXPECT_EQ(exec_->Execute("listRecordings extra"),
            "{\"url\":\"http://nas.example.org:8443/recordings/A.ts?token=tok\",\"duration\":5,"
            "\"programTitle\":\"P\"}\n"
            "{\"url\":\"http://nas.example.org:8443/recordings/B%20d.mp4?token=tok\"}\n");
  // A peer in the local network, here in IPv4-mapped IPv6 form, gets the
  // local address and the server's port.
  sockaddr_storage peer{};
  // sockaddr_storage is large and aligned enough for every address family, so it can be filled in
  // as an IPv6 address. The connection needs no real socket, as only its peer address is examined.
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer);
  in6->sin6_family = AF_INET6;
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:192.168.1.7", &in6->sin6_addr), 1);
  net::Conn conn(UniqueFd(), peer, sizeof(sockaddr_in6));
  ASSERT_TRUE(conn.is_private());
  EXPECT_EQ(exec_->Execute(library::ClientConn{conn.is_private()}, "listRecordings"),
            "{\"url\":\"http://192.168.1.5:9090/recordings/A.ts?token=tok\",\"duration\":5,"
            "\"programTitle\":\"P\"}\n"
            "{\"url\":\"http://192.168.1.5:9090/recordings/B%20d.mp4?token=tok\"}\n");
}

// Deleting takes exactly one argument, either a bare file name or a full recording URL, whose
// query part is ignored. Files belonging to the same recording go with it.
TEST_F(ExecutorTest, DeleteRecording) {
  EXPECT_FALSE(exec_->AnswersAtOnce("deleteRecording A.ts"));
  Put("A.ts");
  Put("A.meta.json");
  Put("notes.txt");
  Put("Gone.jpg");
  EXPECT_EQ(exec_->Execute("deleteRecording"), "ERROR: Invalid arguments\n");
  EXPECT_EQ(exec_->Execute("deleteRecording A.ts A.mp4"), "ERROR: Invalid arguments\n");
  EXPECT_EQ(exec_->Execute("deleteRecording .."), "ERROR: Failed to delete file\n");
  // The file exists but its name is not that of a recording, so it is refused and must still be
  // there at the end.
  EXPECT_EQ(exec_->Execute("deleteRecording notes.txt"), "ERROR: Failed to delete file\n");
  // Deleting a recording that is already gone succeeds, and still removes what is left of it, here
  // Gone.jpg.
  EXPECT_EQ(exec_->Execute("deleteRecording Gone.ts"), "SUCCESS\n");
  EXPECT_EQ(exec_->Execute("deleteRecording http://127.0.0.1:9090/recordings/A.ts?token=tok"),
            "SUCCESS\n");
  // A.meta.json went with A.ts and Gone.jpg with the absent Gone.ts; only the refused file
  // remains.
  EXPECT_EQ(Names(), std::vector<std::string>{"notes.txt"});
}

TEST_F(ExecutorTest, DeleteAllRecordingsSparesTheRecordingInProgress) {
  EXPECT_FALSE(exec_->AnswersAtOnce("deleteAllRecordings"));
  // One letter short of the real command, so it is an unknown word and can be answered on an event
  // loop.
  EXPECT_TRUE(exec_->AnswersAtOnce("deleteAllRecording"));
  EXPECT_EQ(exec_->Execute("record http://127.0.0.1:9/a.ts Live now 3600"), "SUCCESS\n");
  std::optional<recording::ActiveRecording> active = recorder_->Active();
  ASSERT_TRUE(active.has_value());
  // The fake capture writes no segments, so this directory is what the recording in progress has
  // on disk and what the deletion has to spare.
  const std::string parts = active->outputPath + "_parts";
  ASSERT_TRUE(std::filesystem::is_directory(parts));
  Put("Old.ts");
  Put("Old.meta.json");
  Put("notes.txt");
  // A parts directory that belongs to no active recording is removed together with the other
  // files, unlike the live one.
  std::filesystem::create_directory(dir_.Sub("Old.ts_parts"));
  EXPECT_EQ(exec_->Execute("deleteAllRecordings now"), "SUCCESS\n");
  EXPECT_TRUE(std::filesystem::is_directory(parts));
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("Old.ts")));
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("Old.ts_parts")));
  EXPECT_TRUE(std::filesystem::exists(dir_.Sub("notes.txt")));

  // A link named like a recording is not deleted, and says so.
  TempDir outside{"lumra-command-outside-"};
  // The link's target lies outside the recordings directory, so following the link would destroy a
  // file that is no recording.
  std::ofstream(outside.Sub("v.ts")) << "keep";
  std::filesystem::create_symlink(outside.Sub("v.ts"), dir_.Sub("Link.ts"));
  // Z.ts is still deleted although Link.ts cannot be: one failure changes the reply but does not
  // end the deletion of the rest.
  Put("Z.ts");
  EXPECT_EQ(exec_->Execute("deleteAllRecordings"), "ERROR: Failed to delete some files\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("Z.ts")));
  EXPECT_TRUE(std::filesystem::exists(outside.Sub("v.ts")));
  // Both deletions ran with the recording active. Stopping it and waiting for its tasks keeps them
  // from working in the temporary directory while it is being removed.
  recorder_->StopRecording();
  for (int i = 0; i < 1000 && recorder_->RunningTasks() > 0; ++i) std::this_thread::sleep_for(5ms);
}

// A leading plus is stripped before std::from_chars, which does not take one, so "+-1" needs its
// own refusal or it would read as -1. The whole text must be consumed: "0x10" stops after the 0,
// and "1e400" is out of range. Negative numbers pass, as the range is left to the caller.
TEST(ParseSecondsTest, DecimalNumbersOnly) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"90", true, 90},  {"0.5", true, 0.5},  {"+1e2", true, 100}, {"-3", true, -3},
      {".5", true, 0.5}, {"", false, 0},      {"+", false, 0},     {"+-1", false, 0},
      {"1x", false, 0},  {" 1", false, 0},    {"inf", false, 0},   {"-Infinity", false, 0},
      {"nan", false, 0}, {"1e400", false, 0}, {"0x10", false, 0},
  };
  for (const Case& c : cases) {
    double v = -1;
    EXPECT_EQ(ParseSeconds(c.text, &v), c.ok) << c.text;
    // The value is compared only on success, because the parser writes its output only then.
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    }
  }
}

// The scheduled branch of "record" against a real schedule store.
class ScheduledRecordTest : public ExecutorTest {
 protected:
  // The base constructor has already built the recorder and catalogue, which the second executor
  // shares. The store and this executor read the same wall clock, so both judge a start time
  // against the same moment.
  ScheduledRecordTest() {
    schedule::StoreOptions o;
    o.data_dir = data_.path();
    o.wall = &wall_;
    store_ = std::make_unique<schedule::ScheduleStore>(std::move(o));
    sched_exec_ =
        std::make_unique<CommandExecutor>(*recorder_, *catalogue_, clock_, store_.get(), wall_);
  }
  // Each line is sent 2 s after the one before, past the repeat filter.
  std::string Send(const std::string& line) {
    // Only the steady clock moves. The wall clock stays at 1704067200, so the start times in the
    // tests keep their distance from now however many lines are sent.
    clock_.Advance(2s);
    return sched_exec_->Execute(line);
  }

  // FillSchedule loads a schedule of 1,000 entries, as many as it takes:
  // "http://h/a.ts|N|<start>|60" from 1704070000 on.
  void FillSchedule() {
    // Writes the store's own JSON file and loads it, instead of sending a thousand commands. The
    // first start is 2800 s after the wall clock's time and each next one a second later, so all
    // lie in the future and no two are the same.
    std::string text = "[";
    for (int i = 0; i < 1000; ++i) {
      text += (i ? ",\"" : "\"") + std::string("http://h/a.ts|N|") +
              std::to_string(1704070000 + i) + "|60\"";
    }
    // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // end the test as well.
    ASSERT_TRUE(WriteFileReplacing(data_.Sub("scheduled_programs.json"), text + "]", 0644).ok());
    store_->loadScheduledPrograms();
    ASSERT_EQ(store_->Count(), 1000u);
  }

  // The store's files live apart from the recordings. The store and the executor come last so that
  // they are destroyed before the clock, the directory and the fixture's recorder that they use.
  TempDir data_{"lumra-command-sched-"};
  ManualWallClock wall_;  // 2024-01-01 00:00:00 UTC: 1704067200
  std::unique_ptr<schedule::ScheduleStore> store_;
  std::unique_ptr<CommandExecutor> sched_exec_;
};

// Start times are whole seconds and may lie at most 15 s in the past. A "|" must be refused
// because it separates the fields of an entry: the name "x|nan" would push "nan" into the place of
// the start.
TEST_F(ScheduledRecordTest, StartsAndFieldsOfAScheduledRecord) {
  struct Case {
    std::string line;
    std::string reply;
    std::string stored;  // the key of the entry stored, "" for none
  } cases[] = {
      // 10 s in the past is accepted, 20 s refused.
      {"record http://h/a.ts News 1704067190 60", "SUCCESS\n", "http://h/a.ts|News|1704067190|60"},
      {"record http://h/a.ts News 1704067180 60", "ERROR: Invalid arguments\n", ""},
      // Fractions of the start and the duration are dropped.
      {"record http://h/a.ts News 1704067300.9 3600.9", "SUCCESS\n",
       "http://h/a.ts|News|1704067300|3600"},
      {"record http://h/a.ts News 1.7040673e9 0.5", "SUCCESS\n", "http://h/a.ts|News|1704067300|0"},
      // Not finite, hexadecimal, or beyond 64 bits.
      {"record http://h/a.ts News inf 60", "ERROR: Invalid arguments\n", ""},
      {"record http://h/a.ts News nan 60", "ERROR: Invalid arguments\n", ""},
      {"record http://h/a.ts News 0x65920000 60", "ERROR: Invalid arguments\n", ""},
      {"record http://h/a.ts News 1e19 60", "ERROR: Invalid arguments\n", ""},
      // A "|" or a control character in the URL or the name.
      {"record http://h/a.ts x|nan 1704067300 1704067300", "ERROR: Invalid arguments\n", ""},
      {"record http://h/a.ts|x News 1704067300 60", "ERROR: Invalid arguments\n", ""},
      {"record http://h/a.ts N\x01ws 1704067300 60", "ERROR: Invalid arguments\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The rows add to one store, so a refusal is checked as an unchanged count, not as an empty
    // schedule.
    const size_t before = store_->Count();
    EXPECT_EQ(Send(c.line), c.reply);
    if (c.stored.empty()) {
      EXPECT_EQ(store_->Count(), before);
    } else {
      // Stored entries are normalized and carry a further field, so they are compared by key. The
      // key includes the duration: the two entries at 1704067300 differ in 3600 and 0.
      bool found = false;
      for (const std::string& e : store_->Entries()) {
        found = found || schedule::scheduledDescriptorKey(e) == c.stored;
      }
      EXPECT_TRUE(found);
    }
  }
  // Accepting a scheduled start only stores an entry, even for the one whose time has already
  // passed.
  EXPECT_FALSE(recorder_->IsRecording());
}

TEST_F(ScheduledRecordTest, AFullScheduleRefusesTheCommand) {
  ASSERT_NO_FATAL_FAILURE(FillSchedule());
  // The line itself is valid, so the refusal comes from the full store alone, and the count shows
  // that no older entry was pushed out.
  EXPECT_EQ(Send("record http://h/a.ts News 1704067300 60"), "ERROR: Invalid arguments\n");
  EXPECT_EQ(store_->Count(), 1000u);
}

TEST_F(ScheduledRecordTest, ARefusedLineSentAgainIsRefusedAgain) {
  // Each retry comes 0.5 s after the one before, inside the repeat window.
  const std::string past = "record http://h/a.ts News 1704067100 60";
  EXPECT_EQ(sched_exec_->Execute(past), "ERROR: Invalid arguments\n");
  clock_.Advance(500ms);
  // The filter must forget a refused line. If it did not, this retry after 0.5 s would count as a
  // repeat and be answered SUCCESS with nothing stored.
  EXPECT_EQ(sched_exec_->Execute(past), "ERROR: Invalid arguments\n");

  // A line refused because the schedule is full is refused again, and
  // accepted once there is room.
  ASSERT_NO_FATAL_FAILURE(FillSchedule());
  const std::string line = "record http://h/a.ts News 1704067300 60";
  EXPECT_EQ(sched_exec_->Execute(line), "ERROR: Invalid arguments\n");
  clock_.Advance(500ms);
  EXPECT_EQ(sched_exec_->Execute(line), "ERROR: Invalid arguments\n");
  // Brings the count down to 999, which lets the next try in and makes it 1000 again.
  EXPECT_EQ(sched_exec_->Execute("deleteScheduledRecording http://h/a.ts|N|1704070000|60"),
            "SUCCESS\n");
  clock_.Advance(500ms);
  EXPECT_EQ(sched_exec_->Execute(line), "SUCCESS\n");
  EXPECT_EQ(store_->Count(), 1000u);
  // An accepted line is still filtered as a repeat: no second entry, no
  // refusal for the full schedule.
  clock_.Advance(500ms);
  EXPECT_EQ(sched_exec_->Execute(line), "SUCCESS\n");
}

TEST_F(ScheduledRecordTest, ScheduleCommandsAndTheStatusLine) {
  // With no entries the hash is the start value of the loop further down, 14695981039346656037 in
  // hexadecimal, since no byte has been mixed in.
  const std::string empty_status =
      "{\"isRecording\":false,\"nextScheduledStart\":0,\"recordingEnd\":0,"
      "\"recordingName\":\"\",\"recordingStart\":0,\"scheduledCount\":0,"
      "\"scheduledHash\":\"cbf29ce484222325\"}\n";
  const std::string news =
      schedule::normalizeScheduledDescriptor("http://h/a.ts|News|1704067300|60");
  const std::string late =
      schedule::normalizeScheduledDescriptor("http://h/b.ts|Late|1704070000|30");
  // Guards the expected text: normalizing keeps the four given fields, 33 bytes with their
  // separators, and appends a fifth.
  ASSERT_EQ(late.substr(0, 33), "http://h/b.ts|Late|1704070000|30|");
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {"recordingStatus", empty_status},
      {"recordingStatus extra words", empty_status},
      {"listScheduledRecordings", "\n"},
      {"deleteScheduledRecording", "ERROR: Invalid arguments\n"},
      {"deleteScheduledRecording a b", "ERROR: Invalid arguments\n"},
      {"deleteScheduledRecording http://h/a.ts|News|1704067300|60",
       "ERROR: Scheduled recording not found\n"},
      {"deleteAllScheduledRecordings", "SUCCESS\n"},
      {"record http://h/b.ts Late 1704070000 30", "SUCCESS\n"},
      {"record http://h/a.ts News 1704067300 60", "SUCCESS\n"},
      // Stored normalized: a name without "_" gives the channel title.
      {"listScheduledRecordings extra", news + "\n" + late + "\n"},
      // Removal goes by key: the metadata field takes no part.
      {"deleteScheduledRecording http://h/a.ts|News|1704067300|60|eyJ9", "SUCCESS\n"},
      {"deleteScheduledRecording http://h/a.ts|News|1704067300|60",
       "ERROR: Scheduled recording not found\n"},
      {"listScheduledRecordings", late + "\n"},
      {"ListScheduledRecordings", "ERROR: Unknown command\n"},
  };
  // The rows build on each other and must keep their order. The later programme is added first,
  // yet the listing puts 1704067300 before 1704070000, so it is sorted by start.
  for (const Case& c : cases) EXPECT_EQ(Send(c.line), c.reply) << c.line;
  for (const char* line : {"recordingStatus", "listScheduledRecordings",
                           "deleteScheduledRecording x", "deleteAllScheduledRecordings"}) {
    EXPECT_FALSE(sched_exec_->AnswersAtOnce(line)) << line;
  }

  // One entry left: its start and the fingerprint of "<entry>\n".
  uint64_t h = 14695981039346656037ull;
  // This is 64-bit FNV-1a, relying on unsigned wraparound. The cast matters where char is signed:
  // a byte above 127 would otherwise be sign-extended and alter the upper bits.
  for (char ch : late + "\n") {
    h = (h ^ static_cast<unsigned char>(ch)) * 1099511628211ull;
  }
  EXPECT_EQ(Send("recordingStatus"),
            fmt::format("{{\"isRecording\":false,\"nextScheduledStart\":1704070000,"
                        "\"recordingEnd\":0,\"recordingName\":\"\",\"recordingStart\":0,"
                        "\"scheduledCount\":1,\"scheduledHash\":\"{:016x}\"}}\n",
                        h));

  // A recording in progress: its name and times from the engine's clock.
  ASSERT_EQ(Send("record http://127.0.0.1:9/a.ts Live now 90"), "SUCCESS\n");
  // The expected times are taken from the engine, because the recording does not run on the test's
  // wall clock.
  std::optional<recording::ActiveRecording> active = recorder_->Active();
  ASSERT_TRUE(active.has_value());
  const auto secs = [](WallTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  const std::string status = Send("recordingStatus");
  // The next scheduled start is unchanged: a recording started with "now" does not become an entry
  // of the schedule.
  EXPECT_NE(status.find(fmt::format("\"isRecording\":true,\"nextScheduledStart\":1704070000,"
                                    "\"recordingEnd\":{},\"recordingName\":\"Live\","
                                    "\"recordingStart\":{},",
                                    secs(active->endTime), secs(active->startTime))),
            std::string::npos)
      << status;
  recorder_->StopRecording();
  for (int i = 0; i < 1000 && recorder_->RunningTasks() > 0; ++i) std::this_thread::sleep_for(5ms);

  EXPECT_EQ(Send("deleteAllScheduledRecordings now"), "SUCCESS\n");
  EXPECT_EQ(Send("listScheduledRecordings"), "\n");
  Result<std::string> file = ReadFile(data_.Sub("scheduled_programs.json"));
  ASSERT_TRUE(file.has_value());
  // Once emptied, the schedule is saved as JSON null, not as an empty array.
  EXPECT_EQ(*file, "null");
}

}  // namespace
}  // namespace lumra::command
