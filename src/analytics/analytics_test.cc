// The sender against a collector on loopback that records every request,
// one that accepts connections and never answers, and the agent throttle on
// a clock the test moves.
#include "analytics/analytics.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analytics/client.h"
#include "base/clock_testing.h"
#include "base/fd.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "testing/log_lines.h"
#include "testing/loopback_http_server.h"
#include "testing/temp_dir.h"

namespace lumra::analytics {
namespace {

using namespace std::chrono_literals;
using ::lumra::testing::LoopbackHttpServer;
using ::lumra::testing::SilentListener;
using ::lumra::testing::TempDir;

// A collector that answers every request with `status` and records it.
class Collector {
 public:
  explicit Collector(std::string status = "204 No Content")
      : server_([status](int fd, const ::lumra::testing::HttpRequest&) {
          LoopbackHttpServer::Respond(fd, status, "");
        }) {}
  std::string endpoint() const { return "http://" + server_.authority(); }
  LoopbackHttpServer& server() { return server_; }

  // The bodies of the first n requests, once they have come (empty when
  // they have not within 10 s).
  std::vector<nlohmann::json> Events(size_t n) {
    if (!server_.WaitForRequests(n, 10s)) return {};
    std::vector<nlohmann::json> out;
    for (const auto& r : server_.requests()) {
      out.push_back(nlohmann::json::parse(r.body, nullptr, false));
    }
    return out;
  }

 private:
  LoopbackHttpServer server_;
};

ClientFields Fields(std::string id = "G-TEST123", std::string secret = "s3cr3t_Val-ue") {
  return ClientFields{std::move(id), std::move(secret), "client-1", "install-1",
                      "linux_nas",   "arm",             "VERSION 9"};
}

TEST(NormalizeUserAgent, OnlyThePlayersAgentsCutAtACharacterBoundary) {
  const std::string long_ascii = "LUMRA/" + std::string(150, 'x');
  // 99 ASCII bytes, then a 2-byte character that byte 100 would split.
  const std::string split = "lumra" + std::string(94, 'a') + "\xC3\xA9" + "tail";
  // A 4-byte character that starts at byte 98.
  const std::string split4 = "lumra" + std::string(93, 'b') + "\xF0\x9F\x93\xBA" + "tv";
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"   \t", ""},
      {"LumraPlayer/2.1 (Android 14)", "LumraPlayer/2.1 (Android 14)"},
      {"  lUmRa-tv/1 \r\n", "lUmRa-tv/1"},
      {"lumra", "lumra"},
      {"lumr", ""},
      {"Mozilla/5.0 (X11; Linux x86_64) LumraPlayer/2", ""},
      {"xlumra/1", ""},
      {long_ascii, long_ascii.substr(0, 100)},
      {split, split.substr(0, 99)},
      {split4, split4.substr(0, 98)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string got = normalizeAnalyticsUserAgent(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(IsValidUTF8(got));
    EXPECT_EQ(normalizeAnalyticsUserAgent(got), got);  // a reported agent stays as it is
  }
}

// The request: POST to /mp/collect with the ID and the secret as the
// query (percent-encoded, so that "&" or "=" in them cannot add or change a
// query key; real values pass unchanged), the JSON content type, and the
// body with sorted keys and the common parameters.
TEST(AnalyticsClient, PostsEachEventToTheCollectPath) {
  const struct {
    const char* id;
    const char* secret;
    const char* query;
  } cases[] = {
      {"G-TEST123", "s3cr3t_Val-ue", "measurement_id=G-TEST123&api_secret=s3cr3t_Val-ue"},
      {"G-1&api_secret=x", "a=b&c #+%",
       "measurement_id=G-1%26api_secret%3Dx&api_secret=a%3Db%26c%20%23%2B%25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Collector collector;
    ClientOptions options;
    options.endpoint = collector.endpoint() + "/";  // a trailing slash adds no second one
    analyticsClient client(Fields(c.id, c.secret), options);
    nlohmann::json params = nlohmann::json::object();
    params["format"] = "hls";
    params["duration"] = 3600;
    params["ua"] = "LumraPlayer/2 \"quoted\" <b>";
    client.logEvent("record_start", params);
    client.logEvent("record_stop");
    ASSERT_TRUE(collector.server().WaitForRequests(2, 10s));
    const auto requests = collector.server().requests();
    for (const auto& r : requests) {
      EXPECT_TRUE(r.head.starts_with("POST /mp/collect?" + std::string(c.query) + " HTTP/1.1\r\n"))
          << r.head;
      EXPECT_NE(r.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos)
          << r.head;
    }
    // The collector reads the values back as they were.
    const std::string target = requests[0].target();
    const std::string query = target.substr(target.find('?') + 1);
    const size_t amp = query.find("&api_secret=");
    std::string id, secret;
    ASSERT_TRUE(QueryUnescape(query.substr(15, amp - 15), &id));
    ASSERT_TRUE(QueryUnescape(query.substr(amp + 12), &secret));
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(secret, c.secret);

    EXPECT_EQ(requests[0].body,
              R"({"client_id":"client-1","events":[{"name":"record_start","params":{"arch":"arm",)"
              R"("duration":3600,"format":"hls","installation_id":"install-1",)"
              R"("platform":"linux_nas","server_build":"VERSION 9",)"
              R"("ua":"LumraPlayer/2 \"quoted\" \u003cb\u003e"}}]})");
    EXPECT_EQ(requests[1].body,
              R"({"client_id":"client-1","events":[{"name":"record_stop","params":{"arch":"arm",)"
              R"("installation_id":"install-1","platform":"linux_nas",)"
              R"("server_build":"VERSION 9"}}]})");
  }
}

