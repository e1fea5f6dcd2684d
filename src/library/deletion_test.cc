// Deletion against real files in temporary directories.
#include "library/deletion.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "library/testing.h"
#include "testing/log_lines.h"

namespace lumra::library {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Resolution works on the text alone, so "/rec" need not exist. The cases follow the steps in
// order: URL to last element, trimming, then either the lexical test for absolute paths or the
// reduction to a last element.
TEST(ResolveRecordingPath, References) {
  struct Case {
    // A std::string rather than a C string, so that the cases with an embedded NUL keep the bytes
    // after it.
    std::string ref;
    std::optional<std::string> want;
  } cases[] = {
      {"A_20240101_200000.ts", "/rec/A_20240101_200000.ts"},
      {"  A.ts\t", "/rec/A.ts"},
      {"/rec/A_20240101_200000.ts", "/rec/A_20240101_200000.ts"},
      {"http://192.168.1.5:9090/recordings/A_20240101_200000.ts", "/rec/A_20240101_200000.ts"},
      {"http://192.168.1.5:9090/recordings/A_20240101_200000.ts?token=t+ok%2F",
       "/rec/A_20240101_200000.ts"},
      {"https://nas.example.org/recordings/A.ts#frag", "/rec/A.ts"},
      {"http://h/recordings/Film%20&%20Talk%20%C3%A4.ts?token=x#y", "/rec/Film & Talk ä.ts"},
      {"http://h/recordings/a+b.ts", "/rec/a+b.ts"},
      {"http://h/recordings/a%2Fb.ts", "/rec/b.ts"},
      // Not a URL of this form: used as text.
      {"HTTP://h/recordings/A.ts", "/rec/A.ts"},
      {"HTTP://h/recordings/A.ts?token=x", "/rec/A.ts?token=x"},
      {"http://h/recordings/%zz.ts", "/rec/%zz.ts"},
      {"sub/A.ts", "/rec/A.ts"},
      {"a/../A.ts", "/rec/A.ts"},
      {"A.ts/", "/rec/A.ts"},
      {"/rec/sub/A.ts", "/rec/sub/A.ts"},
      {"/rec//sub/./x/../A.ts", "/rec/sub/A.ts"},
      {"/rec/a/../A.ts", "/rec/A.ts"},
      // Invalid.
      {"/rec", std::nullopt},
      {"/rec/", std::nullopt},
      {"/rec/.", std::nullopt},
      {"/rec/x/..", std::nullopt},
      {"/recordings2/A.ts", std::nullopt},
      {"/rec/../etc/x", std::nullopt},
      {"/rec/a/../../etc/x", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"x/..", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"///", std::nullopt},
      {"http://h/recordings/", std::nullopt},
      {"http://h/recordings/..", std::nullopt},
      {"http://h/recordings/A%00.ts", std::nullopt},
      {std::string("A\0.ts", 5), std::nullopt},
      {std::string("/rec/A.ts\0/x", 12), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(resolveRecordingPath(c.ref, "/rec"), c.want);
    // The directory is cleaned before it serves as prefix or is joined, so trailing slashes must
    // not change a result.
    EXPECT_EQ(resolveRecordingPath(c.ref, "/rec//"), c.want);
  }
  // For the root directory the prefix stays "/" instead of becoming "//". "/A.ts" is longer than
  // that prefix and passes; "/" is just as long as it, so it counts as the directory itself and is
  // refused.
  EXPECT_EQ(resolveRecordingPath("/A.ts", "/"), "/A.ts");
  EXPECT_EQ(resolveRecordingPath("/", "/"), std::nullopt);
}

TEST(RecordingArtifacts, Names) {
  // Names match after trimming and lowering. "x_LOGO.dat" and "_logo" are accepted through the
  // infix, which is tested before the extension, so neither a foreign extension nor a missing dot
  // matters.
  for (const char* yes : {"Cover.GIF", "x_LOGO.dat", "y.META.JSON", "a.jpg", "a.jpeg", "a.png",
                          "a.webp", " a.png ", "_logo", "Sched_1700000000.meta.json"}) {
    EXPECT_TRUE(isRecordingArtifactName(yes)) << yes;
  }
  // Only the last extension counts, which rules out "a.jpg.txt", and "logo.txt" lacks the
  // underscore. "a.ts" is a recording, not an artifact; deleteAllRecordings tests for video files
  // first.
  for (const char* no : {"z.txt", "", "  ", "a.ts", "logo.txt", "a.jpg.txt", "meta.json.bak"}) {
    EXPECT_FALSE(isRecordingArtifactName(no)) << no;
  }
}

// Immutable marks a file so that not even root can remove it; unmarked
// again when it goes away. ok() is false where the file system or the
// process's capabilities do not allow it.
class Immutable {
 public:
  // The file must exist already, since Set opens it. A failure is not reported here; the test has
  // to ask ok().
  explicit Immutable(std::string path) : path_(std::move(path)) { ok_ = Set(true); }
  // Clears the flag only if this object set it. A local in a test body is destroyed before the
  // fixture's dir_, so the file can be removed again by the time the fixture is torn down.
  ~Immutable() {
    if (ok_) Set(false);
  }
  bool ok() const { return ok_; }

 private:
  // Switches the flag by reading the inode flags, changing one bit and writing them back. False
  // when the open or either ioctl fails.
  bool Set(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // An int, because that is what the kernel transfers for these two requests, although their
    // macros are declared with long.
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      // The other flags are kept: the write replaces the whole set, so a bare FS_IMMUTABLE_FL
      // would drop whatever the file system had put there.
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  // Kept for the destructor, which opens the file anew to clear the flag.
  std::string path_;
  bool ok_ = false;
};

// googletest builds a new fixture for each test, so every test starts with a dir_ of its own and
// no leftovers from another.
class DeletionTest : public ::testing::Test {
 protected:
  // Creates missing parents too, so "A.ts_parts/deeper" makes both levels.
  void Dir(const std::string& rel) { fs::create_directories(dir_.Sub(rel)); }
  std::string Root() const { return dir_.path(); }

  TempDir dir_;
};

TEST_F(DeletionTest, DeletesTheRecordingWithEverythingThatBelongsToIt) {
  for (const char* f : {"A.ts", "A.mp4", "A.meta.json", "A.jpg", "A.jpeg", "A.png", "A.webp",
                        "A_logo.png", "A_logo", "A_logo.x.jpeg", "A_logo2.png", "AB.ts", "A.mkv",
                        "A.ts.meta.json", "B.meta.json"}) {
    dir_.Put(f, "x");
  }
  Dir("A_parts");
  dir_.Put("A_parts/part_00001.ts", "x");
  // A nested directory makes RemoveTreeAt recurse: it has to empty "deeper" before the outer
  // directory can be removed.
  Dir("A.ts_parts/deeper");
  dir_.Put("A.ts_parts/part_00001.ts", "x");
  dir_.Put("A.ts_parts/deeper/f", "x");

  EXPECT_TRUE(deleteRecording("A.ts", Root()).ok());
  // The expected lists are in byte order ('.' before capitals before '_' before small letters).
  // With the single stem "A", "A_logo2.png" stays because it neither equals "A_logo" nor begins
  // with "A_logo.", and "A.ts.meta.json" because "A.ts" is no stem here.
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"A.mkv", "A.ts.meta.json", "AB.ts",
                                                    "A_logo2.png", "B.meta.json"}));
}

