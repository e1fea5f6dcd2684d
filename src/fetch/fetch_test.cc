/*
 * Runs real transfers against HTTP servers on loopback addresses and checks what the caller
 * receives, what the server was sent and what is left on disk. A handler given to each server
 * writes the answer to the socket, often as raw bytes, so a test controls the framing, the
 * silences and the end of the connection. Requests come from Get and go to Fetch with a
 * RecordingSink, to FetchToMemory or to FetchToFile; the server's list of requests then tells
 * whether and how often something was sent. Locals that a handler captures by reference are
 * declared before its server, so that they outlive it.
 */
#include "fetch/fetch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "testing/loopback_http_server.h"

namespace lumra::fetch {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

using TestServer = ::lumra::testing::LoopbackHttpServer;
using Received = ::lumra::testing::HttpRequest;

// Keeps the connection open without an answer, so that only the client can end the transfer.
void Silent(int fd, const Received&) { TestServer::WaitForClientClose(fd); }
// Announces 100 bytes but sends 10, so the client has a final head and part of a body and goes on
// waiting for the other 90.
void HeadThenSilent(int fd, const Received&) {
  TestServer::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  TestServer::WaitForClientClose(fd);
}

Request Get(const std::string& url) {
  Request r;
  r.url = url;
  r.total_limit = std::chrono::seconds(10);  // a hang guard for every test
  return r;
}

// RecordingSink notes the calls it gets, in order, and can refuse the head.
class RecordingSink : public Sink {
 public:
  // When set, OnResponse returns this status instead of ok, after it has noted the call.
  std::optional<Status> refuse_head;
  // Holds "head <status>" for a head and a single "data" for a run of body pieces. How libcurl
  // splits a body is not fixed, so noting each piece would make the expected list depend on
  // timing.
  std::vector<std::string> calls;
  std::string body;

  Status OnResponse(const ResponseHead& head) override {
    calls.push_back("head " + std::to_string(head.status));
    return refuse_head.value_or(Status::Ok());
  }
  Status OnData(std::string_view chunk) override {
    if (calls.empty() || calls.back() != "data") calls.push_back("data");
    body.append(chunk);
    return Status::Ok();
  }
};

// The cases cover the ways a body can end (declared length, chunks, close of the connection, none
// at all), an interim response, and an encoding that must be passed on undecoded.
TEST(FetchToMemory, ResponsesOfEveryStatus) {
  const struct {
    const char* name;
    std::string raw;  // what the server sends
    long status;
    std::string body;
    // The name may differ in letter case from the line sent, as "x-tag" does from "X-Tag", because
    // Find ignores case. In the interim case the value must be "final": each new status line
    // starts a fresh head, which drops the headers of the 100 response.
    const char* header;  // one header of the final response: "name=value"
  } cases[] = {
      {"ok", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Tag:   a b \r\n\r\nhello", 200, "hello",
       "x-tag=a b"},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", 404, "nope",
       "Content-Length=4"},
      {"no content", "HTTP/1.1 204 No Content\r\nX-Tag: empty\r\n\r\n", 204, "", "X-Tag=empty"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200,
       "abcde", "Transfer-Encoding=chunked"},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end", 200, "to the end",
       "Connection=close"},
      {"interim first",
       "HTTP/1.1 100 Continue\r\nX-Tag: interim\r\n\r\nHTTP/1.1 201 Created\r\nX-Tag: final\r\n"
       "Content-Length: 2\r\n\r\nok",
       201, "ok", "X-Tag=final"},
      {"gzip is not decoded",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nnot!", 200, "not!",
       "Content-Encoding=gzip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](int fd, const Received&) { TestServer::WriteAll(fd, c.raw); });
    Result<Response> got = FetchToMemory(Get(server.url("/x?y=1")), 1024);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, c.body);
    const std::string header = c.header;
    const size_t eq = header.find('=');
    // The text before the first '=' is the name and the rest is the value. A missing header shows
    // up as "(none)" in the failure message.
    EXPECT_EQ(got->Find(header.substr(0, eq)).value_or("(none)"), header.substr(eq + 1));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target(), "/x?y=1");
  }
}

