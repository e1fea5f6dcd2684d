// Status line latency under a listing.
//
// The schedule file "scheduled_programs.json" of a fresh data directory is
// filled before the server starts with 1,000 entries starting from a day
// ahead, each with a metadata string of titles and an overview (no logo,
// so no listing downloads anything). Then, in two phases:
//  - idle: N "recordingStatus" exchanges over the line protocol (connect,
//    send, read to the close), one every 20 ms;
//  - under a listing: the same while another thread runs
//    "listScheduledRecordings" and GET /api/scheduled back to back (each
//    listing writes the 1,000 scheduled metadata sidecars).
// Every status exchange is paired with the same exchange against the
// reference, a minimal line server of this benchmark on loopback (accept,
// read a line, write a fixed 200-byte line, close), so that both see the
// same load. Every status line read back must count the 1,000 entries;
// every listing must hold 1,000 entries.
//
// Prints median, p99 and worst of each, the ratios to the reference, the
// listings' own durations, the server's CPU time over the phases and its
// VmHWM.
#include "bench/schedule/status_line.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "bench/common/address_pool.h"
#include "bench/common/exchange.h"
#include "bench/common/proc_stats.h"
#include "bench/common/series.h"
#include "bench/common/server_under_test.h"
#include "library/metadata.h"

