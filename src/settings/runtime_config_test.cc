/*
 * Checks the settings code against a real file system: path normal forms, the directory probe,
 * JSON encoding and decoding, and loading config.json over the defaults. Tests that touch the disk
 * work below a TempDir. Those that need a read-only mount or a file-size limit run the call in a
 * forked child, which passes its result back as text, so the test process keeps its own mounts and
 * limits. The loading tests share a fixture that collects log lines, because a dropped field shows
 * up only there and in the returned record.
 */
#include "settings/runtime_config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <vector>

#include "base/files.h"
#include "log/log.h"
#include "testing/temp_dir.h"

namespace lumra::settings {
namespace {

namespace fs = std::filesystem;

using ::lumra::testing::TempDir;

// The error_code overload makes a directory that cannot be opened look empty instead of throwing.
// Iteration order is unspecified, so compare the result directly only when at most one name is
// expected.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  return names;
}

void WriteText(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the text is on file before the
  // caller goes on. Existing content is truncated; a failed open goes unreported.
  std::ofstream(path, std::ios::binary) << text;
}

// RunInChild runs fn in a forked child and returns what it returned; a
// child that cannot set itself up returns a text beginning "SKIP ". The
// wait for the child is bounded.
std::string RunInChild(const std::function<std::string()>& fn) {
  // The pipe carries the child's text. Changes fn makes to mounts, limits or signal handling stay
  // in the child, and so do its changes to captured variables: only the returned string gets back.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "SKIP pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = fn();
    // One write is enough for the short messages used here. The child then leaves through _exit,
    // so destructors of objects copied by the fork, the caller's TempDir among them, do not run a
    // second time.
    ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own write end by now. If it had not, read would never see end of
  // file and each run would last until the deadline.
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop look at the deadline again. A timeout and an
    // interrupted poll both just go round once more.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(fds[0], buf, sizeof(buf));
    // Zero means the child has exited and closed its end, which is the normal way out of the loop.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // The check matters when fork failed: pid is then -1, and kill(-1, SIGKILL) would hit every
  // process the user may signal.
  if (pid > 0) {
    ::kill(pid, SIGKILL);  // no-op when it has already exited
    ::waitpid(pid, nullptr, 0);
  }
  // After a failed fork this is empty, and after a timeout it holds whatever had arrived, so the
  // callers' pattern match fails instead of hanging.
  return out;
}

// The rows cover trimming, lexical cleaning and collapsing. ".." cannot climb above the root, so
// "/a/../../b" gives "/b", while the relative "rel/../.." keeps its "..". The pattern begins with
// a slash, which is why "lumra-server/lumra-server/x" stays as it is but the same text after
// "rel/" collapses.
TEST(NormalizeLegacyRecordingsDir, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"   ", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {" /data/rec/ ", "/data/rec"},
      {"\t/x\n", "/x"},
      {"/data//rec/./x/../y", "/data/rec/y"},
      {"/a/../../b", "/b"},
      {"rel/../..", ".."},
      {"/v/lumra-server/lumra-server/rec", "/v/lumra-server/rec"},
      {"/v/lumra-server/lumra-server/lumra-server/rec", "/v/lumra-server/rec"},
      {"/v/lumra-server//lumra-server/./lumra-server/rec/", "/v/lumra-server/rec"},
      {"/lumra-server/lumra-server/x", "/lumra-server/x"},
      {"rel/lumra-server/lumra-server/x", "rel/lumra-server/x"},
      // Only a doubled element followed by a separator collapses.
      {"/v/lumra-server/lumra-server/lumra-server", "/v/lumra-server/lumra-server"},
      {"lumra-server/lumra-server/x", "lumra-server/lumra-server/x"},
      {"/a/lumra-serverx/lumra-server/b", "/a/lumra-serverx/lumra-server/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeLegacyRecordingsDir(c.in), c.want);
  }
}

// The check follows cleaning, so "./a/.." counts as empty because it reduces to ".", whereas
// "../x" stays a relative path. Both errors are returned before anything is created.
TEST(EnsureWritableDirectory, RejectsEmptyAndRelativePaths) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "empty directory"},
      {"  \t ", "empty directory"},
      {".", "empty directory"},
      {"./a/..", "empty directory"},
      {"rel/dir", "directory must be absolute"},
      {"../x", "directory must be absolute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Status st = ensureWritableDirectory(c.in);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), c.want);
  }
}