TEST(Fetch, HeadReachesTheSinkOnceBeforeTheBody) {
  // The redirect has a body of its own, "moved", so a test can tell whether the redirect or its
  // target was delivered. Any path other than the two named ones gets an empty 200.
  TestServer server([](int fd, const Received& r) {
    if (r.target() == "/start") {
      TestServer::Respond(fd, "302 Found", "moved", "Location: /final\r\nX-Hop: 1\r\n");
    } else if (r.target() == "/final") {
      TestServer::Respond(fd, "200 OK", "done");
    } else {
      TestServer::Respond(fd, "200 OK", "");
    }
  });
  {
    // The redirect's head and body stay out of the sink.
    RecordingSink sink;
    ASSERT_TRUE(Fetch(Get(server.url("/start")), sink).ok());
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"head 200", "data"}));
    EXPECT_EQ(sink.body, "done");
  }
  {
    // With redirects off, the 302 is the answer.
    RecordingSink sink;
    Request r = Get(server.url("/start"));
    // With zero redirects a 302 counts as final even though it has a Location, so its head is
    // delivered at the blank line.
    r.max_redirects = 0;
    ASSERT_TRUE(Fetch(r, sink).ok());
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"head 302", "data"}));
    EXPECT_EQ(sink.body, "moved");
  }
  {
    RecordingSink sink;
    ASSERT_TRUE(Fetch(Get(server.url("/empty")), sink).ok());
    // The head is delivered at its blank line and does not wait for a body byte, so an empty body
    // gives a head call and no data call.
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"head 200"}));
  }
  {
    // A refused head ends the transfer with the sink's own error.
    RecordingSink sink;
    sink.refuse_head = Status::Error("not wanted");
    EXPECT_EQ(Fetch(Get(server.url("/final")), sink).message(), "not wanted");
    // The refusal makes the header callback return 0, which libcurl reports as a failure of its
    // own. TransferError puts the sink's error first, hence the message above, and no body
    // follows.
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"head 200"}));
  }
}

TEST(FetchToMemory, RedirectsFollowHttpOnlyAndOnlySoFar) {
  const std::string local_file = fs::temp_directory_path() / "lumra-fetch-local-file";
  // The file exists and is readable, so a transfer that did follow a file URL would succeed and
  // return its content instead of failing for lack of a file.
  ASSERT_TRUE(WriteFileReplacing(local_file, "local secret", 0600).ok());
  TestServer target(
      [](int fd, const Received&) { TestServer::Respond(fd, "200 OK", "elsewhere"); });
  TestServer server([&](int fd, const Received& r) {
    const std::string t = r.target();
    if (t == "/loop") {
      TestServer::Respond(fd, "302 Found", "", "Location: /loop\r\n");
    } else if (t == "/file") {
      TestServer::Respond(fd, "302 Found", "", "Location: file://" + local_file + "\r\n");
    } else if (t == "/ftp") {
      TestServer::Respond(fd, "301 Moved", "", "Location: ftp://" + target.authority() + "/\r\n");
    } else if (t == "/other") {
      TestServer::Respond(fd, "307 Temporary Redirect", "", "Location: " + target.url() + "\r\n");
    }
  });
  {
    Result<Response> got = FetchToMemory(Get(server.url("/other")), 1024);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->body, "elsewhere");
  }
  {
    // The first request and two followed redirects are sent. The third 302 would need one redirect
    // more than allowed, so the transfer fails without requesting it.
    Request r = Get(server.url("/loop"));
    r.max_redirects = 2;
    Result<Response> got = FetchToMemory(r, 1024);
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(server.requests().size(), 4u);  // /other, then /loop and 2 redirects
  }
  // The first two URLs are plain http and lead to another scheme by a redirect, the next two name
  // that scheme directly, and the last two are no usable URLs. Redirects and first requests are
  // restricted by separate libcurl options, so both ways need a case.
  const std::string refused[] = {
      server.url("/file"),
      server.url("/ftp"),
      "file://" + local_file,
      "ftp://" + target.authority() + "/",
      "not a url",
      "",
  };
  for (const std::string& url : refused) {
    SCOPED_TRACE(url);
    Result<Response> got = FetchToMemory(Get(url), 1024);
    ASSERT_FALSE(got.has_value()) << got->body;
    // The wording comes from libcurl, so the test asks only that there is some.
    EXPECT_FALSE(got.error().message().empty());
  }
  EXPECT_EQ(target.requests().size(), 1u);  // only the http redirect reached it
  ::unlink(local_file.c_str());
}