// An error answer is neither retried nor logged, and an event without a
// name is not sent.
TEST(AnalyticsClient, ErrorAnswersAreNeitherRetriedNorLogged) {
  ::lumra::testing::LogLines log;
  Collector collector("500 Internal Server Error");
  analyticsClient client(Fields(), ClientOptions{collector.endpoint()});
  client.logEvent("first");
  client.logEvent("");
  client.logEvent("second");
  const std::vector<nlohmann::json> events = collector.Events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["events"][0]["name"], "first");
  EXPECT_EQ(events[1]["events"][0]["name"], "second");
  client.Stop();
  EXPECT_EQ(collector.server().ConnectionsBefore(), 2);
  EXPECT_EQ(log.All(), "");
}

// A collector that never answers holds the one request in flight; further
// events fill the small queue and are then dropped at once, and Stop
// cancels the hanging request instead of waiting out its 4 s.
TEST(AnalyticsClient, FullQueueDropsAndStopDoesNotWaitForAHangingCollector) {
  SilentListener silent;
  ClientOptions options{silent.endpoint(), /*queue_capacity=*/4};
  analyticsClient client(Fields(), options);
  for (int i = 0; i < 50; ++i) client.logEvent("e" + std::to_string(i));
  // One in flight or still queued, four queued: 45 or 46 dropped.
  EXPECT_GE(client.dropped(), 45u);
  EXPECT_LE(client.dropped(), 46u);
  // The first request has connected and waits for an answer.
  ASSERT_TRUE(silent.WaitForConnection(5s));
  const auto start = std::chrono::steady_clock::now();
  client.Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("[ measured ] stop during a hanging request: %.1f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
  // The request's own limit is 4 s; the bound is loose for loaded machines
  // and sanitizer builds.
  EXPECT_LT(took, 2s);
  client.logEvent("after stop");
  EXPECT_LE(client.dropped(), 46u);
}

// The closed port: a refused connection costs the sender nothing, and the
// next event goes out as usual.
TEST(AnalyticsClient, AClosedPortIsIgnored) {
  Collector collector;
  analyticsClient refused(Fields(), ClientOptions{"http://127.0.0.1:1"});
  refused.logEvent("lost");
  refused.Stop();
  analyticsClient client(Fields(), ClientOptions{collector.endpoint()});
  client.logEvent("kept");
  ASSERT_EQ(collector.Events(1).size(), 1u);
}

class AnalyticsTest : public ::testing::Test {
 protected:
  settings::Config Config() {
    settings::Config cfg;
    cfg.DataDir = dir_.Sub("data");
    cfg.GA4MeasurementID = "G-TEST";
    cfg.GA4APISecret = "secret";
    cfg.GA4Endpoint = collector_.endpoint();
    cfg.BuildVersion = "v1";
    return cfg;
  }
  // The (ua, src) of each client_agent event among the first n requests.
  std::vector<std::pair<std::string, std::string>> Agents(size_t n) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const nlohmann::json& body : collector_.Events(n)) {
      const nlohmann::json& e = body["events"][0];
      EXPECT_EQ(e["name"], "client_agent");
      out.emplace_back(e["params"].value("ua", "?"), e["params"].value("src", "?"));
    }
    return out;
  }

  TempDir dir_;
  Collector collector_;
  ManualClock clock_;
};

TEST_F(AnalyticsTest, OffUnlessBothSettingsAreGiven) {
  ::lumra::testing::LogLines log;
  for (const bool id_only : {true, false}) {
    SCOPED_TRACE(id_only ? "only the ID" : "only the secret");
    settings::Config cfg = Config();
    (id_only ? cfg.GA4APISecret : cfg.GA4MeasurementID).clear();
    Analytics analytics;
    analytics.Start(cfg);
    EXPECT_FALSE(analytics.enabled());
    analytics.ServerStarted(9090);
    analytics.trackAnalyticsUserAgent("LumraPlayer/1", "api");
    EXPECT_FALSE(std::filesystem::exists(cfg.DataDir));
  }
  EXPECT_EQ(log.All(), "");
  EXPECT_EQ(collector_.server().ConnectionsBefore(), 0);
}

