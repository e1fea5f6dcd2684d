// The status document and the recordings listing of the real server over
// a real socket: a fresh server's document, the Host header cases, a
// recording's window and titles, two devices streaming (one lingering in
// its grace) and the tracker empty again after the grace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "e2e/client.h"
#include "e2e/netns.h"
#include "e2e/server_process.h"
#include "library/metadata.h"
#include "testing/live_source.h"

namespace lumra::e2e {
namespace {

using namespace std::chrono_literals;

class StatusE2eTest : public ::testing::Test {
 protected:
  // Status asks for the document with the given Host value (none when
  // empty) and returns it parsed, members in the order they were sent.
  nlohmann::ordered_json Status(const std::string& host = "", const std::string& method = "GET") {
    std::string request = method + " /api/status HTTP/1.1\r\n";
    if (!host.empty()) request += "Host: " + host + "\r\n";
    request += "\r\n";
    const HttpReply r = ParseReply(Exchange(server_.port(), request, false, NextLoopbackSource()));
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(r.body, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << r.body;
    return doc.is_object() ? doc : nlohmann::ordered_json::object();
  }
  std::string Rec(const std::string& name) { return server_.recordings_dir() + "/" + name; }
  // StatusHolds asks for the document every 200 ms until cond holds for it;
  // false after limit.
  bool StatusHolds(const std::function<bool(const nlohmann::ordered_json&)>& cond,
                   std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (cond(Status())) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  ServerProcess server_;
};

TEST_F(StatusE2eTest, FreshServerAndHostHeader) {
  const nlohmann::ordered_json doc = Status();
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "activeStreams", "buildVersion", "currentRecording", "isRecording", "isRetrying",
                "localIP", "localIPRaw", "port", "publicIP", "recordingChannelTitle",
                "recordingDuration", "recordingEnd", "recordingProgramTitle", "recordingStart",
                "recordings", "recordingsDir", "scheduled", "streamClients", "uptime"}));
  EXPECT_EQ(doc["activeStreams"], 0);
  EXPECT_EQ(doc["currentRecording"], "");
  EXPECT_EQ(doc["isRecording"], false);
  EXPECT_EQ(doc["isRetrying"], false);
  EXPECT_EQ(doc["localIP"], doc["localIPRaw"]);
  EXPECT_EQ(doc["port"], server_.port());
  EXPECT_EQ(doc["recordingChannelTitle"], "");
  EXPECT_EQ(doc["recordingProgramTitle"], "");
  EXPECT_EQ(doc["recordingDuration"], 0);
  EXPECT_EQ(doc["recordingStart"], 0);
  EXPECT_EQ(doc["recordingEnd"], 0);
  EXPECT_EQ(doc["recordings"], 0);
  EXPECT_EQ(doc["recordingsDir"], server_.recordings_dir());
  EXPECT_EQ(doc["scheduled"], 0);
  EXPECT_EQ(doc["streamClients"], nlohmann::ordered_json::array());
  EXPECT_GE(doc["uptime"].get<int64_t>(), 0);
  EXPECT_LT(doc["uptime"].get<int64_t>(), 60);

  // Any method; the recording count follows the directory.
  std::ofstream(Rec("A_20240101_200000.ts")) << "ts";
  std::ofstream(Rec("A_20240101_200000.mp4")) << "mp4";
  std::ofstream(Rec("notes.txt")) << "x";
  EXPECT_EQ(Status("", "POST")["recordings"], 1);
  EXPECT_EQ(Status("", "PUT")["recordings"], 1);