TEST_F(DeletionTest, StemsWithoutTheInnerExtensionAndLiteralNames) {
  for (const char* f :
       {"x.ts.mp4", "x.ts.meta.json", "x.meta.json", "x.jpg", "x_logo.png", "x.ts", "xy.jpg",
        "A[1].ts", "A[1].jpg", "A1.jpg", "A*.ts", "AB.jpg", "A?.ts", "Ab.png"}) {
    dir_.Put(f, "x");
  }
  Dir("x.ts.mp4_parts");
  // Without ".mp4" the base is "x.ts", which gives the stems "x.ts" and "x". Hence both
  // "x.ts.meta.json" and "x.meta.json" go, along with "x.jpg" and "x_logo.png".
  EXPECT_TRUE(deleteRecording("x.ts.mp4", Root()).ok());
  // The alternatives of x.ts.mp4 are x.ts.ts and x.ts.mp4, so x.ts stays.
  EXPECT_TRUE(deleteRecording("A[1].ts", Root()).ok());
  // Read as a pattern, "A*" would also take "AB.jpg" and "Ab.png", and "A[1]" above would take
  // "A1.jpg"; all three must survive.
  EXPECT_TRUE(deleteRecording("A*.ts", Root()).ok());
  EXPECT_TRUE(deleteRecording("A?.ts", Root()).ok());
  EXPECT_EQ(dir_.Names(),
            (std::vector<std::string>{"A1.jpg", "AB.jpg", "Ab.png", "x.ts", "xy.jpg"}));
}