namespace lumra::schedbench {
namespace {

using Steady = std::chrono::steady_clock;
using benchutil::AddressPool;
using benchutil::Reply;
using benchutil::Series;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kStatusRequest[] = "recordingStatus\n";
constexpr char kListRequest[] = "listScheduledRecordings\n";
constexpr char kScheduledRequest[] =
    "GET /api/scheduled HTTP/1.1\r\nHost: 192.168.1.20:9090\r\n\r\n";
constexpr milliseconds kPollEvery{20};
constexpr int kReferenceLineBytes = 200;

size_t CountOf(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// WriteSchedule writes the schedule file of `entries` entries, one every
// 10 minutes from a day ahead, 40 channels in turn.
bool WriteSchedule(const std::string& path, int entries) {
  const long long first =
      std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() +
      86'400;
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < entries; ++i) {
    const int channel = 1 + i % 40;
    library::recordingMetadata m;
    m.ChannelTitle = "Channel " + std::to_string(channel);
    m.ProgramTitle = "Evening Programme " + std::to_string(i);
    m.Overview =
        "A programme from the channel's guide, with a description long enough to look like a real "
        "entry: cast, plot and a line about the series.";
    const std::string metadata = library::encodeRecordingMetadata(m);
    if (metadata.empty()) return false;
    list.push_back("http://127.0.0.1:9/channel" + std::to_string(channel) + "/live.ts|Channel" +
                   std::to_string(channel) + "_Programme" + std::to_string(i) + "|" +
                   std::to_string(first + 600LL * i) + "|3600|" + metadata);
  }
  return WriteFileReplacing(path, list.dump(), 0644).ok();
}

// ReferenceLineServer: accept, read one line, write a fixed 200-byte line,
// close; one connection at a time on a thread of its own, on 127.0.0.1.
class ReferenceLineServer {
 public:
  ReferenceLineServer() : line_(kReferenceLineBytes - 1, 'x') {
    line_ += '\n';
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = benchutil::MakeSockaddr(0x7f000001, 0);
    socklen_t len = sizeof(a);
    if (!listener_.valid() ||
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(listener_.get(), 64) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  uint16_t port() const { return port_; }
  const std::string& line() const { return line_; }

 private:
  void Run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.valid()) Answer(conn.get());
    }
  }
  void Answer(int fd) {
    char buf[512];
    std::string got;
    const auto deadline = Steady::now() + seconds(5);
    while (got.find('\n') == std::string::npos && got.size() < 4096) {
      if (Steady::now() >= deadline) return;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
    ::send(fd, line_.data(), line_.size(), MSG_NOSIGNAL);
  }

  std::string line_;
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::jthread thread_;  // last: stops before the members it uses go
};

// The listings' own figures, filled by the listing thread.
struct Listings {
  Series line_ms, http_ms;
  std::string error;
};

// ListBackToBack runs the two listings in turn until stop (at most 10,000
// listings and 10 minutes), checking that each holds `entries` entries.
void ListBackToBack(const std::stop_token& stop, uint16_t port, int entries,
                    const std::atomic<bool>& interrupted, Listings* out) {
  AddressPool pool(*benchutil::ParseIPv4("127.0.65.1"), 100, milliseconds(400));
  const auto deadline = Steady::now() + std::chrono::minutes(10);
  for (int i = 0; i < 10'000 && !stop.stop_requested() && Steady::now() < deadline; ++i) {
    const bool line = i % 2 == 0;
    const Reply r =
        benchutil::Exchange(pool, port, line ? kListRequest : kScheduledRequest, interrupted);
    if (!r.error.empty()) {
      out->error = r.error;
      return;
    }
    const size_t got = line ? CountOf(r.bytes, "\n") : CountOf(r.bytes, "{\"url\":\"http://");
    if (got != static_cast<size_t>(entries)) {
      out->error = std::string(line ? "listScheduledRecordings" : "GET /api/scheduled") +
                   " listed " + std::to_string(got) + " entries: " + r.bytes.substr(0, 300);
      return;
    }
    (line ? out->line_ms : out->http_ms).Add(r.ms);
  }
}

struct Phase {
  Series server, reference;
};

// Poll runs `polls` pairs of exchanges (the server's status line, then the
// reference), one pair every kPollEvery. Returns the error, empty when every
// reply was right.
std::string Poll(AddressPool& pool, uint16_t port, const ReferenceLineServer& reference, int polls,
                 const std::string& count_key, const std::atomic<bool>& interrupted, Phase* out) {
  auto next = Steady::now();
  for (int i = 0; i < polls && !interrupted.load(); ++i) {
    std::this_thread::sleep_until(next);
    next += kPollEvery;
    const Reply s = benchutil::Exchange(pool, port, kStatusRequest, interrupted);
    if (!s.error.empty()) return "recordingStatus: " + s.error;
    if (s.bytes.find(count_key) == std::string::npos || !s.bytes.ends_with("}\n")) {
      return "the status line does not hold " + count_key + ": " + s.bytes;
    }
    const Reply r = benchutil::Exchange(pool, reference.port(), kStatusRequest, interrupted);
    if (!r.error.empty() || r.bytes != reference.line()) return "reference: " + r.error;
    out->server.Add(s.ms);
    out->reference.Add(r.ms);
  }
  return interrupted.load() ? "interrupted" : "";
}

void PrintSeries(const char* name, const Series& s, const Series& ref) {
  const double m = std::max(ref.Median(), 1e-9), p = std::max(ref.Percentile(99), 1e-9),
               w = std::max(ref.Max(), 1e-9);
  std::printf("%-36s %8.3f %8.3f %8.3f   %6.2fx %6.2fx %6.2fx\n", name, s.Median(),
              s.Percentile(99), s.Max(), s.Median() / m, s.Percentile(99) / p, s.Max() / w);
}

size_t CountSidecars(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with(".meta.json")) ++n;
  }
  return n;
}

}  // namespace