TEST(EnsureWritableDirectory, CreatesParentsAndLeavesNoProbe) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  // mkdir modes are cut by the umask, so it is fixed at 022 to make the 0755 check below
  // independent of the environment. The old mask is put back before the first assertion that could
  // leave the test.
  const mode_t old_mask = ::umask(022);
  const std::string dir = tmp.Sub("a/b/c");
  // Blanks and a trailing slash show that the path used on disk is the trimmed and cleaned one.
  Status st = ensureWritableDirectory("  " + dir + "/ ");
  ::umask(old_mask);
  ASSERT_TRUE(st.ok()) << st.message();
  // The parents are checked too, since each missing level is created with the same mode as the
  // last.
  for (const std::string& p : {tmp.Sub("a"), tmp.Sub("a/b"), dir}) {
    struct stat sb {};
    ASSERT_EQ(::stat(p.c_str(), &sb), 0) << p;
    EXPECT_TRUE(S_ISDIR(sb.st_mode)) << p;
    EXPECT_EQ(sb.st_mode & 07777, 0755u) << p;
  }
  EXPECT_TRUE(ListDir(dir).empty());

  // An existing directory with content: the content stays, no probe is added.
  WriteText(dir + "/keep.ts", "x");
  ASSERT_TRUE(ensureWritableDirectory(dir).ok());
  EXPECT_EQ(ListDir(dir), std::vector<std::string>{"keep.ts"});
}