TEST_F(DeletionTest, AMissingRecordingCountsAsDeletedAndLosesItsLeftovers) {
  dir_.Put("Gone.meta.json", "{}");
  dir_.Put("Gone.jpg", "x");
  Dir("Gone.ts_parts");
  // The missing file is no reason to stop: ENOENT from the stat lets the call go on to the
  // sidecars. The URL's query is dropped before the name is used.
  EXPECT_TRUE(deleteRecording("http://h/recordings/Gone.ts?token=x", Root()).ok());
  EXPECT_TRUE(dir_.Names().empty());
  EXPECT_TRUE(deleteRecordingFile(dir_.Sub("Gone.ts"), Root()).ok());
  // Here the directory itself cannot be opened; deleteRecordingFile turns that NotFound into
  // success.
  EXPECT_TRUE(deleteRecordingFile(dir_.Sub("nodir/Gone.ts"), Root()).ok());
}

TEST_F(DeletionTest, RefusesWhatIsNotARecordingFile) {
  // Each refused entry fails a different way: "D.ts" has a video extension but is a directory,
  // "notes.txt" is a regular file with the wrong extension, and "L.ts" is examined as a link, not
  // as the video it points to.
  Dir("D.ts");
  dir_.Put("D.ts/inner", "x");
  dir_.Put("notes.txt", "x");
  dir_.Put("notes.meta.json", "x");
  TempDir outside;
  outside.Put("victim.ts", "keep");
  fs::create_symlink(outside.Sub("victim.ts"), dir_.Sub("L.ts"));
  // The type is checked before the first removal, so this sidecar and "notes.meta.json" must
  // outlive the refusal.
  dir_.Put("L.meta.json", "x");

  for (const char* ref : {"D.ts", "notes.txt", "L.ts"}) {
    Status st = deleteRecording(ref, Root());
    EXPECT_FALSE(st.ok()) << ref;
    EXPECT_EQ(st.message(), "not a recording file") << ref;
  }
  // These two fail while the reference is resolved, before a directory is opened.
  EXPECT_EQ(deleteRecording("..", Root()).message(), "invalid path");
  EXPECT_EQ(deleteRecording("/etc/passwd", Root()).message(), "invalid path");
  EXPECT_EQ(deleteRecordingFile("", Root()).message(), "empty path");
  // Nothing was removed, the link's target least of all.
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"D.ts", "L.meta.json", "L.ts",
                                                    "notes.meta.json", "notes.txt"}));
  EXPECT_TRUE(dir_.Exists("D.ts/inner"));
  EXPECT_EQ(outside.Get("victim.ts"), "keep");
}

TEST_F(DeletionTest, SymbolicLinksAreRemovedNeverFollowed) {
  TempDir outside;
  fs::create_directories(outside.Sub("keep"));
  outside.Put("keep/part_00001.ts", "data");
  outside.Put("file.jpg", "data");
  dir_.Put("A.ts", "x");
  // Both segments names of A are links to a directory. RemoveTreeAt tries a plain unlink first,
  // which takes away the link itself, so the directory behind it is not opened.
  fs::create_directory_symlink(outside.Sub("keep"), dir_.Sub("A.ts_parts"));
  fs::create_directory_symlink(outside.Sub("keep"), dir_.Sub("A_parts"));
  fs::create_symlink(outside.Sub("file.jpg"), dir_.Sub("A.jpg"));
  // A real segments directory holding links to the outside.
  Dir("B.ts_parts");
  dir_.Put("B.ts", "x");
  // The same holds one level down: emptying "B.ts_parts" unlinks "sub" instead of descending into
  // it.
  fs::create_directory_symlink(outside.Sub("keep"), dir_.Sub("B.ts_parts/sub"));
  fs::create_symlink(outside.Sub("file.jpg"), dir_.Sub("B.ts_parts/part_00001.ts"));

  EXPECT_TRUE(deleteRecording("A.ts", Root()).ok());
  EXPECT_TRUE(deleteRecording("B.ts", Root()).ok());
  EXPECT_TRUE(dir_.Names().empty());
  EXPECT_EQ(outside.Get("keep/part_00001.ts"), "data");
  EXPECT_EQ(outside.Get("file.jpg"), "data");
}

