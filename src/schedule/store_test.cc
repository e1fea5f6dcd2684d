// The schedule store and the scheduled sidecars against real files in
// temporary directories, and logos from a loopback HTTP server.
#include "schedule/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/clock_testing.h"
#include "base/files.h"
#include "base/path.h"
#include "library/metadata.h"
#include "schedule/entry.h"
#include "testing/log_lines.h"
#include "testing/loopback_http_server.h"
#include "testing/temp_dir.h"

namespace lumra::schedule {
namespace {

using namespace std::chrono_literals;
using ::lumra::testing::LogLines;
using ::lumra::testing::LoopbackHttpServer;
using ::lumra::testing::TempDir;
namespace fs = std::filesystem;

constexpr char kURL[] = "http://127.0.0.1:9/live.m3u8";
// 2024-01-01 00:00:00 UTC, the manual wall clock's start.
constexpr int64_t kNow = 1704067200;

std::string Slurp(const std::string& path) {
  Result<std::string> r = ReadFile(path);
  // The marker tells a file that cannot be read from an empty one, which the tests on kept files
  // depend on.
  return r ? *r : std::string("<missing>");
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator gives no particular order, so the names are sorted before they are
  // compared.
  std::sort(out.begin(), out.end());
  return out;
}

std::string Meta(const library::recordingMetadata& m) { return library::encodeRecordingMetadata(m); }
// The metadata string of a record with these fields.
std::string Meta(const std::string& logo, const std::string& overview = "",
                 const std::string& channel = "") {
  library::recordingMetadata m;
  m.Logo = logo;
  m.Overview = overview;
  m.ChannelTitle = channel;
  return Meta(m);
}

// Gives each test its own data and recordings directories, a wall clock that starts at kNow, and a
// store over them. Reopen only constructs a new store. A test that wants the file read calls
// loadScheduledPrograms itself, as a program would at start.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() { Reopen(); }

  // A new store on the same directories (a restart).
  ScheduleStore& Reopen() {
    StoreOptions o;
    o.data_dir = data_.path();
    o.sidecars = &sidecars_;
    o.wall = &wall_;
    store_ = std::make_unique<ScheduleStore>(std::move(o));
    return *store_;
  }
  Status Add(const std::string& name, int64_t start, std::chrono::nanoseconds d,
             const std::string& meta = "", const std::string& url = kURL) {
    // Goes through store_, so after Reopen it adds to the new store.
    return store_->scheduleRecording(url, name, start, d, meta, "");
  }
  std::string File() { return Slurp(data_.Sub("scheduled_programs.json")); }

