/*
 * Checks the path lookup against real files, which the first three tests create in a ScriptDir of
 * their own. The last test relies on the machine's PATH instead. One test moves the whole process
 * to another working directory and back.
 */
#include "process/look_path.h"

#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "process/testing.h"

namespace lumra::process {
namespace {

using ::lumra::process::testing::ScriptDir;

TEST(LookPathTest, FirstExecutableRegularFileWins) {
  ScriptDir t;
  t.WriteFile("noexec/tool", "x", 0644);
  // A directory usually carries execute bits too, so this entry is turned down for not being a
  // regular file.
  std::filesystem::create_directories(t.Sub("isdir/tool"));
  t.WriteFile("exec1/tool", "x", 0700);
  t.WriteFile("exec2/tool", "x", 0755);
  t.WriteFile("grouponly/tool", "x", 0610);
  t.WriteFile("target/real", "x", 0755);
  std::filesystem::create_directories(t.Sub("link"));
  ASSERT_EQ(::symlink(t.Sub("target/real").c_str(), t.Sub("link/tool").c_str()), 0);

  struct Case {
    std::string search;
    std::string want;  // empty: not found
  } cases[] = {
      {t.Sub("noexec") + ":" + t.Sub("isdir") + ":" + t.Sub("exec1") + ":" + t.Sub("exec2"),
       t.Sub("exec1/tool")},
      {t.Sub("exec2") + ":" + t.Sub("exec1"), t.Sub("exec2/tool")},
      {t.Sub("grouponly"), t.Sub("grouponly/tool")},
      {t.Sub("link"), t.Sub("link/tool")},  // a link to an executable counts, unresolved
      {t.Sub("noexec") + ":" + t.Sub("isdir") + ":" + t.Sub("missing"), ""},
      {"::" + t.Sub("exec2") + "/", t.Sub("exec2/tool")},  // empty entries skipped
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    // c.search arrives as a set optional even when it is "", so that case cannot fall back to
    // PATH.
    Result<std::string> got = LookPath("tool", c.search);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "exec: \"tool\": executable file not found in $PATH");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(LookPathTest, RelativeSearchDirectoriesAreNotUsed) {
  ScriptDir t;
  t.WriteFile("rel/tool", "x", 0755);
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof(old)), nullptr);
  ASSERT_EQ(::chdir(t.path().c_str()), 0);
  // rel/tool is executable and reachable from here, so a lookup that honoured relative entries
  // would find it. The result is judged only after the old directory is back.
  Result<std::string> got = LookPath("tool", std::string("rel:.:"));
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_FALSE(got.has_value());
}

TEST(LookPathTest, NamesWithSlashAndEmptyName) {
  ScriptDir t;
  std::string exec = t.WriteFile("bin/tool", "x", 0755);
  std::string plain = t.WriteFile("bin/plain", "x", 0644);
  // The slash keeps the search path out of play, so /nowhere does not matter.
  EXPECT_EQ(LookPath(exec, std::string("/nowhere")).value(), exec);
  EXPECT_FALSE(LookPath(plain, std::nullopt).has_value());
  EXPECT_FALSE(LookPath("", std::string(t.Sub("bin"))).has_value());
}

TEST(LookPathTest, EnvironmentPathByDefault) {
  // /bin/sh exists on every system this runs on; PATH holds /bin or /usr/bin.
  Result<std::string> got = LookPath("sh");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(IsExecutableFile(*got));
  // The size check comes first because size() - 3 is unsigned and would wrap; for /bin/sh it is 7
  // - 3 = 4, where "/sh" begins.
  EXPECT_TRUE(got->size() > 3 && got->compare(got->size() - 3, 3, "/sh") == 0) << *got;
}

}  // namespace
}  // namespace lumra::process