TEST_F(AnalyticsTest, StartLogsTheSwitch) {
  ::lumra::testing::LogLines log;
  {
    Analytics analytics;
    analytics.Start(Config());
    EXPECT_TRUE(analytics.enabled());
  }
  const std::string id = nlohmann::json::parse(
      std::ifstream(dir_.Sub("data/analytics.json")))["installation_id"];
  settings::Config blocked = Config();
  blocked.DataDir = dir_.Sub("data/analytics.json/sub");  // under a file
  Analytics off;
  off.Start(blocked);
  EXPECT_FALSE(off.enabled());
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u) << log.All();
  EXPECT_EQ(lines[0], "analytics enabled: installation_id=" + id + " platform=linux_nas arch=" +
                          std::string(BuildArch()) + " build=v1");
  EXPECT_TRUE(lines[1].starts_with("analytics disabled: ")) << lines[1];
}

// Each agent is reported once per 12 hours of the clock; a second agent
// and a second source have their own report. The last call of each step
// reports a new agent, so that an extra event would show before it.
TEST_F(AnalyticsTest, EachAgentOncePerTwelveHours) {
  AnalyticsOptions options;
  options.clock = &clock_;
  Analytics analytics(options);
  analytics.Start(Config());
  analytics.trackAnalyticsUserAgent("LumraPlayer/1", "api");
  analytics.trackAnalyticsUserAgent("LumraPlayer/1", "api");
  analytics.trackAnalyticsUserAgent("LumraPlayer/1", "stream");
  analytics.trackAnalyticsUserAgent("", "api");
  clock_.Advance(12h - 1s);
  analytics.trackAnalyticsUserAgent("LumraPlayer/1", "api");
  analytics.trackAnalyticsUserAgent("LumraTV/3", "stream");
  clock_.Advance(1s);
  analytics.trackAnalyticsUserAgent("LumraPlayer/1", "stream");
  analytics.trackAnalyticsUserAgent("LumraTV/3", "api");
  analytics.trackAnalyticsUserAgent("lumra-last", "api");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"LumraPlayer/1", "api"}, {"LumraTV/3", "stream"}, {"LumraPlayer/1", "stream"},
      {"lumra-last", "api"}};
  EXPECT_EQ(Agents(want.size()), want);
}

// Many threads see the same new agent at once: exactly one report.
TEST_F(AnalyticsTest, OneReportWhenManyThreadsSeeANewAgent) {
  AnalyticsOptions options;
  options.clock = &clock_;
  Analytics analytics(options);
  analytics.Start(Config());
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&analytics] {
        for (int i = 0; i < 200; ++i) analytics.trackAnalyticsUserAgent("LumraPlayer/1", "api");
      });
    }
  }
  analytics.trackAnalyticsUserAgent("lumra-last", "api");
  const std::vector<std::pair<std::string, std::string>> want = {{"LumraPlayer/1", "api"},
                                                                  {"lumra-last", "api"}};
  EXPECT_EQ(Agents(want.size()), want);
}

// Agents whose report is 12 hours old are forgotten when a new one comes;
// while the table is full of fresh agents a new one is not reported.
TEST_F(AnalyticsTest, AgedAgentsAreForgottenAndTheTableIsBounded) {
  AnalyticsOptions options;
  options.clock = &clock_;
  options.max_agents = 2;
  Analytics analytics(options);
  analytics.Start(Config());
  analytics.trackAnalyticsUserAgent("lumra-a", "api");
  analytics.trackAnalyticsUserAgent("lumra-b", "api");
  analytics.trackAnalyticsUserAgent("lumra-c", "api");  // full: not reported
  EXPECT_EQ(analytics.TrackedAgents(), 2u);
  clock_.Advance(12h);
  analytics.trackAnalyticsUserAgent("lumra-d", "api");
  EXPECT_EQ(analytics.TrackedAgents(), 1u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"lumra-a", "api"}, {"lumra-b", "api"}, {"lumra-d", "api"}};
  EXPECT_EQ(Agents(want.size()), want);
}

// The events of the other subsystems, with their parameters; the user
// agent only when there is one.
TEST_F(AnalyticsTest, EventParameters) {
  Analytics analytics;
  analytics.Start(Config());
  analytics.ServerStarted(9090);
  analytics.RecordStarted("hls", 600, "");
  analytics.RecordScheduled("ts", 30, 1700000000, "LumraPlayer/1");
  analytics.RecordStopped();
  const std::vector<nlohmann::json> bodies = collector_.Events(4);
  ASSERT_EQ(bodies.size(), 4u);
  const struct {
    const char* name;
    nlohmann::json extra;
  } want[] = {
      {"server_start", {{"port", 9090}}},
      {"record_start", {{"format", "hls"}, {"duration", 600}}},
      {"record_scheduled",
       {{"format", "ts"}, {"duration", 30}, {"start", 1700000000}, {"ua", "LumraPlayer/1"}}},
      {"record_stop", nlohmann::json::object()},
  };
  for (size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    const nlohmann::json& e = bodies[i]["events"][0];
    EXPECT_EQ(e["name"], want[i].name);
    nlohmann::json params = e["params"];
    for (const char* common : {"installation_id", "platform", "arch", "server_build"}) {
      EXPECT_TRUE(params.contains(common)) << common;
      params.erase(common);
    }
    EXPECT_EQ(params, want[i].extra);
  }
}

}  // namespace
}  // namespace lumra::analytics