// A path through a link to a directory elsewhere names a file outside the
// recordings directory: nothing there is touched, whatever the link's
// target holds.
TEST_F(DeletionTest, APathThroughALinkToADirectoryElsewhereIsRefused) {
  TempDir outside;
  // The names are those that deleting "holiday.mp4" would sweep up, so a missing check would show
  // as lost files.
  for (const char* f : {"holiday.mp4", "holiday.ts", "holiday.meta.json", "holiday.jpg"}) {
    outside.Put(f, "keep");
  }
  fs::create_directories(outside.Sub("holiday_parts"));
  outside.Put("holiday_parts/part_00001.ts", "keep");
  fs::create_directory_symlink(outside.path(), dir_.Sub("link"));
  // A link inside that leads back into the recordings directory is fine.
  Dir("sub");
  dir_.Put("sub/inner.ts", "x");
  dir_.Put("sub/inner.meta.json", "{}");
  fs::create_directory_symlink(dir_.Sub("sub"), dir_.Sub("back"));

  ::lumra::testing::LogLines logs;
  // All four pass the lexical test, as their cleaned text lies below the root. Only the real path
  // of the opened directory shows that they lead elsewhere.
  for (const std::string& ref :
       {dir_.Sub("link/holiday.mp4"), dir_.Sub("link/holiday.ts"), dir_.Sub("link//./holiday.ts"),
        dir_.Sub("sub/../link/holiday.mp4")}) {
    SCOPED_TRACE(ref);
    Status st = deleteRecording(ref, Root());
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.message(), "invalid path");
    // Called directly as well, since the check belongs to deleteRecordingFile and must not depend
    // on the reference having been resolved first.
    EXPECT_EQ(deleteRecordingFile(ref, Root()).message(), "invalid path");
  }
  EXPECT_EQ(outside.Names(), (std::vector<std::string>{"holiday.jpg", "holiday.meta.json",
                                                       "holiday.mp4", "holiday.ts",
                                                       "holiday_parts"}));
  EXPECT_EQ(outside.Get("holiday_parts/part_00001.ts"), "keep");
  EXPECT_EQ(logs.All().find("deleted recording"), std::string::npos) << logs.All();
  // ASSERT rather than EXPECT: front() on an empty list would be undefined.
  ASSERT_FALSE(logs.lines().empty());
  EXPECT_EQ(logs.lines().front(),
            "deleting recording " + dir_.Sub("link/holiday.mp4") + " failed: invalid path");

  // The real path of "back" is "sub", which lies below the root, so the deletion goes through and
  // shows in "sub".
  EXPECT_TRUE(deleteRecording(dir_.Sub("back/inner.ts"), Root()).ok());
  EXPECT_FALSE(dir_.Exists("sub/inner.ts"));
  EXPECT_FALSE(dir_.Exists("sub/inner.meta.json"));
  // A missing directory below the recordings directory: nothing to delete.
  EXPECT_TRUE(deleteRecording(dir_.Sub("nodir/x.ts"), Root()).ok());
}

TEST_F(DeletionTest, EachDeletionIsLogged) {
  for (const char* f : {"A.ts", "A.mp4", "A.meta.json", "B.mkv", "C.ts", "notes.txt"}) {
    dir_.Put(f, "x");
  }
  ::lumra::testing::LogLines logs;
  EXPECT_TRUE(deleteRecording("A.ts", Root()).ok());
  EXPECT_TRUE(deleteRecording("Gone.ts", Root()).ok());  // nothing removed, nothing logged
  // One line for the recording file only; its alternative "A.mp4" and the metadata go unlogged.
  EXPECT_EQ(logs.All(), "deleted recording: " + dir_.Sub("A.ts") + "\n");

  ::lumra::testing::LogLines all;
  EXPECT_TRUE(deleteAllRecordings(Root()));
  // Entries are handled in sorted order, which fixes B before C. "notes.txt" is left alone and not
  // counted.
  EXPECT_EQ(all.All(), "deleted recording: " + dir_.Sub("B.mkv") + "\n" +
                           "deleted recording: " + dir_.Sub("C.ts") + "\n" +
                           "deleted all recordings: 2 removed from " + Root() + "\n");
  ::lumra::testing::LogLines none;
  // The summary is logged even when nothing was removed.
  EXPECT_TRUE(deleteAllRecordings(Root()));
  EXPECT_EQ(none.All(), "deleted all recordings: 0 removed from " + Root() + "\n");
}

TEST_F(DeletionTest, TheActiveRecordingsSegmentsAreSpared) {
  dir_.Put("Live.meta.json", "{}");
  Dir("Live.ts_parts");
  dir_.Put("Live.ts_parts/part_00001.ts", "x");
  const std::string active = dir_.Sub("Live.ts");
  // "Live.ts" itself does not exist yet, which counts as deleted. Its metadata goes, but
  // "Live.ts_parts" equals the active output plus "_parts" and is skipped.
  EXPECT_TRUE(deleteRecording("Live.ts", Root(), active).ok());
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"Live.ts_parts"});
  EXPECT_TRUE(dir_.Exists("Live.ts_parts/part_00001.ts"));

  dir_.Put("Old.ts", "x");
  Dir("Old.ts_parts");
  // No recording goes with this directory; deleteAllRecordings takes it for its suffix alone.
  Dir("Stale_parts");
  EXPECT_TRUE(deleteAllRecordings(Root(), active));
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"Live.ts_parts"});
  EXPECT_TRUE(dir_.Exists("Live.ts_parts/part_00001.ts"));
}