  TempDir data_{"lumra-sched-data-"};
  TempDir recs_{"lumra-sched-recs-"};
  ManualWallClock wall_;
  ScheduledSidecars sidecars_{SidecarOptions{
      [this] { return recs_.path(); },
      [](const library::ClientConn&, std::string_view host, std::string_view file) {
        // Listings without a host name their logos under "nas", which the TCP expectations below
        // rely on.
        return "http://" + std::string(host.empty() ? "nas" : host) + "/recordings/" +
               std::string(file);
      },
      2000ms, 1 << 20, {}}};
  // Declared last and so destroyed first, while the sidecars and the clock it points to still
  // exist.
  std::unique_ptr<ScheduleStore> store_;
};

TEST_F(StoreTest, AddingSortsDeduplicatesAndSavesACompactArray) {
  // Normalizing adds a fifth field when no metadata is given: a record whose channel title is the
  // entry's name.
  const std::string beta = "|" + Meta("", "", "Beta");
  ASSERT_TRUE(Add("Beta", kNow + 900, 3600900ms).ok());  // 3600.9 s is stored as 3600
  // Starts earlier than the entry added before it, so the order expected below comes from sorting
  // and not from insertion.
  ASSERT_TRUE(Add("Beta", kNow, 60s).ok());
  ASSERT_TRUE(Add("Beta", kNow, 60s).ok());  // byte for byte the same: stored once
  const std::vector<std::string> want = {
      "http://127.0.0.1:9/live.m3u8|Beta|1704067200|60" + beta,
      "http://127.0.0.1:9/live.m3u8|Beta|1704068100|3600" + beta,
  };
  EXPECT_EQ(store_->Entries(), want);
  // The entries are spliced in without escaping, which works because they hold no character that
  // JSON would escape.
  EXPECT_EQ(File(), "[\"" + want[0] + "\",\"" + want[1] + "\"]");
  struct stat st {};
  ASSERT_EQ(::stat(data_.Sub("scheduled_programs.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Different metadata, same key: a second entry.
  ASSERT_TRUE(Add("Beta", kNow, 60s, Meta("", "x")).ok());
  EXPECT_EQ(store_->Count(), 3u);
  // Each addition wrote the entry's metadata sidecar.
  EXPECT_EQ(Slurp(recs_.Sub("Beta_1704068100.meta.json")), "{\"channelTitle\":\"Beta\"}");
}

TEST_F(StoreTest, SeparatorsAndControlBytesInTheURLOrNameAreRefused) {
  LogLines logs;
  // A separator in the name and in the URL, then a control byte in each: 0x01 and 0x7f (DEL),
  // which lies above the printable range.
  const std::pair<std::string, std::string> cases[] = {
      {kURL, "x|nan"}, {"http://h/a|b", "News"}, {kURL, "a\x01"}, {"http://h/\x7f", "News"}};
  for (const auto& [url, name] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Add(name, kNow + 60, 60s, "", url).code(), StatusCode::kInvalidArgument);
  }
  EXPECT_EQ(store_->Count(), 0u);
  EXPECT_FALSE(fs::exists(data_.Sub("scheduled_programs.json")));
  // No sidecar either: the fields are checked before the sidecars are written.
  EXPECT_EQ(Names(recs_.path()), std::vector<std::string>{});
}

TEST_F(StoreTest, TheScheduleHoldsAtMostAThousandEntries) {
  // A thousand entries from the file (a thousand saves would take long).
  std::string text = "[";
  for (int i = 0; i < 1000; ++i) {
    // The starts run from kNow to kNow + 999 and each entry lasts 60 s, so none has ended at the
    // clock's time and loading drops none. The four fields get their fifth while loading.
    text += (i ? ",\"" : "\"") + std::string(kURL) + "|N|" + std::to_string(kNow + i) + "|60\"";
  }
  text += "]";
  ASSERT_TRUE(WriteFileReplacing(data_.Sub("scheduled_programs.json"), text, 0644).ok());
  Reopen().loadScheduledPrograms();
  ASSERT_EQ(store_->Count(), 1000u);
  LogLines logs;
  // kNow + 5000 is not among the loaded starts, so this is a new entry and meets the limit.
  EXPECT_EQ(Add("N", kNow + 5000, 60s).code(), StatusCode::kUnavailable);
  EXPECT_NE(logs.All().find("schedule recording refused: the schedule holds 1000 entries"),
            std::string::npos);
  // Matches the loaded entry for kNow + 3 only because both went through the same normalization.
  EXPECT_TRUE(Add("N", kNow + 3, 60s).ok());  // a duplicate adds nothing
  EXPECT_EQ(store_->Count(), 1000u);
  // The entry of i = 0, whose start is kNow. Its removal frees one slot, so the addition refused
  // above now succeeds and brings the count back to 1000.
  EXPECT_TRUE(store_->removeScheduledProgram(std::string(kURL) + "|N|1704067200|60"));
  EXPECT_TRUE(Add("N", kNow + 5000, 60s).ok());
  EXPECT_EQ(store_->Count(), 1000u);
}

TEST_F(StoreTest, RemovalByKeyTakesTheFirstMatchAndItsSidecars) {
  ASSERT_TRUE(Add("Beta", kNow + 60, 60s).ok());
  // The same key as the entry before it with other metadata, so two entries now answer to one key.
  ASSERT_TRUE(Add("Beta", kNow + 60, 60s, Meta("", "other")).ok());
  ASSERT_TRUE(Add("Gamma", kNow + 30, 60s).ok());
  ASSERT_TRUE(fs::exists(recs_.Sub("Beta_1704067260.meta.json")));
  const std::string key = std::string(kURL) + "|Beta|1704067260|60";
  // The duration is part of the key: 61 instead of 60 matches nothing.
  EXPECT_FALSE(store_->removeScheduledProgram(std::string(kURL) + "|Beta|1704067260|61"));
  // Four fields, and four fields with a fifth that matches neither entry.
  EXPECT_TRUE(store_->removeScheduledProgram(key));
  EXPECT_EQ(store_->Count(), 2u);
  // The sidecar is named after name and start alone, so both Beta entries share it and it goes
  // with the first of them, although the second is still listed.
  EXPECT_FALSE(fs::exists(recs_.Sub("Beta_1704067260.meta.json")));
  // Takes the remaining Beta entry: the fifth field of the argument plays no part in the match.
  EXPECT_TRUE(store_->removeScheduledProgram(key + "|whatever"));
  EXPECT_FALSE(store_->removeScheduledProgram(key));
  EXPECT_EQ(store_->Entries(),
            std::vector<std::string>{std::string(kURL) + "|Gamma|1704067230|60|" +
                                     Meta("", "", "Gamma")});
  EXPECT_EQ(File(), "[\"" + store_->Entries()[0] + "\"]");
}

TEST_F(StoreTest, ClearingWritesNullAndLoadsEmpty) {
  // Clearing a schedule that was empty all along still writes the file.
  store_->clearScheduledPrograms();
  EXPECT_EQ(File(), "null");
  ASSERT_TRUE(Add("Beta", kNow + 60, 60s).ok());
  store_->clearScheduledPrograms();
  EXPECT_EQ(File(), "null");
  EXPECT_EQ(Names(recs_.path()), std::vector<std::string>{});
  Reopen().loadScheduledPrograms();
  EXPECT_EQ(store_->Count(), 0u);
}

TEST_F(StoreTest, LoadingNormalizesPrunesAndSortsWithoutRewriting) {
  // With the clock at 1704067200, "Ended" stops at 1704067000 + 200 = 1704067200, exactly now, and
  // is dropped. "Beta" began earlier but runs until 1704067700 and stays. "u|x" lacks a start and
  // a duration and is dropped too.
  const std::string text =
      "[\"u|Late|1704070000|60\",\"u|Ended|1704067000|200\",\"u|Beta|1704067100|600\","
      "\"u|x\"]";
  ASSERT_TRUE(WriteFileReplacing(data_.Sub("scheduled_programs.json"), text, 0644).ok());
  Reopen().loadScheduledPrograms();
  EXPECT_EQ(store_->Entries(),
            (std::vector<std::string>{"u|Beta|1704067100|600|" + Meta("", "", "Beta"),
                                      "u|Late|1704070000|60|" + Meta("", "", "Late")}));
  // The file still holds the unsorted four-field text, ended entry included.
  EXPECT_EQ(File(), text);
}

TEST_F(StoreTest, AFileThatDoesNotDecodeIsKeptAside) {
  const std::string path = data_.Sub("scheduled_programs.json");
  // An array cut off after a comma, an object, an array of numbers, a bare string and an empty
  // file. The middle three are valid JSON of the wrong shape.
  const std::string bad[] = {"[\"u|a|1|2\",", "{\"a\":1}", "[1,2]", "\"x\"", ""};
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(WriteFileReplacing(path, text, 0644).ok());
    // Clears the previous round's file, so that the one checked below must come from this load.
    fs::remove(path + ".bad");
    LogLines logs;
    Reopen().loadScheduledPrograms();
    EXPECT_EQ(store_->Count(), 0u);
    EXPECT_EQ(Slurp(path + ".bad"), text);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_NE(logs.All().find("warning: scheduled programs: "), std::string::npos);
  }
  // The next save leaves the kept file alone.
  ASSERT_TRUE(Add("Beta", kNow + 60, 60s).ok());
  // The last case was the empty file, so "" means it is still there; a lost file would read as
  // "<missing>".
  EXPECT_EQ(Slurp(path + ".bad"), "");
}

TEST_F(StoreTest, EveryTruncationOfTheFileLoadsOrIsKeptAside) {
  // Both entries start after kNow, so a complete file loads without dropping either.
  ASSERT_TRUE(Add("Alpha_News", kNow + 60, 60s).ok());
  ASSERT_TRUE(Add("Beta", kNow + 120, 60s, Meta("x.png")).ok());
  const std::string whole = File();
  const std::vector<std::string> all = store_->Entries();
  const std::string path = data_.Sub("scheduled_programs.json");
  // Runs from the empty file up to and including the whole text.
  for (size_t n = 0; n <= whole.size(); ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(WriteFileReplacing(path, whole.substr(0, n), 0644).ok());
    fs::remove(path + ".bad");
    Reopen().loadScheduledPrograms();
    if (fs::exists(path + ".bad")) {
      EXPECT_EQ(store_->Count(), 0u);
    } else {
      // A shorter prefix lacks the closing bracket and cannot parse, so only the full length may
      // load without a kept file.
      EXPECT_EQ(n, whole.size());
      EXPECT_EQ(store_->Entries(), all);
    }
  }
}

TEST_F(StoreTest, SavesReplaceTheFileAndAFailedWriteIsLogged) {
  ASSERT_TRUE(Add("Beta", kNow + 60, 60s).ok());
  struct stat before {};
  ASSERT_EQ(::stat(data_.Sub("scheduled_programs.json").c_str(), &before), 0);
  ASSERT_TRUE(Add("Beta", kNow + 120, 60s).ok());
  struct stat after {};
  ASSERT_EQ(::stat(data_.Sub("scheduled_programs.json").c_str(), &after), 0);
  // A new file renamed over the old one, not the old one rewritten.
  EXPECT_NE(before.st_ino, after.st_ino);

  // A data directory that cannot hold the file.
  ASSERT_TRUE(WriteFileReplacing(data_.Sub("file"), "x", 0644).ok());
  StoreOptions o;
  // "file" is a regular file, so no path below it can be created, whatever rights the test runs
  // with.
  o.data_dir = data_.Sub("file/below");
  o.wall = &wall_;
  ScheduleStore broken(std::move(o));
  LogLines logs;
  // Succeeds although the save fails: the entry is accepted into the list and the failure shows
  // only in the log.
  ASSERT_TRUE(broken.scheduleRecording(kURL, "Beta", kNow + 60, 60s, "", "").ok());
  EXPECT_NE(logs.All().find("save scheduled: "), std::string::npos);
  EXPECT_EQ(broken.Count(), 1u);  // the list in memory stays
}

TEST_F(StoreTest, ADueEntryIsTakenWithEveryEntryOfItsKey) {
  ASSERT_TRUE(Add("A", kNow - 10, 60s).ok());
  ASSERT_TRUE(Add("A", kNow - 10, 60s, Meta("", "other")).ok());
  ASSERT_TRUE(Add("B", kNow + 30, 60s).ok());
  // Ended at kNow - 40. Adding does not filter by time, so it is stored all the same.
  ASSERT_TRUE(Add("Old", kNow - 100, 60s).ok());
  // One second before A starts. Old has already ended by then, so it is dropped and not reported.
  EXPECT_FALSE(store_->FindDue(kNow - 11));
  // A runs from kNow - 10 to kNow + 50 and is due; B starts only at kNow + 30.
  std::optional<DueEntry> due = store_->FindDue(kNow);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->name, "A");
  EXPECT_EQ(due->url, kURL);
  EXPECT_EQ(due->duration_seconds, 60);
  EXPECT_EQ(library::decodeRecordingMetadata(due->metadata)->ChannelTitle, "A");
  EXPECT_EQ(store_->Count(), 3u);  // "Old" ended: pruned in memory
  // Both A entries go at once, which leaves B alone and makes the second call fail.
  EXPECT_TRUE(store_->TakeDue(*due));
  EXPECT_FALSE(store_->TakeDue(*due));
  EXPECT_EQ(store_->Count(), 1u);
  // The save in TakeDue also writes out the pruning that FindDue did in memory, so Old is gone
  // from the file.
  EXPECT_EQ(File(), "[\"" + store_->Entries()[0] + "\"]");
}

// --- Sidecars and listings ------------------------------------------------

TEST_F(StoreTest, ListingsCacheTheLogoAndNameItByTheRecordingsURL) {
  LoopbackHttpServer logos([](int fd, const auto& request) {
    if (request.target() == "/logo.svg") {
      LoopbackHttpServer::Respond(fd, "200 OK", "<svg/>");
    } else {
      LoopbackHttpServer::Respond(fd, "404 Not Found", "");
    }
  });
  // The start lies long before the clock's time. The entry stays listed because nothing here calls
  // FindDue, which would prune it.
  ASSERT_TRUE(Add("Name", 1700000000, 600s, Meta(logos.url("/logo.svg"))).ok());
  EXPECT_EQ(Slurp(recs_.Sub("Name_1700000000_logo.svg")), "<svg/>");
  EXPECT_EQ(logos.request_count(), 1u);
  const std::vector<std::string> entries = store_->Entries();
  EXPECT_EQ(sidecars_.ListForAPI(entries, {}, "10.0.0.2:9090"),
            "[{\"url\":\"http://127.0.0.1:9/live.m3u8\",\"name\":\"Name\",\"start\":1700000000,"
            "\"duration\":600,\"channelTitle\":\"Name\","
            "\"logo\":\"http://10.0.0.2:9090/recordings/Name_1700000000_logo.svg\"}]");
  library::recordingMetadata listed;
  listed.Logo = "http://nas/recordings/Name_1700000000_logo.svg";
  listed.ChannelTitle = "Name";
  EXPECT_EQ(sidecars_.ListForTCP(entries, {}),
            std::string(kURL) + "|Name|1700000000|600|" + Meta(listed) + "\n");
  EXPECT_EQ(logos.request_count(), 1u);  // cached: no further download

  // A logo that answers 404 stays remote, and each listing asks twice.
  const std::string missing = logos.url("/none.png");
  // Passed straight to the listings and not added to the store, so an addition causes no requests
  // of its own. The counts below are taken relative to this point.
  const std::string entry = std::string(kURL) + "|Other|1700000000|600|" +
                            Meta(missing, "", "Other");
  const size_t before = logos.request_count();
  EXPECT_NE(sidecars_.ListForAPI({entry}, {}, "").find("\"logo\":\"" + missing + "\""),
            std::string::npos);
  EXPECT_EQ(logos.request_count(), before + 2);
  EXPECT_EQ(sidecars_.ListForTCP({entry}, {}), entry + "\n");
  EXPECT_EQ(logos.request_count(), before + 4);

  // Deleting removes the sidecar and the cached logo.
  EXPECT_TRUE(store_->removeScheduledProgram(entries[0]));
  EXPECT_FALSE(fs::exists(recs_.Sub("Name_1700000000_logo.svg")));
  EXPECT_FALSE(fs::exists(recs_.Sub("Name_1700000000.meta.json")));
}

TEST_F(StoreTest, EmptyListings) {
  EXPECT_EQ(sidecars_.ListForAPI({}, {}, ""), "[]");
  EXPECT_EQ(sidecars_.ListForTCP({}, {}), "\n");
  // An entry without metadata: titles from the name, and its sidecar.
  EXPECT_EQ(sidecars_.ListForAPI({"u|Film|1700000000|600"}, {}, ""),
            "[{\"url\":\"u\",\"name\":\"Film\",\"start\":1700000000,\"duration\":600,"
            "\"channelTitle\":\"Film\"}]");
  EXPECT_EQ(Slurp(recs_.Sub("Film_1700000000.meta.json")), "{\"channelTitle\":\"Film\"}");
}

TEST_F(StoreTest, DeletingAnEntryRemovesOnlyItsOwnLocalLogo) {
  const TempDir outside("lumra-sched-outside-");
  ASSERT_TRUE(WriteFileReplacing(outside.Sub("x.png"), "x", 0644).ok());
  ASSERT_TRUE(MakeDirs(recs_.Sub("sub")).ok());
  fs::create_symlink(outside.path(), recs_.Sub("linked"));
  // Files that belong to something other than a scheduled logo. Each is named as a logo below and
  // must survive the removal of that entry.
  const std::vector<std::string> kept = {
      "News_20240101_200000.ts", "News_20240101_200000.meta.json", ".lumra-server.lock",
      "sub/clip.mkv"};
  for (const std::string& f : kept) ASSERT_TRUE(WriteFileReplacing(recs_.Sub(f), "keep", 0644).ok());
  ASSERT_TRUE(WriteFileReplacing(recs_.Sub("own.png"), "logo", 0644).ok());
  ASSERT_TRUE(WriteFileReplacing(recs_.Sub("sub/own2.png"), "logo", 0644).ok());
  fs::create_symlink(outside.Sub("x.png"), recs_.Sub("link.png"));

  // Besides the kept files, the logos lead out of the recordings directory by "..", by an absolute
  // path and through symbolic links, or name the directory itself. Only the last two, one relative
  // and one absolute, are logos that deletion may remove.
  const std::string logos[] = {
      "News_20240101_200000.ts", "News_20240101_200000.meta.json", ".lumra-server.lock",
      "sub/clip.mkv", "../" + std::string(LastElement(outside.path())) + "/x.png",
      outside.Sub("x.png"), "linked/x.png", "link.png", "/etc/hostname", recs_.path(), ".",
      "own.png", recs_.Sub("sub/own2.png")};
  int64_t start = kNow + 100;
  for (const std::string& logo : logos) {
    SCOPED_TRACE(logo);
    // A new start each round gives every entry its own key and sidecar name, so a removal acts on
    // this round's logo alone.
    ASSERT_TRUE(Add("Chan", ++start, 60s, Meta(logo)).ok());
    ASSERT_TRUE(store_->removeScheduledProgram(std::string(kURL) + "|Chan|" +
                                               std::to_string(start) + "|60"));
  }
  for (const std::string& f : kept) EXPECT_EQ(Slurp(recs_.Sub(f)), "keep") << f;
  EXPECT_EQ(Slurp(outside.Sub("x.png")), "x");
  // The link itself must remain, not just the file it points to.
  EXPECT_TRUE(fs::is_symlink(recs_.Sub("link.png")));
  // The counterpart to the checks above: deletion does remove a logo directly in the directory and
  // one in a subdirectory.
  EXPECT_FALSE(fs::exists(recs_.Sub("own.png")));
  EXPECT_FALSE(fs::exists(recs_.Sub("sub/own2.png")));
}

}  // namespace
}  // namespace lumra::schedule