TEST(FetchToMemory, BodyLargerThanTheCapFails) {
  constexpr size_t kCap = 64 * 1024;
  const std::string at_cap(kCap, 'a');
  const std::string over_cap(kCap + 1, 'o');
  const struct {
    const char* name;
    std::string raw;
    bool ok;
  } cases[] = {
      {"declared at the cap",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kCap) + "\r\n\r\n" + at_cap, true},
      {"declared over the cap",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kCap + 1) + "\r\n\r\n" + over_cap,
       false},
      {"declared over, never sent", "HTTP/1.1 404 Not Found\r\nContent-Length: 99999999\r\n\r\n",
       false},
      {"undeclared over the cap", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + over_cap, false},
      {"chunked over the cap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" + at_cap +
           "\r\n1\r\no\r\n0\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](int fd, const Received&) {
      TestServer::WriteAll(fd, c.raw);
      // The server does not close first. In the case that declares 99,999,999 bytes and sends
      // none, the error can therefore only come from the declared length; waiting for the body
      // would end in "timeout" instead.
      TestServer::WaitForClientClose(fd);
    });
    Result<Response> got = FetchToMemory(Get(server.url()), kCap);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->body, at_cap);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "body too large");
    }
  }
}

// The request carries the Host line, the caller's headers in their order,
// and for a POST the length of its body; nothing else.
TEST(Fetch, RequestIsSentAsGiven) {
  TestServer server([](int fd, const Received&) { TestServer::Respond(fd, "200 OK", ""); });
  Request post = Get(server.url("/mp/collect?measurement_id=G-1&api_secret=s"));
  post.method = Method::kPost;
  // X-Empty checks that a header with an empty value is sent rather than dropped: libcurl takes
  // "X-Empty:" as an order to remove the header, so HeaderLines passes "X-Empty;" instead.
  post.headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}, {"X-Last", "z"}};
  post.body = R"({"client_id":"1","events":[]})";
  Request get = Get(server.url("/live.ts"));
  get.http_1_1 = true;
  get.headers = {{"User-Agent", "LUMRA-Recorder/1.0"},
                 {"Cache-Control", "no-cache"},
                 {"Pragma", "no-cache"},
                 {"Accept", "*/*"},
                 {"Connection", "keep-alive"}};
  // With no headers given, libcurl's usual Accept line must be missing too, which leaves the
  // request line and Host.
  Request bare = Get(server.url("/bare"));
  for (const Request* r : {&post, &get, &bare}) {
    RecordingSink sink;
    ASSERT_TRUE(Fetch(*r, sink).ok()) << r->url;
  }
  const std::string host = "Host: " + server.authority() + "\r\n";
  // The fetches ran one after another, so the requests are in the order of the loop: post, get,
  // bare.
  const std::vector<Received> got = server.requests();
  ASSERT_EQ(got.size(), 3u);
  // The whole head is compared, so an added, missing or reordered line fails the test. The 29 is
  // the length in bytes of the JSON body above.
  EXPECT_EQ(got[0].head, "POST /mp/collect?measurement_id=G-1&api_secret=s HTTP/1.1\r\n" + host +
                             "Content-Type: application/json\r\nX-Empty:\r\nX-Last: z\r\n"
                             "Content-Length: 29\r\n");
  EXPECT_EQ(got[0].body, post.body);
  EXPECT_EQ(got[1].head, "GET /live.ts HTTP/1.1\r\n" + host +
                             "User-Agent: LUMRA-Recorder/1.0\r\nCache-Control: no-cache\r\n"
                             "Pragma: no-cache\r\nAccept: */*\r\nConnection: keep-alive\r\n");
  EXPECT_EQ(got[2].head, "GET /bare HTTP/1.1\r\n" + host);
}

TEST(Fetch, HeadersThatWouldBreakTheRequestAreRefused) {
  TestServer server([](int fd, const Received&) { TestServer::Respond(fd, "200 OK", ""); });
  // In order: a line break in the name, a second header smuggled in through the value, a lone line
  // feed, an empty name, a colon in the name and a space in the name.
  const Header bad[] = {
      {"X-A\r\nX-B", "1"}, {"X-A", "1\r\nX-B: 2"}, {"X-A", "1\n"},
      {"", "v"},           {"X:Y", "v"},           {"X A", "v"},
  };
  for (const Header& h : bad) {
    SCOPED_TRACE(h.name + "=" + h.value);
    Request r = Get(server.url());
    r.headers = {h};
    RecordingSink sink;
    EXPECT_EQ(Fetch(r, sink).message(), "invalid header");
  }
  // Headers are checked before the transfer is set up, so no request may have reached the server.
  EXPECT_TRUE(server.requests().empty());
}

