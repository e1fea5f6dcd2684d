// Start and stop of the real binary: exit statuses and texts of the start
// failures, the ffmpeg choice, the log file with its rotation, and settings
// updates that fail half-way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/client.h"
#include "e2e/server_process.h"

namespace lumra::e2e {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A line reaches standard output just before the log file: wait for the
// file to hold it too.
std::string SlurpWhenHolding(const std::string& path, const std::string& text) {
  std::string content = Slurp(path);
  for (int i = 0; i < 500 && content.find(text) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    content = Slurp(path);
  }
  return content;
}

void WriteFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

ServerOptions NotListening(std::vector<std::string> args,
                           std::map<std::string, std::string> env = {}) {
  ServerOptions o;
  o.args = std::move(args);
  o.env = std::move(env);
  o.default_dirs = false;
  o.wait_listening = false;
  return o;
}

TEST(Start, FailuresEndWithStatusOneAndTheirText) {
  TempDir dir;
  WriteFile(dir.Sub("file"), "x");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string text;
  };
  const Case cases[] = {
      {"data dir below a file",
       {"-data", dir.Sub("file/data"), "-recordings", dir.Sub("rec")},
       {},
       "server error: create data dir: mkdir " + dir.Sub("file") + ": not a directory"},
      {"relative recordings dir",
       {"-data", dir.Sub("d1")},
       {{"RECORDINGS_DIR", "relative/rec"}},
       "server error: recordings dir is not writable: directory must be absolute"},
      {"IPv6 bind address without brackets",
       {"-data", dir.Sub("d2"), "-recordings", dir.Sub("rec"), "-bind", "::1"},
       {},
       "server error: listen: listen tcp ::1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(NotListening(c.args, c.env));
    EXPECT_EQ(server.Wait(), 1);
    EXPECT_NE(server.output().find(c.text), std::string::npos) << server.output();
  }
}

TEST(Start, PortInUseFailsAfterSettingsButBeforeListening) {
  ServerProcess first;
  TempDir dir;
  ServerProcess second(NotListening({"-port", std::to_string(first.port()), "-data",
                                     dir.Sub("data"), "-recordings", dir.Sub("rec")}));
  EXPECT_EQ(second.Wait(), 1);
  const std::string out = second.output();
  EXPECT_NE(out.find("server error: listen: listen tcp 127.0.0.1:" + std::to_string(first.port()) +
                     ": bind: Address already in use"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("listening on"), std::string::npos);
  // The log file was set up before the listener failed, and has the error.
  EXPECT_NE(SlurpWhenHolding(dir.Sub("data/logs/lumra-server.log"), "server error: listen:")
                .find("server error: listen:"),
            std::string::npos);
}

TEST(Start, BadFlagsPrintUsageAndEndWithStatusTwo) {
  for (const char* flag : {"-no-such-flag", "-port=abc", "-ui=maybe"}) {
    SCOPED_TRACE(flag);
    ServerProcess server(NotListening({flag}));
    EXPECT_EQ(server.Wait(), 2);
    EXPECT_NE(server.output().find("-recordings"), std::string::npos) << server.output();
  }
}

// "-ui false" used to end the flags at "false": the server then ran on the
// variables' (or the built-in) directories and created them.
TEST(Start, ArgumentLeftOverIsRefusedBeforeAnythingIsCreated) {
  TempDir dir;
  ServerProcess server(NotListening(
      {"-ui", "false", "-data", dir.Sub("flag-data"), "-recordings", dir.Sub("flag-rec")},
      {{"DATA_DIR", dir.Sub("env-data")}, {"RECORDINGS_DIR", dir.Sub("env-rec")}}));
  EXPECT_EQ(server.Wait(), 2);
  const std::string out = server.output();
  EXPECT_NE(out.find("argument provided but not a flag: false\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Usage of lumra-server"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Start, HelpNamesTheVariableOfEveryFlag) {
  ServerProcess server(NotListening({"-help"}));
  EXPECT_EQ(server.Wait(), 0);
  const std::string out = server.output();
  const std::pair<const char*, const char*> flags[] = {
      {"bind", "BIND_ADDR"},
      {"port", "PORT"},
      {"recordings", "RECORDINGS_DIR"},
      {"data", "DATA_DIR"},
      {"installation-id-path", "INSTALLATION_ID_PATH"},
      {"token", "TOKEN"},
      {"ffmpeg", "FFMPEG_PATH"},
      {"public-host", "PUBLIC_HOST"},
      {"ui", "ENABLE_UI"},
      {"build-version", "BUILD_VERSION"},
      {"ga4-measurement-id", "GA4_MEASUREMENT_ID"},
      {"ga4-api-secret", "GA4_API_SECRET"},
      {"public-ip-url", "PUBLIC_IP_URL"},
      {"ga4-endpoint", "GA4_ENDPOINT"},
  };
  for (const auto& [flag, variable] : flags) {
    SCOPED_TRACE(flag);
    const size_t at = out.find(std::string("\n  -") + flag + " ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
    EXPECT_TRUE(line.ends_with(std::string(" $") + variable)) << line;
  }
}

// A variable whose value cannot be used is named in the log, with the value
// in force instead.
TEST(Start, UnusableVariablesAreLoggedAsWarnings) {
  ServerOptions o;
  o.env = {{"PORT", "abc"}, {"ENABLE_UI", "off"}};
  ServerProcess server(o);
  ASSERT_NE(server.port(), 0);
  const std::string port = R"(warning: ignoring PORT="abc" (parse error); using 0)";  // -port 0
  const std::string ui = R"(warning: ignoring ENABLE_UI="off" (not one of 1, true, TRUE, )"
                         R"(yes, YES, 0, false, FALSE, no, NO); using true)";
  const std::string log = SlurpWhenHolding(server.data_dir() + "/logs/lumra-server.log", ui);
  EXPECT_NE(log.find(port), std::string::npos) << log;
  EXPECT_NE(log.find(ui), std::string::npos) << log;
}

// A second server on the same data or recordings would take over the first
// one's live recording and break its merge: it stops at start, before it
// touches anything there, and the first goes on serving.
TEST(Start, SecondServerOnTheSameDirectoriesEndsWithStatusOne) {
  ServerProcess first;
  const std::string held = "is in use by another server (locked by process " +
                           std::to_string(first.pid()) + ")";
  TempDir dir;
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {"same data directory",
       {"-data", first.data_dir(), "-recordings", dir.Sub("rec")},
       "server error: data dir " + first.data_dir() + " " + held},
      {"same recordings directory",
       {"-data", dir.Sub("data"), "-recordings", first.recordings_dir()},
       "server error: recordings dir " + first.recordings_dir() + " " + held},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess second(NotListening(c.args));
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_NE(second.output().find(c.text), std::string::npos) << second.output();
    EXPECT_EQ(Exchange(first.port(), "x\n"), "ERROR: Unknown command\n");
  }
  // The second server wrote nothing into the first one's log.
  EXPECT_EQ(Slurp(first.data_dir() + "/logs/lumra-server.log").find("server error"),
            std::string::npos);
  // The lock files name the holder and are no recordings.
  for (const std::string& d : {first.data_dir(), first.recordings_dir()}) {
    EXPECT_EQ(Slurp(d + "/.lumra-server.lock"), std::to_string(first.pid()) + "\n");
  }
  EXPECT_EQ(Exchange(first.port(), "listRecordings\n"), "\n");
  EXPECT_EQ(first.Stop(), 0);
  // Once the first has ended, its directories are free again.
  ServerOptions again;
  again.data_dir = first.data_dir();
  again.recordings_dir = first.recordings_dir();
  ServerProcess next(again);
  EXPECT_NE(next.port(), 0);
}

// One directory may serve as both: the server does not lock itself out.
TEST(Start, DataAndRecordingsInOneDirectory) {
  TempDir dir;
  ServerOptions o;
  o.data_dir = dir.Sub("both");
  o.recordings_dir = dir.Sub("both");
  ServerProcess server(o);
  EXPECT_NE(server.port(), 0);
}

TEST(Start, TermStopsTheServerWithStatusZero) {
  ServerProcess server;
  EXPECT_EQ(Exchange(server.port(), "x\n"), "ERROR: Unknown command\n");
  RawConn idle(server.port());  // an idle connection does not hold up the stop
  ASSERT_TRUE(idle.valid());
  EXPECT_EQ(server.Stop(), 0);
}

// The server's lines about ffmpeg, in order, without their time stamps.
std::vector<std::string> FFmpegLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    // "2006/01/02 15:04:05.000000 text"
    const size_t time = line.find(' ');
    const size_t text = time == std::string::npos ? time : line.find(' ', time + 1);
    if (text != std::string::npos && line.find("ffmpeg", text) != std::string::npos) {
      lines.push_back(line.substr(text + 1));
    }
  }
  return lines;
}

const std::string kAllFalse =
    " http=false https=false reconnect=false user_agent=false headers=false "
    "live_start_index=false h264=false image2=false mjpeg=false";
const std::string kAllTrue =
    " http=true https=true reconnect=true user_agent=true headers=true "
    "live_start_index=true h264=true image2=true mjpeg=true";

TEST(Start, GivenFFmpegThatSpeaksHttpIsChosenAlone) {
  ServerProcess server;  // given the stand-in with -ffmpeg
  const std::string fake = server.fake_ffmpeg();
  EXPECT_EQ(FFmpegLines(server.output()),
            (std::vector<std::string>{"ffmpeg probe: path=" + fake + kAllTrue,
                                      "ffmpeg capabilities: path=" + fake + kAllTrue}));
}

// Debian's ffmpeg, probed for real: found on the search path for the default
// "ffmpeg", or among the fixed places after a given ffmpeg that knows no
// protocol at all.
TEST(Start, DebianFFmpegIsProbedAndChosen) {
  TempDir dir;
  const std::string mute = dir.Sub("mute-ffmpeg");
  WriteFile(mute, "#!/bin/sh\nexit 1\n");
  std::error_code ec;
  fs::permissions(mute, fs::perms::owner_all, ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string debian = "/usr/bin/ffmpeg";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"default on the search path",
       {},
       {"ffmpeg probe: path=" + debian + kAllTrue,
        "ffmpeg auto-selected: " + debian + " (configured: ffmpeg)",
        "ffmpeg capabilities: path=" + debian + kAllTrue}},
      {"given one without http",
       {"-ffmpeg", mute},
       {"ffmpeg probe: path=" + mute + kAllFalse, "ffmpeg probe: path=" + debian + kAllTrue,
        "ffmpeg auto-selected: " + debian + " (configured: " + mute + ")",
        "ffmpeg capabilities: path=" + debian + kAllTrue}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.real_ffmpeg = true;
    o.args = c.args;
    o.env["PATH"] = "/usr/bin:/bin";
    ServerProcess server(o);
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(FFmpegLines(server.output()), c.lines);
  }
}

TEST(Start, LogFileRotatesAtTheCapAndIsMadeAgainWhenRemoved) {
  TempDir dir;
  const std::string log = dir.Sub("data/logs/lumra-server.log");
  WriteFile(log, std::string(5'242'880 - 10, 'a'));
  WriteFile(log + ".1", "older rotation");
  ServerOptions o;
  o.default_dirs = false;
  o.args = {"-data", dir.Sub("data"), "-recordings", dir.Sub("rec")};
  ServerProcess server(o);
  // The first line of this start moved the full file to ".1".
  EXPECT_EQ(fs::file_size(log + ".1"), 5'242'880u - 10);
  const std::string fresh = SlurpWhenHolding(log, "LUMRA NAS server listening on");
  EXPECT_LT(fresh.size(), 5'000u);
  EXPECT_NE(fresh.find("LUMRA NAS server listening on"), std::string::npos);
  EXPECT_EQ(fresh.find('a' + std::string(20, 'a')), std::string::npos);

  // Removed while running: the next line makes directory and file again.
  fs::remove_all(dir.Sub("data/logs"));
  HttpReply r = Post(server.port(), "/api/config", R"({"remuxToMP4":true})");
  EXPECT_EQ(r.status, 200);
  const std::string ignoring = "ignoring remuxToMP4=true on NAS build (TS output enforced)";
  EXPECT_NE(SlurpWhenHolding(log, ignoring).find(ignoring), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Start, SettingsUpdateThatFailsHalfWayKeepsEarlierStepsUnsaved) {
  ServerProcess server;
  const std::string newdir = server.dir().Sub("elsewhere");
  HttpReply ok = Post(server.port(), "/api/config", R"({"publicPort":8080})");
  ASSERT_EQ(ok.status, 200);
  const std::string saved = Slurp(server.data_dir() + "/config.json");
  HttpReply bad = Post(server.port(), "/api/config",
                       R"({"recordingsDir":" )" + newdir + R"(/ ","publicPort":70000})");
  EXPECT_EQ(bad.raw, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // In force in memory...
  HttpReply now = Get(server.port(), "/api/config");
  EXPECT_NE(now.body.find(R"("recordingsDir":")" + newdir + R"(")"), std::string::npos) << now.body;
  EXPECT_NE(now.body.find(R"("publicPort":8080)"), std::string::npos);
  // ...but not saved.
  EXPECT_EQ(Slurp(server.data_dir() + "/config.json"), saved);
  EXPECT_TRUE(fs::is_directory(newdir));
}

}  // namespace
}  // namespace lumra::e2e
