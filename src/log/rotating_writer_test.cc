/*
 * The tests run the writer and the logger on real files in a temporary directory and check what
 * ends up on disk. WriteBytes prepares the starting state: a file of a chosen size, or a plain
 * file that blocks the logs directory. The writer is driven directly, the logger through
 * InitLogging and its logging calls.
 */
#include "log/rotating_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "log/log.h"
#include "testing/temp_dir.h"

namespace lumra {
namespace {

namespace fs = std::filesystem;

using ::lumra::testing::TempDir;

void WriteBytes(const std::string& path, size_t n, char c) {
  std::ofstream(path, std::ios::binary) << std::string(n, c);
}

TEST(RotatingLogWriter, RotatesOnTheWriteThatWouldReachTheCap) {
  TempDir dir;
  const std::string file = dir.path() + "/logs/lumra-server.log";
  fs::create_directories(dir.path() + "/logs");
  // This leaves 80 bytes to the cap, so 79 more still fit and the next byte rotates.
  WriteBytes(file, 5'242'800, 'a');
  WriteBytes(file + ".1", 10, 'o');  // an older rotation is replaced
  RotatingLogWriter w(file, kLogMaxBytes);
  w.Write(std::string(79, 'b'));  // 5,242,879: stays
  EXPECT_EQ(fs::file_size(file), 5'242'879u);
  w.Write("c");  // would reach 5,242,880: rotates first
  EXPECT_EQ(fs::file_size(file + ".1"), 5'242'879u);
  EXPECT_EQ(*ReadFile(file), "c");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // open applies the umask to 0644, so this holds under 022 but not under 077.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(RotatingLogWriter, RemovedDirectoryIsMadeAgain) {
  TempDir dir;
  const std::string file = dir.path() + "/logs/lumra-server.log";
  RotatingLogWriter w(file, kLogMaxBytes);
  w.Write("one\n");
  // The writer keeps no descriptor between calls, so the second write starts a new file without
  // "one".
  fs::remove_all(dir.path() + "/logs");
  w.Write("two\n");
  EXPECT_EQ(*ReadFile(file), "two\n");
}

TEST(RotatingLogWriter, UnwritablePlaceLosesTheLineQuietly) {
  TempDir dir;
  WriteBytes(dir.path() + "/logs", 1, 'x');  // a file where the directory should be
  RotatingLogWriter w(dir.path() + "/logs/lumra-server.log", kLogMaxBytes);
  w.Write("lost\n");  // must neither crash nor throw
  // The blocking file keeps its single byte, so the line did not land there either.
  EXPECT_EQ(fs::file_size(dir.path() + "/logs"), 1u);
}

TEST(Logger, LineFormAndFile) {
  TempDir dir;
  Result<std::string> path = InitLogging(dir.path());
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, dir.path() + "/logs/lumra-server.log");
  Log("hello {} {}", "world", true);
  LogLine("already ends\n");
  ResetLoggingForTest();
  std::string text = *ReadFile(*path);
  // "YYYY/MM/DD HH:MM:SS.uuuuuu message\n", twice.
  ASSERT_EQ(text.size(), 27 + std::string("hello world true\n").size() + 27 +
                             std::string("already ends\n").size());
  EXPECT_EQ(text[4], '/');
  EXPECT_EQ(text[7], '/');
  EXPECT_EQ(text[10], ' ');
  EXPECT_EQ(text[19], '.');
  // The stamp fills indexes 0 to 25, which puts the separating space at 26; with the 16 characters
  // of the message that makes 17.
  EXPECT_EQ(text.substr(26, 17), " hello world true");
  // This line brought its own newline, and the total size above leaves no room for a second.
  EXPECT_EQ(text.substr(text.size() - 14), " already ends\n");
}

TEST(Logger, InitFailsWhenTheLogsDirectoryCannotBeMade) {
  TempDir dir;
  WriteBytes(dir.path() + "/logs", 1, 'x');
  Result<std::string> path = InitLogging(dir.path());
  ASSERT_FALSE(path.has_value());
  EXPECT_TRUE(path.error().message().starts_with("create logs dir: ")) << path.error().message();
}

}  // namespace
}  // namespace lumra