// A server that accepts and never answers, and one that sends the head and
// part of the body and then nothing: the time limit, the deadline and the
// stall limit each end the transfer.
TEST(Fetch, LimitsEndATransferThatStops) {
  const std::function<void(int, const Received&)> handlers[] = {Silent, HeadThenSilent};
  for (const auto& handler : handlers) {
    TestServer server(handler);
    {
      Request r = Get(server.url());
      // This replaces the ten seconds set by Get, whereas the deadline and the stall limit below
      // apply beside them; being shorter, they end the transfer first.
      r.total_limit = milliseconds(300);
      RecordingSink sink;
      EXPECT_EQ(Fetch(r, sink).message(), "timeout");
    }
    {
      Request r = Get(server.url());
      r.deadline = SteadyClock::now() + milliseconds(300);
      RecordingSink sink;
      EXPECT_EQ(Fetch(r, sink).message(), "timeout");
    }
    {
      Request r = Get(server.url());
      r.stall_limit = milliseconds(300);
      RecordingSink sink;
      // A message other than "timeout" shows that the stall check in Fetch's loop ended the
      // transfer and not libcurl's timer. With HeadThenSilent the 300 ms count from the last bytes
      // received.
      EXPECT_EQ(Fetch(r, sink).message(), "stalled");
    }
    // One request for each limit: every transfer had sent its request before it was ended.
    EXPECT_EQ(server.requests().size(), 3u);
  }
  TestServer server(Silent);
  Request r = Get(server.url());
  // A deadline already past leaves no time to convert into a libcurl timeout, where zero would
  // mean no limit, so Fetch returns before it opens a connection.
  r.deadline = SteadyClock::now() - milliseconds(1);
  RecordingSink sink;
  EXPECT_EQ(Fetch(r, sink).message(), "timeout");
  EXPECT_TRUE(server.requests().empty());
}

// The stall limit is about silence, not about the length of the transfer: a
// body that keeps trickling in for longer than the limit arrives whole. The
// gaps are a tenth of the limit, so that a loaded machine cannot stretch one
// into a stall.
TEST(Fetch, StallLimitAllowsASlowSteadyBody) {
  // Twelve characters, as the Content-Length below says. At 100 ms before each, the body takes at
  // least 1,200 ms, which is longer than the stall limit of 1,000 ms.
  const std::string body = "trickled bit";
  TestServer server([&body](int fd, const Received&) {
    TestServer::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n");
    for (char c : body) {
      std::this_thread::sleep_for(milliseconds(100));
      TestServer::WriteAll(fd, std::string(1, c));
    }
  });
  Request r = Get(server.url());
  r.stall_limit = milliseconds(1000);
  const SteadyClock::time_point start = SteadyClock::now();
  Result<Response> got = FetchToMemory(r, 1024);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->body, body);
  // Without this check the test could pass on a body that arrived within the limit and so prove
  // nothing about the clock being restarted by each byte.
  EXPECT_GT(SteadyClock::now() - start, r.stall_limit) << "the body came faster than the limit";
}

TEST(Fetch, StopRequestedBeforehandSendsNothing) {
  TestServer server(Silent);
  std::stop_source stop;
  stop.request_stop();
  Request r = Get(server.url());
  r.stop = stop.get_token();
  RecordingSink sink;
  // The token is checked first thing in Fetch, so the silent server does not hold up the call.
  EXPECT_EQ(Fetch(r, sink).message(), "cancelled");
  EXPECT_TRUE(server.requests().empty());
}

