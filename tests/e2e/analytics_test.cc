// Usage analytics of the real server against a collector on 127.0.0.1
// that records every request: the start event with the identity of
// "analytics.json", one report per player agent from the API and from a
// download (none for a browser, a refused request or the account
// endpoints), the identity across restarts, the switch, and a collector
// that never answers or a closed port, which hold up neither the API nor
// the shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "e2e/client.h"
#include "e2e/server_process.h"
#include "testing/loopback_http_server.h"

namespace lumra::e2e {
namespace {

using namespace std::chrono_literals;
using ::lumra::testing::LoopbackHttpServer;

// A collector: answers 204 and keeps every request.
class Collector {
 public:
  Collector()
      : server_([](int fd, const ::lumra::testing::HttpRequest&) {
          LoopbackHttpServer::Respond(fd, "204 No Content", "");
        }) {}
  std::string endpoint() const { return "http://" + server_.authority(); }
  LoopbackHttpServer& server() { return server_; }
  // The first n requests once they have come; fewer after 10 s.
  std::vector<::lumra::testing::HttpRequest> Requests(size_t n) {
    server_.WaitForRequests(n, 10s);
    return server_.requests();
  }

 private:
  LoopbackHttpServer server_;
};

ServerOptions WithAnalytics(const std::string& endpoint) {
  ServerOptions o;
  o.env = {{"GA4_MEASUREMENT_ID", "G-E2E1"},
           {"GA4_API_SECRET", "e2e-Secret_1"},
           {"GA4_ENDPOINT", endpoint},
           {"BUILD_VERSION", "e2e build 7"}};
  return o;
}

nlohmann::json Parse(const std::string& text) {
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

std::string Agent(const std::string& ua) { return "User-Agent: " + ua + "\r\n"; }

// The event name and, for client_agent, its agent and source.
std::vector<std::string> Summaries(const std::vector<::lumra::testing::HttpRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    const nlohmann::json body = Parse(r.body);
    const nlohmann::json& e = body["events"][0];
    std::string s = e.value("name", "?");
    if (s == "client_agent") s += " " + e["params"].value("ua", "?") + " " + e["params"].value("src", "?");
    out.push_back(s);
  }
  return out;
}

TEST(Analytics, StartEventAndOneReportPerPlayerAgent) {
  Collector collector;
  ServerProcess server(WithAnalytics(collector.endpoint()));
  ASSERT_NE(server.port(), 0);
  const std::vector<::lumra::testing::HttpRequest> start = collector.Requests(1);
  ASSERT_EQ(start.size(), 1u) << server.output();

  // The identities of the file, and the switch's log line.
  const nlohmann::json state = Parse(FileText(server.data_dir() + "/analytics.json"));
  ASSERT_TRUE(state.is_object()) << FileText(server.data_dir() + "/analytics.json");
  const std::string client = state.value("client_id", "");
  const std::string install = state.value("installation_id", "");
  EXPECT_EQ(client, install);  // a first start
  EXPECT_TRUE(std::regex_match(install, std::regex("[0-9a-f]{32}"))) << install;
  std::smatch m;
  const std::string out = server.output();
  ASSERT_TRUE(std::regex_search(out, m,
                                std::regex("analytics enabled: installation_id=" + install +
                                           " platform=linux_nas arch=(\\S+) build=e2e build 7\n")))
      << out;
  const std::string arch = m[1];

  EXPECT_EQ(start[0].target(), "/mp/collect?measurement_id=G-E2E1&api_secret=e2e-Secret_1");
  EXPECT_TRUE(start[0].head.starts_with("POST ")) << start[0].head;
  EXPECT_NE(start[0].head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(start[0].body, R"({"client_id":")" + client +
                               R"(","events":[{"name":"server_start","params":{"arch":")" + arch +
                               R"(","installation_id":")" + install +
                               R"(","platform":"linux_nas","port":)" +
                               std::to_string(server.port()) +
                               R"(,"server_build":"e2e build 7"}}]})");

  const std::string file = "Show_20240101_200000.ts";
  ASSERT_TRUE(WriteFileReplacing(server.recordings_dir() + "/" + file, std::string(1880, 'G'), 0644)
                  .ok());
  const int port = server.port();
  const std::string player = "LumraPlayer/3.1 (Android 14)";
  EXPECT_EQ(Get(port, "/api/status", Agent(player)).status, 200);
  EXPECT_EQ(Get(port, "/api/recordings", Agent(player)).status, 200);
  EXPECT_EQ(Get(port, "/api/status", Agent("Mozilla/5.0 (X11; Linux x86_64)")).status, 200);
  EXPECT_EQ(Get(port, "/api/status", Agent("lumra-refused") + "Origin: http://evil.example\r\n")
                .status,
            401);
  EXPECT_EQ(Get(port, "/api/auth/status", Agent("lumra-account")).status, 200);
  EXPECT_EQ(Get(port, "/recordings/" + file, Agent("LumraTV/1.2")).status, 200);
  EXPECT_EQ(Get(port, "/recordings/" + file, Agent("LumraTV/1.2")).status, 200);
  EXPECT_EQ(Get(port, "/recordings/" + file, Agent("Mozilla/5.0 VLC")).status, 200);
  // The last report: an event of anything before it would come before it.
  EXPECT_EQ(Get(port, "/api/status", Agent("lumra-last")).status, 200);
  const std::vector<std::string> want = {"server_start",
                                         "client_agent " + player + " api",
                                         "client_agent LumraTV/1.2 stream",
                                         "client_agent lumra-last api"};
  EXPECT_EQ(Summaries(collector.Requests(want.size())), want);
  EXPECT_EQ(collector.server().ConnectionsBefore(), static_cast<int>(want.size()));
}

// With one of the two settings missing nothing is sent, and no identity
// file is read or written.
TEST(Analytics, OffWithOnlyOneOfTheTwoSettings) {
  for (const char* missing : {"GA4_MEASUREMENT_ID", "GA4_API_SECRET"}) {
    SCOPED_TRACE(missing);
    Collector collector;
    ServerOptions o = WithAnalytics(collector.endpoint());
    o.env.erase(missing);
    ServerProcess server(o);
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(Get(server.port(), "/api/status", Agent("LumraPlayer/1")).status, 200);
    // A server with analytics on sends its start event within moments.
    EXPECT_FALSE(collector.server().WaitForRequests(1, 1500ms));
    EXPECT_FALSE(std::filesystem::exists(server.data_dir() + "/analytics.json"));
    EXPECT_EQ(server.output().find("analytics"), std::string::npos) << server.output();
  }
}

// The installation identity across restarts on one data directory: derived
// again alike once "analytics.json" is gone, taken from the identity file
// when one is named (the stored client identity kept), and a malformed
// "analytics.json" is written anew.
TEST(Analytics, InstallationIdentityAcrossRestarts) {
  TempDir dir;
  const std::string data = dir.Sub("data"), id_file = dir.Sub("ids/installation_id");
  const std::string state = data + "/analytics.json";
  Collector collector;
  size_t sent = 0;
  // Starts a server and returns the identities of its start event.
  const auto start = [&](bool with_id_file) -> std::pair<std::string, std::string> {
    ServerOptions o = WithAnalytics(collector.endpoint());
    o.data_dir = data;
    o.recordings_dir = dir.Sub("recordings");
    if (with_id_file) o.env["INSTALLATION_ID_PATH"] = id_file;
    ServerProcess server(o);
    EXPECT_NE(server.port(), 0);
    const auto requests = collector.Requests(++sent);
    if (requests.size() != sent) return {"<no event>", server.output()};
    const nlohmann::json body = Parse(requests.back().body);
    return {body.value("client_id", ""), body["events"][0]["params"].value("installation_id", "")};
  };

  const auto [client, derived] = start(true);
  EXPECT_EQ(client, derived);
  EXPECT_EQ(FileText(id_file), derived + "\n");
  EXPECT_EQ(FileText(state),
            R"({"client_id":")" + derived + R"(","installation_id":")" + derived + R"("})");

  ASSERT_TRUE(std::filesystem::remove(state));
  ASSERT_TRUE(std::filesystem::remove(id_file));
  EXPECT_EQ(start(false), std::make_pair(derived, derived));

  ASSERT_TRUE(WriteFileReplacing(state, R"({"client_id":"kept-client"})", 0644).ok());
  ASSERT_TRUE(WriteFileReplacing(id_file, "override-7\n", 0644).ok());
  EXPECT_EQ(start(true), std::make_pair(std::string("kept-client"), std::string("override-7")));
  EXPECT_EQ(FileText(state), R"({"client_id":"kept-client","installation_id":"override-7"})");

  ASSERT_TRUE(WriteFileReplacing(state, R"({"client_id":)", 0644).ok());
  EXPECT_EQ(start(false), std::make_pair(derived, derived));
  EXPECT_EQ(FileText(state),
            R"({"client_id":")" + derived + R"(","installation_id":")" + derived + R"("})");
}

// A collector that accepts and never answers, and a closed port: every
// API request with a new player agent (each one an event) is answered, and
// SIGTERM ends the server at once. The API's latency beside a server
// without analytics is measured by bench/analytics.
TEST(Analytics, ACollectorThatNeverAnswersOrAClosedPortHoldsNothingUp) {
  SilentServer silent;
  const std::pair<const char*, std::string> endpoints[] = {
      {"never answers", "http://127.0.0.1:" + std::to_string(silent.port())},
      {"closed port", "http://127.0.0.1:1"}};
  for (const auto& [what, endpoint] : endpoints) {
    SCOPED_TRACE(what);
    ServerProcess server(WithAnalytics(endpoint));
    ASSERT_NE(server.port(), 0);
    for (int i = 0; i < 60; ++i) {
      // From addresses of their own, within the admission limits.
      const std::string source = "127.0.4." + std::to_string(1 + i % 10);
      EXPECT_EQ(Get(server.port(), "/api/status", Agent("lumra-agent/" + std::to_string(i)), source)
                    .status,
                200);
    }
    if (endpoint.ends_with(std::to_string(silent.port()))) {
      ASSERT_TRUE(silent.WaitForConnection(5s)) << "no event was sent";
    }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(server.Stop(), 0);
    const auto took = std::chrono::steady_clock::now() - t0;
    std::printf("[ measured ] %s: SIGTERM to exit %.0f ms\n", what,
                std::chrono::duration<double, std::milli>(took).count());
    // A request to the collector has 4 s; the bound is loose for loaded
    // machines and sanitizer builds.
    EXPECT_LT(took, 2500ms);
  }
}

}  // namespace
}  // namespace lumra::e2e