  const std::string raw = doc["localIPRaw"];
  struct Case {
    const char* host;
    std::string want;
  } cases[] = {
      {"192.168.1.20:9090", "192.168.1.20"},
      {"10.0.0.5", "10.0.0.5"},
      {"nas.local:9090", raw},
      {"8.8.8.8:9090", raw},
      {"127.0.0.1:9090", raw},
      {"[10.0.0.5]:9090", raw},
  };
  for (const Case& c : cases) {
    const nlohmann::ordered_json d = Status(c.host);
    EXPECT_EQ(d["localIP"], c.want) << c.host;
    EXPECT_EQ(d["localIPRaw"], raw) << c.host;
  }
}

TEST_F(StatusE2eTest, RecordingsListing) {
  const auto get = [&](const std::string& host) {
    return ParseReply(Exchange(server_.port(),
                               "GET /api/recordings HTTP/1.1\r\nHost: " + host + "\r\n\r\n", false,
                               NextLoopbackSource()));
  };
  HttpReply r = get("x");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "null");

  std::ofstream(Rec("Film & Talk_20240101_200000.ts")) << "ts";
  std::ofstream(Rec("B_20240101_200000.mkv")) << "mkv";
  std::ofstream(Rec("B_20240101_200000.jpg")) << "jpg";
  const nlohmann::json token =
      nlohmann::json::parse(Get(server_.port(), "/api/token").body, nullptr, false);
  ASSERT_TRUE(token.contains("token"));
  const std::string q = "?token=" + token["token"].get<std::string>();
  r = get("192.168.1.20:8080");
  // Keys in their field order, "&" written as the JSON writer escapes it.
  const std::string base = "http://192.168.1.20:8080/recordings/";
  EXPECT_EQ(r.body, R"([{"url":")" + base + "B_20240101_200000.mkv" + q + R"(","snapshotURL":")" +
                        base + "B_20240101_200000.jpg" + q + R"("},{"url":")" + base +
                        R"(Film%20\u0026%20Talk_20240101_200000.ts)" + q + R"("}])");
  EXPECT_EQ(ParseReply(Exchange(server_.port(), "POST /api/recordings HTTP/1.1\r\n\r\n")).status,
            405);
}

// The active recording's planned window and titles: from the metadata
// (one empty title stays empty) and from the name. The source answers 404,
// so the recording keeps retrying.
TEST_F(StatusE2eTest, RecordingWindowAndTitles) {
  testing::MediaServer media;
  testing::LiveTs source(media);
  testing::TsBehaviour missing;
  missing.answer = testing::TsBehaviour::Answer::kNotFound;
  source.SetBehaviour(missing);

  library::recordingMetadata m;
  m.ProgramTitle = "Evening News";
  const std::string meta = library::encodeRecordingMetadata(m);
  ASSERT_FALSE(meta.empty());
  ASSERT_EQ(Exchange(server_.port(),
                     "record " + source.url() + " Das_Erste_News now 5400 " + meta + "\n"),
            "SUCCESS\n");
  ASSERT_TRUE(StatusHolds([](const auto& d) { return d["isRetrying"] == true; }, 10s))
      << server_.output();
  nlohmann::ordered_json doc = Status();
  EXPECT_EQ(doc["isRecording"], true);
  EXPECT_EQ(doc["currentRecording"], "Das_Erste_News");
  EXPECT_EQ(doc["recordingProgramTitle"], "Evening News");
  EXPECT_EQ(doc["recordingChannelTitle"], "");
  EXPECT_EQ(doc["recordingDuration"], 5400);
  // The end is the full duration from the capture's launch, a moment after
  // the start that named the file; each is truncated to whole seconds.
  const int64_t window =
      doc["recordingEnd"].get<int64_t>() - doc["recordingStart"].get<int64_t>();
  EXPECT_GE(window, 5400);
  EXPECT_LE(window, 5402);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_NEAR(static_cast<double>(doc["recordingStart"].get<int64_t>()), static_cast<double>(now),
              15.0);

  // A new recording replaces it; without metadata the titles come from the
  // name.
  ASSERT_EQ(Exchange(server_.port(), "record " + source.url() + " Arte_Night.Show now 90.9\n"),
            "SUCCESS\n");
  ASSERT_TRUE(
      StatusHolds([](const auto& d) { return d["currentRecording"] == "Arte_Night.Show"; }, 10s));
  doc = Status();
  EXPECT_EQ(doc["recordingChannelTitle"], "Arte");
  EXPECT_EQ(doc["recordingProgramTitle"], "Night Show");
  EXPECT_EQ(doc["recordingDuration"], 90);

  EXPECT_EQ(Exchange(server_.port(), "stopRecording\n"), "SUCCESS\n");
  EXPECT_TRUE(StatusHolds([](const auto& d) { return d["isRecording"] == false; }, 20s))
      << server_.output();
  doc = Status();
  EXPECT_EQ(doc["currentRecording"], "");
  EXPECT_EQ(doc["recordingDuration"], 0);
  EXPECT_EQ(doc["isRetrying"], false);
}

