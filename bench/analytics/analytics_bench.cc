// API latency with usage analytics on, beside the same requests to a
// server with analytics off, measured in one run.
//
// Starts three servers on free loopback ports: analytics off; analytics on
// with a collector that accepts connections and never answers (a listener
// of this process that never calls accept); analytics on with the
// collector's port closed (127.0.0.1:1). Every request is GET /api/status
// with a new player agent ("lumra-bench/<n>"), so that each one is an event
// for the servers with analytics on. The servers take turns in every round,
// each round starting with the next one, so that a change in the machine's
// load touches all three alike. Every connection comes from its own
// loopback source address (127.0.61.x). Prints the median, 95th and 99th
// percentile and the maximum per server, and the time from SIGTERM to the
// exit of each at the end.
//
// Usage: lumra_analytics_bench [server binary] [rounds] [requests per round]
//   server binary        default: the lumra-server of this build
//   rounds               default: 10 (3 to 100)
//   requests per round   default: 50 (10 to 1000)
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/fd.h"
#include "bench/common/address_pool.h"
#include "bench/common/bench_process.h"
#include "bench/common/exchange.h"
#include "bench/common/series.h"
#include "bench/common/server_under_test.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using lumra::benchutil::AddressPool;
using lumra::benchutil::Series;
using lumra::benchutil::ServerUnderTest;

std::atomic<bool> g_interrupted{false};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A listener on 127.0.0.1 that never accepts: connections wait in its
// backlog (large enough for every event of the run) and hear nothing.
struct SilentCollector {
  lumra::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port = 0;
  SilentCollector() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::listen(fd.get(), 4096) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
};

struct Target {
  const char* name;
  std::vector<std::string> args;
  std::unique_ptr<lumra::benchutil::BenchTempDir> dir;
  std::unique_ptr<ServerUnderTest> server;
  int port = 0;
  Series ms;
  int errors = 0;
};

int Run(const std::string& binary, int rounds, int per_round) {
  SilentCollector silent;
  if (silent.port == 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }
  const std::vector<std::string> on = {"-ga4-measurement-id", "G-BENCH", "-ga4-api-secret",
                                       "bench-secret"};
  std::array<Target, 3> targets{};
  targets[0].name = "analytics off";
  targets[1].name = "collector never answers";
  targets[1].args = on;
  targets[1].args.insert(targets[1].args.end(),
                         {"-ga4-endpoint", "http://127.0.0.1:" + std::to_string(silent.port)});
  targets[2].name = "collector port closed";
  targets[2].args = on;
  targets[2].args.insert(targets[2].args.end(), {"-ga4-endpoint", "http://127.0.0.1:1"});
  for (Target& t : targets) {
    t.dir = std::make_unique<lumra::benchutil::BenchTempDir>("lumra-analytics-bench-");
    if (t.dir->path().empty()) return 1;
    t.server = std::make_unique<ServerUnderTest>(binary, t.dir->Sub("data"), t.dir->Sub("rec"),
                                                 t.args);
    t.port = t.server->WaitListening(milliseconds(60'000), g_interrupted);
    if (t.port == 0) {
      std::fprintf(stderr, "%s: the server did not start:\n%s\n", t.name,
                   t.server->output().c_str());
      return 1;
    }
  }

  AddressPool pool(*lumra::benchutil::ParseIPv4("127.0.61.1"), 250, milliseconds(400));
  int agent = 0;
  for (int round = 0; round < rounds && !g_interrupted.load(); ++round) {
    for (size_t k = 0; k < targets.size(); ++k) {
      Target& t = targets[(round + k) % targets.size()];
      for (int i = 0; i < per_round && !g_interrupted.load(); ++i) {
        const std::string request = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "User-Agent: lumra-bench/" +
                                    std::to_string(agent++) + "\r\n\r\n";
        const lumra::benchutil::Reply reply = lumra::benchutil::Exchange(
            pool, static_cast<uint16_t>(t.port), request, g_interrupted);
        if (!reply.error.empty() || !reply.bytes.starts_with("HTTP/1.1 200 ")) {
          ++t.errors;
          continue;
        }
        t.ms.Add(reply.ms);
      }
    }
  }

  std::printf("GET /api/status with a new player agent each time, %d rounds of %d per server\n",
              rounds, per_round);
  std::printf("%-26s %8s %8s %8s %8s %8s %7s\n", "server", "n", "median", "p95", "p99", "max",
              "errors");
  for (const Target& t : targets) {
    std::printf("%-26s %8zu %8.3f %8.3f %8.3f %8.3f %7d\n", t.name, t.ms.size(), t.ms.Median(),
                t.ms.Percentile(95), t.ms.Percentile(99), t.ms.Max(), t.errors);
  }
  std::printf("(milliseconds, connect to the last byte)\n");
  for (Target& t : targets) {
    const auto t0 = Clock::now();
    t.server.reset();  // SIGTERM, then waits for the exit
    std::printf("%s: SIGTERM to exit %.1f ms\n", t.name, Ms(Clock::now() - t0));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : LUMRA_SERVER_BINARY;
  const int rounds = argc > 2 ? std::clamp(std::atoi(argv[2]), 3, 100) : 10;
  const int per_round = argc > 3 ? std::clamp(std::atoi(argv[3]), 10, 1000) : 50;
  return lumra::benchutil::RunServerBenchmark(g_interrupted, {binary},
                                              [&] { return Run(binary, rounds, per_round); });
}