// The directory-creation error comes through without the "cannot write to directory" prefix. It
// names the element that is in the way, "file", even when the path asked for is "file/sub".
TEST(EnsureWritableDirectory, PathBelowARegularFileGivesTheMkdirError) {
  TempDir tmp;
  WriteText(tmp.Sub("file"), "x");
  Status st = ensureWritableDirectory(tmp.Sub("file/sub"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "mkdir " + tmp.Sub("file") + ": not a directory");
  // The directory itself being a regular file.
  st = ensureWritableDirectory(tmp.Sub("file"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "mkdir " + tmp.Sub("file") + ": not a directory");
}

// A read-only mount stops root too. The child process gets its own mount
// namespace, so the mount disappears with it.
TEST(EnsureWritableDirectory, ReadOnlyMountCannotBeWritten) {
  TempDir tmp;
  const std::string dir = tmp.Sub("ro");
  // The directory has to exist as a mount point. It also leaves MakeDirs nothing to create, so the
  // failure comes from opening the probe and carries the "cannot write" prefix.
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  std::string got = RunInChild([&]() -> std::string {
    // A mount namespace alone needs privileges. The second attempt adds a user namespace, which
    // many systems grant to ordinary users.
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return "SKIP no mount namespace";
    }
    // Mounts may be shared with the parent namespace by default; without this step the tmpfs could
    // propagate back to it.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return "SKIP cannot make mounts private";
    }
    if (::mount("lumra-test", dir.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0) {
      return "SKIP cannot mount tmpfs";
    }
    Status st = ensureWritableDirectory(dir);
    return st.ok() ? "OK" : st.message();
  });
  // A host that forbids namespaces or mounts skips the test instead of failing it.
  if (got.rfind("SKIP ", 0) == 0) GTEST_SKIP() << got;
  const std::regex want("cannot write to directory " + dir + ": open " + dir +
                        "/\\.lumra-write-test-[0-9]+\\.tmp: Read-only file system");
  EXPECT_TRUE(std::regex_match(got, want)) << got;
}

// A probe that is created but cannot be filled (the file-size limit stops
// root as well) is removed again.
TEST(EnsureWritableDirectory, FailedWriteRemovesTheProbe) {
  TempDir tmp;
  std::string got = RunInChild([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    // With a limit of 0 the probe can still be created, but its first byte is refused. SIGXFSZ is
    // ignored because it would otherwise kill the child before write could return the error. The
    // limit applies to regular files, so the result still gets through the pipe.
    rlimit lim{0, 0};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return "SKIP cannot limit file size";
    Status st = ensureWritableDirectory(tmp.path());
    return st.ok() ? "OK" : st.message();
  });
  if (got.rfind("SKIP ", 0) == 0) GTEST_SKIP() << got;
  const std::regex want("cannot write to directory " + tmp.path() + ": write " + tmp.path() +
                        "/\\.lumra-write-test-[0-9]+\\.tmp: File too large");
  EXPECT_TRUE(std::regex_match(got, want)) << got;
  // The child leaves through _exit, yet the probe is gone: its destructor ran earlier, when
  // ensureWritableDirectory returned.
  EXPECT_TRUE(ListDir(tmp.path()).empty());
}

TEST(RuntimeConfigJSON, EncodesAllSixKeysInRecordOrder) {
  EXPECT_EQ(EncodeRuntimeConfig(runtimeConfig{}),
            "{\"recordingsDir\":\"\",\"useFullURL\":false,\"publicHost\":\"\",\"publicPort\":0,"
            "\"remuxToMP4\":false,\"requireLocalToken\":false}");
  runtimeConfig rc{"/rec \"x\"", true, "nas.lan", 8080, false, true};
  EXPECT_EQ(EncodeRuntimeConfig(rc),
            "{\"recordingsDir\":\"/rec \\\"x\\\"\",\"useFullURL\":true,\"publicHost\":\"nas.lan\","
            "\"publicPort\":8080,\"remuxToMP4\":false,\"requireLocalToken\":true}");
  // A directory from the environment need not be UTF-8; encoding still works.
  rc.RecordingsDir = "/r\xff";
  // The single bad byte 0xFF comes out as EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_NE(EncodeRuntimeConfig(rc).find("/r\xEF\xBF\xBD"), std::string::npos);
}

TEST(RuntimeConfigJSON, ApiConfigMapSortsKeysAndKeepsTheStoredDirectory) {
  // The directory is deliberately not in normal form, and the port is negative, to show that the
  // map neither cleans nor checks what it reports.
  runtimeConfig rc{"/r/../x/", true, "h", -3, false, true};
  EXPECT_EQ(ApiConfigMap(rc).dump(),
            "{\"publicHost\":\"h\",\"publicPort\":-3,\"recordingsDir\":\"/r/../x/\","
            "\"remuxToMP4\":false,\"requireLocalToken\":true,\"useFullURL\":true}");
}

TEST(RuntimeConfigJSON, DecodesKeysCaseInsensitivelyAndTellsAbsentFromFalse) {
  auto in = DecodeRuntimeConfigInput(
      R"({"RECORDINGSDIR":"/x","usefullurl":false,"PublicHost":"h","PUBLICPORT":0,)"
      R"("RemuxToMp4":true,"requirelocaltoken":false,"other":{"a":[1,2]}})");
  ASSERT_TRUE(in.has_value()) << in.error().message();
  EXPECT_EQ(in->RecordingsDir, "/x");
  // An explicit false or 0 must arrive as a value, not as nullopt, because the loader applies an
  // optional field only when it is present.
  EXPECT_EQ(in->UseFullURL, std::optional<bool>(false));
  EXPECT_EQ(in->PublicHost, "h");
  EXPECT_EQ(in->PublicPort, std::optional<int32_t>(0));
  EXPECT_EQ(in->RemuxToMP4, std::optional<bool>(true));
  EXPECT_EQ(in->RequireLocalToken, std::optional<bool>(false));

  // An empty object, explicit nulls and an unknown key all decode to the same record with nothing
  // given.
  for (const char* body : {"{}", R"({"useFullURL":null,"publicPort":null,"recordingsDir":null})",
                           R"({"unknown":true})"}) {
    SCOPED_TRACE(body);
    auto empty = DecodeRuntimeConfigInput(body);
    ASSERT_TRUE(empty.has_value()) << empty.error().message();
    EXPECT_EQ(empty->RecordingsDir, "");
    EXPECT_FALSE(empty->UseFullURL.has_value());
    EXPECT_EQ(empty->PublicHost, "");
    EXPECT_FALSE(empty->PublicPort.has_value());
    EXPECT_FALSE(empty->RemuxToMP4.has_value());
    EXPECT_FALSE(empty->RequireLocalToken.has_value());
  }

  auto last = DecodeRuntimeConfigInput(R"({"publicPort":1,"PUBLICPORT":2})");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->PublicPort, std::optional<int32_t>(2));
}