// Two devices: one holds a download open (it stopped reading), the other
// finished one and lingers in its grace. Newest activity first. After the
// open one goes away, both leave the document once their grace is over.
TEST_F(StatusE2eTest, StreamingDevices) {
  {
    UniqueFd fd(
        ::open(Rec("Huge_20240101_200000.ts").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid() || ::ftruncate(fd.get(), off_t{1} << 40) != 0) {
      GTEST_SKIP() << "no sparse file of 1 TiB here";
    }
  }
  // Transfers under 524,288 bytes and 2 s are not tracked.
  const std::string clip(600'000, 'c');
  std::ofstream(Rec("Small_20240101_200000.ts")) << clip;

  std::optional<RawConn> tv;
  tv.emplace(server_.port(), "127.0.0.61");
  ASSERT_TRUE(tv->valid());
  ASSERT_TRUE(
      tv->Send("GET /recordings/Huge_20240101_200000.ts HTTP/1.1\r\nUser-Agent: TV/1.0\r\n\r\n"));
  char head[512];
  ASSERT_GT(::read(tv->fd(), head, sizeof(head)), 0);
  // The transfer is reported once 512 KiB went out; then the server's
  // writes stall on the full socket buffers and its activity stays put.
  ASSERT_TRUE(StatusHolds([](const auto& d) { return d["activeStreams"] == 1; }, 20s))
      << server_.output();
  std::this_thread::sleep_for(100ms);
  const HttpReply phone = ParseReply(
      Exchange(server_.port(),
               "GET /recordings/Small_20240101_200000.ts HTTP/1.1\r\nUser-Agent: Phone/2.0\r\n\r\n",
               false, "127.0.0.62"));
  ASSERT_EQ(phone.body, clip);

  nlohmann::ordered_json doc = Status();
  EXPECT_EQ(doc["activeStreams"], 2);
  EXPECT_EQ(doc["streamClients"].dump(),
            R"j([{"ip":"127.0.0.62","resources":[{"count":0,"name":"Small_20240101_200000.ts",)j"
            R"j("title":"Small"}],"userAgent":"Phone/2.0"},)j"
            R"j({"ip":"127.0.0.61","resources":[{"count":1,"name":"Huge_20240101_200000.ts",)j"
            R"j("title":"Huge"}],"userAgent":"TV/1.0"}])j");

  // The TV goes away with a reset in the middle of the transfer.
  linger lg{1, 0};
  ASSERT_EQ(::setsockopt(tv->fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
  tv.reset();
  EXPECT_TRUE(StatusHolds(
      [](const auto& d) {
        return d["activeStreams"] == 2 && d["streamClients"][0]["ip"] == "127.0.0.61" &&
               d["streamClients"][0]["resources"][0]["count"] == 0;
      },
      10s));
  // Both files exist: 15 s of grace, counted from each one's last activity.
  EXPECT_TRUE(StatusHolds([](const auto& d) { return d["streamClients"].empty(); }, 25s));
  EXPECT_EQ(Status()["activeStreams"], 0);
  EXPECT_EQ(server_.Stop(), 0) << server_.output();
}

}  // namespace
}  // namespace lumra::e2e