// A stop from another thread ends a transfer that waits for a silent
// server, or for the rest of a body, without waiting for any limit. The
// bound below only guards against a hang; the measured time is recorded.
TEST(Fetch, StopFromAnotherThreadEndsTheTransfer) {
  const std::function<void(int, const Received&)> handlers[] = {Silent, HeadThenSilent};
  int round = 0;
  for (const auto& handler : handlers) {
    TestServer server(handler);
    std::stop_source stop;
    // Keeps its initial value when the canceller gives up without asking for a stop, which the
    // check after the join detects.
    std::atomic<SteadyClock::time_point> stopped_at{};
    // Declared after the objects it uses, so that it is joined before they are destroyed on every
    // way out of the loop body.
    std::jthread canceller([&] {
      if (!server.WaitForRequests(1)) return;
      std::this_thread::sleep_for(milliseconds(50));  // let the client settle into its wait
      // Taken before the request, because request_stop runs the wake-up callback itself and Fetch
      // may return before request_stop does.
      stopped_at = SteadyClock::now();
      stop.request_stop();
    });
    Request r = Get(server.url());
    r.stop = stop.get_token();
    RecordingSink sink;
    Status st = Fetch(r, sink);
    // Taken before the join, so that the time the canceller needs to finish is not counted.
    const SteadyClock::time_point returned = SteadyClock::now();
    canceller.join();
    ASSERT_NE(stopped_at.load(), SteadyClock::time_point{});
    EXPECT_EQ(st.message(), "cancelled");
    const auto latency =
        std::chrono::duration_cast<std::chrono::microseconds>(returned - stopped_at.load());
    // One second is below both the 5,000 ms that Fetch's loop waits at most and the ten seconds
    // set by Get, so a stop noticed only when one of those ran out would fail here.
    EXPECT_LT(latency, std::chrono::seconds(1));
    // The round number keeps the two handlers' results apart, since a property recorded again
    // under the same name replaces the earlier value.
    RecordProperty("cancel_latency_us_" + std::to_string(round++),
                   static_cast<int>(latency.count()));
  }
}

TEST(Fetch, ProxyFromTheEnvironmentButNeverForLoopback) {
  TestServer proxy([](int fd, const Received&) { TestServer::Respond(fd, "200 OK", "via proxy"); });
  TestServer direct([](int fd, const Received&) { TestServer::Respond(fd, "200 OK", "direct"); });
  TestServer direct2([](int fd, const Received&) { TestServer::Respond(fd, "200 OK", "direct"); },
                     "127.0.0.2");
  ASSERT_NE(direct2.port(), 0);
  // The environment of this process, restored on the way out.
  struct Env {
    // An absent old value means the variable was not set, which is different from set but empty
    // and is restored by unsetting it.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    // Saves the current value before changing it; a null value removes the variable. The old text
    // is copied because setenv and unsetenv may invalidate the pointer from getenv.
    void Set(const char* name, const char* value) {
      const char* old = ::getenv(name);
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
    // Restores in reverse order, so that a variable set more than once ends with its oldest value.
    // As a destructor it also runs when a failed ASSERT leaves the test early.
    ~Env() {
      for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        if (it->second) {
          ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
          ::unsetenv(it->first.c_str());
        }
      }
    }
  } env;
  env.Set("http_proxy", proxy.url().c_str());
  // Values inherited from the machine would disturb the result: a no_proxy of "*", for one, would
  // keep the first request below away from the proxy.
  for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"})
    env.Set(name, nullptr);

  {
    // Names under .invalid are reserved and never resolve, so an answer can only have come through
    // the proxy.
    Result<Response> got = FetchToMemory(Get("http://lumra-proxy-check.invalid/p"), 1024);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->body, "via proxy");
    ASSERT_EQ(proxy.requests().size(), 1u);
    // rfind with position 0 is a test for a prefix. A client sends a proxy the full URL in the
    // request line, not just the path; the header lines after it are left open.
    EXPECT_EQ(
        proxy.requests()[0].head.rfind("GET http://lumra-proxy-check.invalid/p HTTP/1.1\r\n", 0),
        0u)
        << proxy.requests()[0].head;
  }
  const std::string loopback[] = {
      direct.url(),
      "http://localhost:" + std::to_string(direct.port()) + "/",
      direct2.url(),
  };
  for (const std::string& url : loopback) {
    SCOPED_TRACE(url);
    Result<Response> got = FetchToMemory(Get(url), 1024);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->body, "direct");
  }
  // Still the one request from above: none of the loopback URLs went to the proxy.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// FetchToFile in a directory of its own; `target` starts with old content
// that only a complete download may replace.
class FetchToFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = fs::temp_directory_path() / "lumra-fetch-XXXXXX";
    // mkdtemp writes the chosen name over the X characters in place, so tmpl holds the real path
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    target_ = dir_ + "/logo.png";
    // Mode 0600 differs from the 0644 that FetchToFile promises, so a test can tell the new file's
    // permissions from the old one's.
    ASSERT_TRUE(WriteFileReplacing(target_, "old", 0600).ok());
  }
  void TearDown() override {
    // With an error code, remove_all reports a failed cleanup here instead of throwing.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Sorted, because a directory is listed in no particular order and the tests compare the whole
  // list.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Content() const {
    Result<std::string> got = ReadFile(target_);
    // An unreadable file gives its error in parentheses, which matches no expected content and
    // shows the reason in the test output.
    return got ? *got : "(" + got.error().message() + ")";
  }

  std::string dir_;
  std::string target_;
};