TEST_F(DeletionTest, AFailedRemovalKeepsTheSidecars) {
  dir_.Put("A.ts", "x");
  dir_.Put("A.mp4", "x");
  dir_.Put("A.meta.json", "{}");
  dir_.Put("A.jpg", "x");
  Dir("A.ts_parts");
  dir_.Put("A.ts_parts/part_00001.ts", "x");
  // Marked last, once everything is in place. The failing unlink of "A.ts" returns before the
  // alternatives and sidecars are reached, so even "A.mp4" must remain.
  Immutable pin(dir_.Sub("A.ts"));
  if (!pin.ok()) GTEST_SKIP() << "cannot mark a file immutable here";

  Status st = deleteRecording("A.ts", Root());
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(dir_.Names(),
            (std::vector<std::string>{"A.jpg", "A.meta.json", "A.mp4", "A.ts", "A.ts_parts"}));
  EXPECT_TRUE(dir_.Exists("A.ts_parts/part_00001.ts"));
}

TEST_F(DeletionTest, DeleteAllLeavesOtherFilesAndHiddenOnes) {
  for (const char* f : {"A.ts", "A.meta.json", "A_logo.png", "notes.txt", "Cover.GIF",
                        "Sched_1700000000.meta.json", "x_LOGO.dat", "B.mp4", "B.jpg", "C.mkv"}) {
    dir_.Put(f, "x");
  }
  Dir("other");
  // The name contains "_logo", but directories are judged by the "_parts" suffix alone, so it
  // stays.
  Dir("other_logo");
  Dir("B_parts");
  dir_.Put("B_parts/part_00001.ts", "x");
  Dir("A.ts_parts");
  dir_.Put("A.ts_parts/part_00001.ts", "x");
  // A merge being written, a snapshot being taken, a Mac's metadata.
  for (const char* f : {".D.merging.ts", ".snapshot-1-2-00ff.jpg", "._B.mp4"}) dir_.Put(f, "x");

  // True although some listed entries, such as "A_logo.png", vanish with their recording before
  // the walk reaches them: ENOENT is not a failure.
  EXPECT_TRUE(deleteAllRecordings(Root()));
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{".D.merging.ts", "._B.mp4",
                                                    ".snapshot-1-2-00ff.jpg", "notes.txt",
                                                    "other", "other_logo"}));

  // Unlike deleteRecordingFile, a directory that cannot be opened is a failure here.
  EXPECT_FALSE(deleteAllRecordings(dir_.Sub("missing")));
}

TEST_F(DeletionTest, DeleteAllGoesOnPastAFailure) {
  TempDir outside;
  outside.Put("v.ts", "keep");
  // "0.ts" comes first and cannot be deleted (a link); so does the pinned
  // "1.ts" where the file system allows it.
  fs::create_symlink(outside.Sub("v.ts"), dir_.Sub("0.ts"));
  dir_.Put("1.ts", "x");
  Immutable pin(dir_.Sub("1.ts"));
  for (const char* f : {"2.ts", "2.meta.json", "3.jpg", "z.mp4"}) dir_.Put(f, "x");
  Dir("9_parts");

  EXPECT_FALSE(deleteAllRecordings(Root()));
  std::vector<std::string> want = {"0.ts"};
  // No skip is needed without the flag: the link alone makes the call return false, and "1.ts" is
  // then simply deleted.
  if (pin.ok()) want.push_back("1.ts");
  EXPECT_EQ(dir_.Names(), want);
  EXPECT_EQ(outside.Get("v.ts"), "keep");
}

TEST_F(DeletionTest, SidecarsAloneForFinalization) {
  dir_.Put("R.ts", "x");
  dir_.Put("R.meta.json", "{}");
  dir_.Put("R_logo.png", "x");
  Dir("R.ts_parts");
  // Only the sidecars go; the recording file "R.ts" must still be there afterwards.
  deleteRecordingSidecars(dir_.Sub("R.ts"));
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"R.ts"});
  deleteRecordingSidecars("");  // nothing happens
}

}  // namespace
}  // namespace lumra::library