// The decoder limits the value to 32 bits, not to the range of ports, so 65536 and -1 are
// accepted. The rows just outside the limits, 2147483648 and -2147483649, fail.
// 18446744073709551616 is 2^64, which the parser can hold only as a double, so it is refused like
// 80.5.
TEST(RuntimeConfigJSON, PublicPortIsASigned32BitInteger) {
  const struct {
    const char* body;
    std::optional<int32_t> want;  // nullopt: decode error
  } cases[] = {
      {R"({"publicPort":65536})", 65536},
      {R"({"publicPort":-1})", -1},
      {R"({"publicPort":2147483647})", 2147483647},
      {R"({"publicPort":-2147483648})", INT32_MIN},
      {R"({"publicPort":2147483648})", std::nullopt},
      {R"({"publicPort":-2147483649})", std::nullopt},
      {R"({"publicPort":18446744073709551616})", std::nullopt},
      {R"({"publicPort":80.5})", std::nullopt},
      {R"({"publicPort":80.0})", std::nullopt},
      {R"({"publicPort":1e2})", std::nullopt},
      {R"({"publicPort":"80"})", std::nullopt},
      {R"({"publicPort":true})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto in = DecodeRuntimeConfigInput(c.body);
    // Has to be an ASSERT: the comparison below reads the decoded record, which does not exist
    // after an error.
    ASSERT_EQ(in.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(in->PublicPort, c.want);
    }
  }
}

// Type errors are compared word for word and use the key's standard spelling even for
// "USEFULLURL". Syntax errors carry the JSON library's own wording, so those rows check only the
// prefix.
TEST(RuntimeConfigJSON, DecodeErrors) {
  const struct {
    std::string body;
    std::string want;  // exact text, or "" for any text beginning "json: "
  } cases[] = {
      {R"({"publicPort":"80"})",
       R"(json: cannot unmarshal string into field "publicPort" of type int32)"},
      {R"({"publicPort":80.5})",
       R"(json: cannot unmarshal number 80.5 into field "publicPort" of type int32)"},
      {R"({"USEFULLURL":"true"})",
       R"(json: cannot unmarshal string into field "useFullURL" of type bool)"},
      {R"({"remuxToMP4":1})",
       R"(json: cannot unmarshal number 1 into field "remuxToMP4" of type bool)"},
      {R"({"recordingsDir":5})",
       R"(json: cannot unmarshal number 5 into field "recordingsDir" of type string)"},
      {R"({"publicHost":[]})",
       R"(json: cannot unmarshal array into field "publicHost" of type string)"},
      {"[]", "json: cannot unmarshal array into settings object"},
      {"\"str\"", "json: cannot unmarshal string into settings object"},
      {"null", "json: cannot unmarshal null into settings object"},
      {"42", "json: cannot unmarshal number 42 into settings object"},
      {"", ""},
      {"not json", ""},
      {"{} x", ""},
      {"{\"publicHost\":\"\xff\"}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto in = DecodeRuntimeConfigInput(c.body);
    ASSERT_FALSE(in.has_value());
    if (c.want.empty()) {
      EXPECT_EQ(in.error().message().rfind("json: ", 0), 0u) << in.error().message();
      // "json: " is six characters long, so this demands that some text from the parser follows
      // it.
      EXPECT_GT(in.error().message().size(), 6u);
    } else {
      EXPECT_EQ(in.error().message(), c.want);
    }
  }
}

TEST(RuntimeConfigJSON, EveryTruncationDecodesOrFailsCleanly) {
  runtimeConfig rc{"/volume1/rec", true, "nas.lan", 8080, false, true};
  const std::string full = EncodeRuntimeConfig(rc);
  // The loop stops one short of the full text. Each proper prefix, the empty one included, lacks
  // the closing brace and so must fail; none may yield a partial record.
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(DecodeRuntimeConfigInput(full.substr(0, n)).has_value());
  }
  auto in = DecodeRuntimeConfigInput(full);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->RecordingsDir, rc.RecordingsDir);
  EXPECT_EQ(in->UseFullURL, std::optional<bool>(true));
  EXPECT_EQ(in->PublicHost, rc.PublicHost);
  EXPECT_EQ(in->PublicPort, std::optional<int32_t>(8080));
  EXPECT_EQ(in->RemuxToMP4, std::optional<bool>(false));
  EXPECT_EQ(in->RequireLocalToken, std::optional<bool>(true));
}