int RunStatusLine(const std::string& binary, const StatusLineOptions& options,
                  const std::atomic<bool>& interrupted) {
  benchutil::BenchTempDir tmp("lumra_status_line_bench_");
  std::error_code ec;
  if (tmp.path().empty() || !std::filesystem::create_directories(tmp.Sub("data"), ec) ||
      !std::filesystem::create_directories(tmp.Sub("recordings"), ec) ||
      !WriteSchedule(tmp.Sub("data/scheduled_programs.json"), options.entries)) {
    std::fprintf(stderr, "cannot make the temporary directories and the schedule file\n");
    return 1;
  }
  ReferenceLineServer reference;
  if (reference.port() == 0) {
    std::fprintf(stderr, "the reference line server cannot listen\n");
    return 1;
  }
  benchutil::ServerUnderTest server(binary, tmp.Sub("data"), tmp.Sub("recordings"));
  const int listening = server.WaitListening(milliseconds(60'000), interrupted);
  if (listening == 0) {
    std::fprintf(stderr, "the server did not start listening; it wrote:\n%s\n",
                 server.output().c_str());
    return 1;
  }
  const uint16_t port = static_cast<uint16_t>(listening);
  benchutil::WaitQuiet(server.pid(), milliseconds(15'000), interrupted);
  const std::string count_key = "\"scheduledCount\":" + std::to_string(options.entries) + ",";

  AddressPool pool(*benchutil::ParseIPv4("127.0.64.1"), 100, milliseconds(400));
  const Result<long long> cpu_before = benchutil::CpuTicks(server.pid());
  Phase idle, listing;
  std::string error = Poll(pool, port, reference, options.polls, count_key, interrupted, &idle);
  Listings listings;
  if (error.empty()) {
    std::jthread lister([&](std::stop_token stop) {
      ListBackToBack(stop, port, options.entries, interrupted, &listings);
    });
    // The polls begin once the first listing is under way.
    std::this_thread::sleep_for(milliseconds(50));
    error = Poll(pool, port, reference, options.polls, count_key, interrupted, &listing);
    lister.request_stop();
  }
  if (error.empty()) error = listings.error;
  if (error.empty() && listings.line_ms.empty()) error = "no listing ended during the polls";
  if (!error.empty()) {
    std::fprintf(stderr, "%s\nthe server wrote (start):\n%.4000s\n", error.c_str(),
                 server.output().c_str());
    return 1;
  }
  const Result<long long> cpu_after = benchutil::CpuTicks(server.pid());
  const Result<long long> hwm = benchutil::VmHWMKiB(server.pid());
  const size_t sidecars = CountSidecars(tmp.Sub("recordings"));

  std::printf(
      "%d scheduled entries with titles and an overview, no logo; %d status polls per "
      "phase, one every %lld ms, each paired with the reference\n",
      options.entries, options.polls, static_cast<long long>(kPollEvery.count()));
  std::printf(
      "reference: a line server of this benchmark (accept, read a line, write %d bytes, "
      "close)\n",
      kReferenceLineBytes);
  std::printf("\n%-36s %8s %8s %8s   %7s %7s %7s\n", "ms, connect to close", "median", "p99",
              "worst", "x ref", "x ref", "x ref");
  PrintSeries("recordingStatus, idle", idle.server, idle.reference);
  PrintSeries("reference, idle", idle.reference, idle.reference);
  PrintSeries("recordingStatus, under a listing", listing.server, listing.reference);
  PrintSeries("reference, under a listing", listing.reference, listing.reference);
  std::printf("recordingStatus under a listing / idle: median %.2fx, p99 %.2fx\n",
              listing.server.Median() / std::max(idle.server.Median(), 1e-9),
              listing.server.Percentile(99) / std::max(idle.server.Percentile(99), 1e-9));
  std::printf(
      "listings during the polls: %zu listScheduledRecordings, median %.1f ms; %zu GET "
      "/api/scheduled, median %.1f ms\n",
      listings.line_ms.size(), listings.line_ms.Median(), listings.http_ms.size(),
      listings.http_ms.Median());
  std::printf("scheduled metadata sidecars in the recordings directory: %zu\n", sidecars);
  if (cpu_before && cpu_after) {
    std::printf("server CPU over both phases: %.2f s\n",
                static_cast<double>(*cpu_after - *cpu_before) / benchutil::TicksPerSecond());
  }
  if (hwm) std::printf("server VmHWM: %.1f MiB\n", static_cast<double>(*hwm) / 1024.0);
  return 0;
}

}  // namespace lumra::schedbench
