// Usage analytics of real recordings: the real server with Debian's ffmpeg
// records a live transport stream made by real ffmpeg on loopback, started
// through the API by the player application, then replaced by a scheduled
// recording and stopped; a collector on 127.0.0.1 receives record_start,
// record_scheduled and record_stop, and no event body holds the source URL,
// a recording name, the access token or an IP address.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/strings.h"
#include "e2e/client.h"
#include "e2e/server_process.h"
#include "testing/live_source.h"
#include "testing/loopback_http_server.h"

namespace lumra::e2e {
namespace {

using namespace std::chrono_literals;
using ::lumra::testing::LiveTs;
using ::lumra::testing::LoopbackHttpServer;
using ::lumra::testing::MediaServer;

// Whether a finished recording of name is in dir (no segments directory).
bool Saved(const std::string& dir, const std::string& name) {
  bool file = false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    if (!n.starts_with(name + "_")) continue;
    if (n.ends_with("_parts")) return false;
    file = file || n.ends_with(".ts");
  }
  return file;
}

// Whether the recording of name has captured data: a segment with bytes
// in its segments directory.
bool Capturing(const std::string& dir, const std::string& name) {
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    const std::string parent = e.path().parent_path().filename().string();
    if (parent.starts_with(name + "_") && e.path().filename() == "part_00001.ts" &&
        e.file_size(ec) > 0) {
      return true;
    }
  }
  return false;
}

TEST(AnalyticsRecording, EventsOfRealRecordingsCarryNothingPrivate) {
  MediaServer media;
  LiveTs ts(media, "private-channel-7");
  // The collector answers for 30 s, which this test stays well within.
  LoopbackHttpServer collector([](int fd, const ::lumra::testing::HttpRequest&) {
    LoopbackHttpServer::Respond(fd, "204 No Content", "");
  });
  const std::string token = "PrivateToken0123456789";
  ServerOptions o;
  o.real_ffmpeg = true;
  o.env = {{"GA4_MEASUREMENT_ID", "G-REC1"},
           {"GA4_API_SECRET", "rec-secret"},
           {"GA4_ENDPOINT", "http://" + collector.authority()},
           {"TOKEN", token}};
  ServerProcess server(o);
  ASSERT_NE(server.port(), 0);
  const int port = server.port();

  // The player starts a recording through the API, with the token.
  const std::string now_name = "Secret_Programme";
  const std::string line = "record " + ts.url() + " " + now_name + " now 60";
  const HttpReply started = Get(port, "/api/command?token=" + token + "&cmd=" + QueryEscape(line),
                                "User-Agent: LumraPlayer/5.0\r\n");
  EXPECT_EQ(started.body, "SUCCESS\n") << started.raw;
  ASSERT_TRUE(Eventually([&] { return Exchange(port, "isRecording\n") == "TRUE\n"; }));
  ASSERT_TRUE(Eventually([&] { return Capturing(server.recordings_dir(), now_name); }, 15s));

  // A programme two seconds ahead, over the line protocol, replaces it.
  const long long due = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() +
                        2;
  const std::string later_name = "Secret_Later";
  EXPECT_EQ(Exchange(port, "record " + ts.url() + " " + later_name + " " + std::to_string(due) +
                               " 30\n"),
            "SUCCESS\n");
  ASSERT_TRUE(Eventually([&] { return Saved(server.recordings_dir(), now_name); }, 20s))
      << "the replaced recording was not saved";
  ASSERT_TRUE(Eventually([&] { return Capturing(server.recordings_dir(), later_name); }, 15s));
  EXPECT_EQ(Exchange(port, "stopRecording\n"), "SUCCESS\n");
  ASSERT_TRUE(Eventually([&] { return Saved(server.recordings_dir(), later_name); }, 20s))
      << "the scheduled recording was not saved";

  const std::vector<std::string> want = {
      "server_start",
      R"(client_agent {"src":"api","ua":"LumraPlayer/5.0"})",
      R"(record_start {"duration":60,"format":"ts","ua":"LumraPlayer/5.0"})",
      R"(record_scheduled {"duration":30,"format":"ts","start":)" + std::to_string(due) + "}",
      "record_stop {}",
      R"(record_start {"duration":30,"format":"ts"})",
      "record_stop {}"};
  ASSERT_TRUE(collector.WaitForRequests(want.size(), 10s)) << server.output();
  const std::vector<::lumra::testing::HttpRequest> requests = collector.requests();
  std::vector<std::string> got;
  for (const auto& r : requests) {
    const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    const nlohmann::json& e = body["events"][0];
    nlohmann::json params = e["params"];
    for (const char* common : {"installation_id", "platform", "arch", "server_build"}) {
      params.erase(common);
    }
    got.push_back(e.value("name", "?") +
                  (e["name"] == "server_start" ? "" : " " + params.dump()));
  }
  EXPECT_EQ(got, want);

  // Nothing private in any body, byte for byte.
  for (const auto& r : requests) {
    for (const std::string& secret :
         {ts.url(), now_name, later_name, token, std::string("127.0.0.1"),
          std::string("private-channel-7")}) {
      EXPECT_EQ(r.body.find(secret), std::string::npos) << secret << " in " << r.body;
    }
  }
}

}  // namespace
}  // namespace lumra::e2e