TEST_F(FetchToFileTest, CompleteBodyReplacesTheFile) {
  const std::string body(100000, 'p');
  TestServer server([&](int fd, const Received&) { TestServer::Respond(fd, "200 OK", body); });
  // The cap equals the body's size, so this also checks that a body of exactly the largest size is
  // accepted.
  ASSERT_TRUE(FetchToFile(Get(server.url()), target_, body.size()).ok());
  EXPECT_EQ(Content(), body);
  struct stat st {};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  // The mask drops the file type bits. The mode is set with fchmod, so the umask of the process
  // does not alter it.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"logo.png"}));
}

TEST_F(FetchToFileTest, AnyFailureLeavesTheFileAndNoTemporary) {
  const struct {
    const char* name;
    std::string raw;
    // Null where the message is libcurl's own; then only the failure itself is required.
    const char* error;
  } cases[] = {
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!", "http status 404"},
      {"not modified", "HTTP/1.1 304 Not Modified\r\n\r\n", "http status 304"},
      {"empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "empty body"},
      {"declared too large", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n0123456789x",
       "body too large"},
      {"too large", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n0123456789x", "body too large"},
      {"short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n01234", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](int fd, const Received&) { TestServer::WriteAll(fd, c.raw); });
    // With a cap of 10, the declared 11 bytes are refused at the head, before a temporary file
    // exists. The undeclared 11 are refused while being written, and the empty body only at
    // Commit, so in those two cases there is a temporary file to remove.
    Status st = FetchToFile(Get(server.url()), target_, 10);
    ASSERT_FALSE(st.ok());
    if (c.error != nullptr) {
      EXPECT_EQ(st.message(), c.error);
    }
    EXPECT_EQ(Content(), "old");
    EXPECT_EQ(Entries(), (std::vector<std::string>{"logo.png"}));
  }
  {
    TestServer server(HeadThenSilent);
    Request r = Get(server.url());
    // The server has sent 10 bytes by then, so the stall ends a download whose temporary file has
    // already been created.
    r.stall_limit = milliseconds(300);
    EXPECT_EQ(FetchToFile(r, target_, 1000).message(), "stalled");
    EXPECT_EQ(Content(), "old");
    EXPECT_EQ(Entries(), (std::vector<std::string>{"logo.png"}));
  }
  // Nothing is expected to listen on port 1, so the call fails before a head arrives and before a
  // file would be created.
  EXPECT_FALSE(FetchToFile(Get("http://127.0.0.1:1/"), dir_ + "/missing/logo.png", 10).ok());
}

// A stop while the body is being written removes the temporary file that
// already holds part of it.
TEST_F(FetchToFileTest, StopMidBodyRemovesTheTemporary) {
  std::stop_source stop;
  bool temporary_seen = false;  // written by the server thread, read after it ends
  // Declared outside the block, so that the result is checked after the server is gone and its
  // handler no longer writes temporary_seen.
  Status st;
  {
    TestServer server([&](int fd, const Received&) {
      TestServer::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
      // Five seconds is less than the ten set by Get. If no temporary file appears, the stop is
      // still requested in time and the test fails on temporary_seen instead of on the message.
      const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
      while (!temporary_seen && SteadyClock::now() < deadline) {
        // Two entries are logo.png and the temporary file, which FileSink creates once it has
        // accepted the head.
        temporary_seen = Entries().size() == 2;
        if (!temporary_seen) std::this_thread::sleep_for(milliseconds(5));
      }
      stop.request_stop();
      // Keeps the connection open after the stop, so that the transfer ends by the stop and not
      // because the server closed early.
      TestServer::WaitForClientClose(fd);
    });
    Request r = Get(server.url());
    r.stop = stop.get_token();
    st = FetchToFile(r, target_, 1000);
  }
  EXPECT_EQ(st.message(), "cancelled");
  EXPECT_TRUE(temporary_seen);
  EXPECT_EQ(Content(), "old");
  // The sink lives inside FetchToFile, and its destructor removes the uncommitted file before the
  // call returns, so no waiting is needed here.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"logo.png"}));
}

}  // namespace
}  // namespace lumra::fetch