TEST(RuntimeConfigFile, WriteReplacesTheFileWithMode0600) {
  TempDir tmp;
  const std::string path = tmp.Sub("config.json");
  // The old text is longer than the new, so overwriting in place without truncation would leave a
  // tail behind. The mode is set to 0644 to show that the old permissions are not kept.
  WriteText(path, "old content that is longer than the new one");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(WriteRuntimeConfigFile(tmp.path(), "{\"a\":1}").ok());
  auto data = ReadFile(path);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, "{\"a\":1}");
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
  // Also proves that replacing the file leaves no temporary file beside it.
  EXPECT_EQ(ListDir(tmp.path()), std::vector<std::string>{"config.json"});

  // A missing data directory is an error; it is not created on the way.
  EXPECT_FALSE(WriteRuntimeConfigFile(tmp.Sub("missing"), "{}").ok());
}

class LoadRuntimeConfigTest : public ::testing::Test {
 protected:
  // Loads with the log captured for the length of this one call. Lines are appended to logs_, so a
  // test that loads twice must clear it to look at the second call alone.
  runtimeConfig Load(const std::string& launch_dir) {
    ScopedLogCapture capture([this](std::string_view line) { logs_.emplace_back(line); });
    return LoadRuntimeConfigFile(tmp_.path(), launch_dir);
  }
  void WriteConfig(const std::string& text) { WriteText(tmp_.Sub("config.json"), text); }

  TempDir tmp_;
  std::vector<std::string> logs_;
};

TEST_F(LoadRuntimeConfigTest, MissingOrMalformedFileLeavesDefaultsSilently) {
  const runtimeConfig want{"/rec/lumra-server/x", false, "", 0, false, false};
  EXPECT_EQ(Load(" /rec/lumra-server/lumra-server/x/ "), want);
  WriteConfig("{\"publicPort\":");
  EXPECT_EQ(Load("/rec/lumra-server/lumra-server/x"), want);
  // The port has the wrong type, so the valid useFullURL next to it is lost too and the result
  // equals the defaults.
  WriteConfig("{\"publicPort\":\"80\",\"useFullURL\":true}");
  EXPECT_EQ(Load("/rec/lumra-server/lumra-server/x"), want);
  EXPECT_TRUE(logs_.empty());
}

TEST_F(LoadRuntimeConfigTest, AppliesFileFieldsAndForcesRemuxOff) {
  // The path does not exist yet, in either form. Loading collapses the doubled element, then
  // creates and probes the shorter path, which is why the directory check below looks for
  // "lumra-server/rec".
  const std::string dir = tmp_.Sub("lumra-server/lumra-server/rec");
  WriteConfig("{\"recordingsDir\":\" " + dir +
              "/ \",\"useFullURL\":true,\"publicHost\":\"  h  \",\"publicPort\":70000,"
              "\"remuxToMP4\":true,\"requireLocalToken\":true}");
  runtimeConfig got = Load("/launch");
  EXPECT_EQ(got.RecordingsDir, tmp_.Sub("lumra-server/rec"));
  EXPECT_TRUE(got.UseFullURL);
  EXPECT_EQ(got.PublicHost, "  h  ");  // as stored
  EXPECT_EQ(got.PublicPort, 70000);    // no range check on load
  EXPECT_FALSE(got.RemuxToMP4);
  EXPECT_TRUE(got.RequireLocalToken);
  EXPECT_TRUE(fs::is_directory(tmp_.Sub("lumra-server/rec")));
  EXPECT_TRUE(logs_.empty());
}

TEST_F(LoadRuntimeConfigTest, UnusableDirectoryInFileIsLoggedAndDropped) {
  // The log quotes the text as stored, "rel/../x/", and not its normal form "x". The launch
  // directory takes its place without being probed, so "/launch" need not exist.
  WriteConfig("{\"recordingsDir\":\"rel/../x/\",\"useFullURL\":true}");
  runtimeConfig got = Load("/launch/");
  EXPECT_EQ(got.RecordingsDir, "/launch");
  EXPECT_TRUE(got.UseFullURL);
  EXPECT_EQ(logs_, std::vector<std::string>{
                       "invalid recordingsDir in config (must be absolute): rel/../x/"});

  logs_.clear();
  WriteText(tmp_.Sub("file"), "x");
  // Here the message shows the cleaned path: "//sub/" in the file is logged as "/sub", followed by
  // the directory-creation error.
  WriteConfig("{\"recordingsDir\":\"" + tmp_.Sub("file") + "//sub/\"}");
  got = Load("/launch");
  EXPECT_EQ(got.RecordingsDir, "/launch");
  EXPECT_EQ(logs_, std::vector<std::string>{"configured recordingsDir is not writable (" +
                                            tmp_.Sub("file/sub") + "): mkdir " + tmp_.Sub("file") +
                                            ": not a directory"});
}

TEST_F(LoadRuntimeConfigTest, PublicHostWithControlCharactersIsLoggedAndDropped) {
  // The JSON escapes decode to two real NUL bytes inside the string. The log line shows them as
  // \x00, and the port in the same file is still applied.
  WriteConfig(R"({"publicHost":"nas\u0000\u0000","publicPort":8443})");
  runtimeConfig got = Load("/launch");
  EXPECT_EQ(got.PublicHost, "");
  EXPECT_EQ(got.PublicPort, 8443);
  EXPECT_EQ(logs_, std::vector<std::string>{"warning: ignoring publicHost \"nas\\x00\\x00\" in "
                                            "config: it holds control characters"});
}

// The host goes into every client URL and listing line.
TEST(PublicHost, ControlCharactersAreRefused) {
  using namespace std::string_literals;
  // The host is a std::string so that bytes after a NUL count: "a\0b" as a plain C string would
  // end at "a" and pass. The no-break space row is split into two literals because "\xa0b" would
  // be read as one longer hex escape.
  const struct {
    std::string host;
    bool valid;
  } cases[] = {
      {"nas.lan", true},
      {"192.168.1.20:8443", true},
      {"[fd00::1]", true},
      {"m\xc3\xbcnchen.example", true},  // UTF-8 letters
      {"a\xc2\xa0" "b", true},  // no-break space is no control
      {"a\0b"s, false},
      {std::string(1000, '\0'), false},
      {"nas\nlan", false},
      {"nas\rlan", false},
      {"nas\tlan", false},
      {"nas\x7f", false},
      {"nas\xc2\x85", false},  // NEL, a C1 control
      {"nas\x1b[31m", false},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the control characters, so a failing row stays readable in the output.
    SCOPED_TRACE(::testing::PrintToString(c.host));
    EXPECT_EQ(ValidPublicHost(c.host), c.valid);
  }
}

TEST_F(LoadRuntimeConfigTest, SavedRecordReloadsUnchanged) {
  const std::string dir = tmp_.Sub("rec");
  // The round trip is exact only for a record that loading leaves alone: the directory is already
  // in normal form and can be created, the host is valid, and RemuxToMP4 is false because loading
  // forces it to that.
  runtimeConfig rc{dir, true, "nas.lan", 8443, false, true};
  ASSERT_TRUE(WriteRuntimeConfigFile(tmp_.path(), EncodeRuntimeConfig(rc)).ok());
  EXPECT_EQ(Load("/launch"), rc);
}

}  // namespace
}  // namespace lumra::settings
