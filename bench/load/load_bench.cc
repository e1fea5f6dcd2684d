// Load benchmark: the server under 1,000 concurrent connections that poll
// GET /api/status while it records a live source and streams a recording
// to two slow players; nginx serving a file of the same size to the same
// load is the reference, in the same run.
//
// Set-up, all on loopback and in one temporary directory: a live MPEG-TS
// source (real-time ffmpeg per connection, src/testing) behind a counting
// relay; a recording file of --file-mib MiB; the real server (-port 0,
// its port from its listening line). The server is told to record the
// relay's URL ("record <url> Bench_Load now <s>", the built-in reader),
// and two slow downloads of the recording file start (--download-kib KiB/s
// each, from their own addresses).
//
// The load: --connections slots (1,000) over --sources loopback source
// addresses (200, from 127.0.10.1), each slot connecting again as soon as
// its reply ended and its address is within the server's admission limits
// (poll_load.h); for --seconds (30). Every reply must be a 200 whose body
// is the status document (a JSON object of 19 members that says a
// recording runs); anything else is an error, and 429 refusals are counted
// apart.
//
// Figures: requests, errors by kind, latency p50/p99/max, open connections;
// the recording's health (bytes the source sent to the server per second,
// before and during the load, the longest time its segment files did not
// grow, the final file's duration against the wall time it recorded); the
// server's RssAnon, VmHWM and threads sampled every 200 ms (before, the
// maximum during the load, and 1, 5 and 10 s after it), where its anonymous
// memory is at its peak and at the end (smaps), and its CPU time. Then
// nginx (worker_processes auto) is measured with the same load against a
// file of the status document's size, once the recording has ended.
//
// Usage: lumra_load_bench [--server PATH] [--nginx PATH] [--seconds N]
//          [--after N] [--connections N] [--sources N] [--download-kib N]
//          [--file-mib N]
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "bench/common/address_pool.h"
#include "bench/common/anon_breakdown.h"
#include "bench/common/bench_process.h"
#include "bench/common/exchange.h"
#include "bench/common/proc_stats.h"
#include "bench/common/server_under_test.h"
#include "bench/load/poll_load.h"
#include "bench/load/slow_download.h"
#include "bench/load/source_tap.h"
#include "process/run.h"
#include "testing/live_source.h"

namespace lumra::loadbench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace fs = std::filesystem;

constexpr uint32_t kLoadSources = 0x7f000a01;      // 127.0.10.1
constexpr uint32_t kDownloadSources = 0x7f001401;  // 127.0.20.1
constexpr uint32_t kControlSources = 0x7f001e01;   // 127.0.30.1
constexpr char kStreamFile[] = "Bench_Stream_20240101_200000.ts";
constexpr char kRecordingName[] = "Bench_Load";
// The server closes after every reply whatever the request says; nginx
// needs to be told.
constexpr std::string_view kStatusRequest =
    "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: lumra-load-bench\r\n"
    "Connection: close\r\n\r\n";
constexpr std::string_view kNginxRequest =
    "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: lumra-load-bench\r\n"
    "Connection: close\r\n\r\n";
constexpr size_t kStatusMembers = 19;
constexpr auto kSampleEvery = milliseconds(200);
constexpr long long kGoalDuringKiB = 16 * 1024;
constexpr long long kGoalAfterKiB = 4 * 1024;

// Set by the signal thread: every phase ends early and the run unwinds.
std::atomic<bool> g_interrupted{false};

struct Options {
  std::string server = LUMRA_SERVER_BINARY;
  std::string nginx = "/usr/sbin/nginx";
  int seconds = 30;
  int after = 10;
  int connections = 1000;
  int sources = 200;
  int download_kib = 512;
  int file_mib = 64;
};

double MiB(long long kib) { return static_cast<double>(kib) / 1024.0; }
double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// DirBytes sums the sizes of the regular files directly in dir; -1 when it
// cannot be read.
long long DirBytes(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return -1;
  long long total = 0;
  for (int i = 0; it != fs::directory_iterator() && i < 100'000; it.increment(ec), ++i) {
    if (ec) return -1;
    std::error_code size_ec;
    const auto size = fs::file_size(it->path(), size_ec);
    if (!size_ec) total += static_cast<long long>(size);
  }
  return total;
}

// FindEntry gives the first name in dir that starts with prefix and ends
// with suffix (empty when none).
std::string FindEntry(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (int i = 0; !ec && it != fs::directory_iterator() && i < 100'000; it.increment(ec), ++i) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(suffix)) return name;
  }
  return {};
}

struct Sample {
  SteadyTime t{};
  long long server_rss = -1;
  long long server_hwm = -1;
  long long server_threads = -1;
  long long nginx_rss = -1;  // master and workers
  uint64_t tap_bytes = 0;
  long long disk_bytes = -1;  // the recording's segment files
};

// Sampler reads the figures every 200 ms on a thread of its own while it
// lives. While the peak is watched, it also reads where the server's
// anonymous memory is whenever its RssAnon reaches a new high.
class Sampler {
 public:
  Sampler(pid_t server, const SourceTap& tap)
      : server_(server), tap_(tap), thread_([this](std::stop_token stop) { Loop(stop); }) {}
  ~Sampler() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  void SetPartsDir(std::string dir) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    parts_dir_ = std::move(dir);
  }
  void SetNginx(pid_t pid) { nginx_.store(pid); }
  void WatchPeak(bool on) { watch_peak_.store(on); }
  std::vector<Sample> samples() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return samples_;
  }
  std::optional<benchutil::AnonBreakdown> peak() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return peak_;
  }

 private:
  void Loop(std::stop_token stop) EXCLUDES(mu_) {
    long long peak_rss = 0;
    auto next = Clock::now();
    for (long long i = 0; i < 100'000'000 && !stop.stop_requested(); ++i) {
      Sample s;
      s.t = Clock::now();
      if (Result<long long> v = benchutil::RssAnonKiB(server_)) s.server_rss = *v;
      if (Result<long long> v = benchutil::VmHWMKiB(server_)) s.server_hwm = *v;
      if (Result<long long> v = benchutil::ThreadCount(server_)) s.server_threads = *v;
      if (const pid_t n = nginx_.load(); n > 0) {
        if (Result<long long> v = benchutil::TreeRssAnonKiB(n)) s.nginx_rss = *v;
      }
      s.tap_bytes = tap_.bytes();
      std::string parts;
      {
        MutexLock lock(mu_);
        parts = parts_dir_;
      }
      if (!parts.empty()) s.disk_bytes = DirBytes(parts);
      std::optional<benchutil::AnonBreakdown> breakdown;
      if (watch_peak_.load() && s.server_rss > peak_rss) {
        peak_rss = s.server_rss;
        breakdown = benchutil::ReadAnonBreakdown(server_);
      }
      {
        MutexLock lock(mu_);
        samples_.push_back(s);
        if (breakdown) peak_ = *breakdown;
      }
      next += kSampleEvery;
      std::this_thread::sleep_until(next);
    }
  }

  const pid_t server_;
  const SourceTap& tap_;
  std::atomic<pid_t> nginx_{0};
  std::atomic<bool> watch_peak_{false};
  mutable Mutex mu_;
  std::string parts_dir_ GUARDED_BY(mu_);
  std::vector<Sample> samples_ GUARDED_BY(mu_);
  std::optional<benchutil::AnonBreakdown> peak_ GUARDED_BY(mu_);
  std::jthread thread_;  // last: starts after the members it uses
};

// The first sample at or after t.
const Sample* SampleAt(const std::vector<Sample>& samples, SteadyTime t) {
  for (const Sample& s : samples) {
    if (s.t >= t) return &s;
  }
  return nullptr;
}

// The source's rate over [from, to): bytes per second over the whole span,
// and the least over its whole seconds.
struct SourceRate {
  double mean = 0;
  double least_second = 0;
};

SourceRate RateOf(const std::vector<Sample>& samples, SteadyTime from, SteadyTime to) {
  SourceRate r;
  const Sample* a = SampleAt(samples, from);
  const Sample* b = SampleAt(samples, to);
  if (!b && !samples.empty()) b = &samples.back();
  if (!a || !b || b->t <= a->t) return r;
  r.mean = static_cast<double>(b->tap_bytes - a->tap_bytes) / Secs(b->t - a->t);
  r.least_second = r.mean;
  for (SteadyTime t = a->t; t + seconds(1) <= b->t; t += seconds(1)) {
    const Sample* x = SampleAt(samples, t);
    const Sample* y = SampleAt(samples, t + seconds(1));
    if (!x || !y || y->t <= x->t) continue;
    r.least_second = std::min(r.least_second,
                              static_cast<double>(y->tap_bytes - x->tap_bytes) / Secs(y->t - x->t));
  }
  return r;
}

// The longest time within [from, to] in which the segment files did not
// grow.
double LongestStandstill(const std::vector<Sample>& samples, SteadyTime from, SteadyTime to) {
  std::optional<SteadyTime> last_growth;
  long long last_bytes = -1;
  double longest = 0;
  for (const Sample& s : samples) {
    if (s.t < from || s.t > to || s.disk_bytes < 0) continue;
    if (!last_growth) {
      last_growth = s.t;
      last_bytes = s.disk_bytes;
      continue;
    }
    if (s.disk_bytes > last_bytes) {
      longest = std::max(longest, Secs(s.t - *last_growth));
      last_growth = s.t;
      last_bytes = s.disk_bytes;
    }
  }
  if (last_growth) longest = std::max(longest, Secs(to - *last_growth));
  return longest;
}

// CheckStatusDocument accepts the status document of a server that records.
std::string CheckStatusDocument(std::string_view head, std::string_view body) {
  if (ToLowerAscii(head).find("\r\ncontent-type: application/json\r\n") == std::string::npos) {
    return "not application/json";
  }
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return "the body is no JSON object";
  if (doc.size() != kStatusMembers) return fmt::format("{} members", doc.size());
  const auto recording = doc.find("isRecording");
  if (recording == doc.end() || !recording->is_boolean() || !recording->get<bool>()) {
    return "isRecording is not true";
  }
  return {};
}

// Command sends one line over the line protocol; its reply, or the error
// text after "error: ".
std::string Command(benchutil::AddressPool& pool, uint16_t port, const std::string& line) {
  const benchutil::Reply r =
      benchutil::Exchange(pool, port, line + "\n", g_interrupted, {milliseconds(20'000)});
  return r.error.empty() ? r.bytes : "error: " + r.error;
}

// WriteStreamFile writes size bytes of pseudo-random data (no zero byte, so
// it is no sparse file) to path.
Status WriteStreamFile(const std::string& path, long long size) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.valid()) return Status::Errno("create " + path, errno);
  std::string block(1 << 20, '\0');
  uint64_t state = 0x9e3779b97f4a7c15ull;
  for (char& c : block) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<char>((state >> 56) | 1);
  }
  for (long long left = size; left > 0;) {
    const auto n =
        static_cast<size_t>(std::min<long long>(left, static_cast<long long>(block.size())));
    if (Status s = WriteAll(fd.get(), std::string_view(block).substr(0, n)); !s.ok()) {
      return Status::Wrap("write " + path, s);
    }
    left -= static_cast<long long>(n);
  }
  return Status::Ok();
}

// Nginx runs nginx in the foreground with a configuration written into
// prefix: root www_dir, worker_processes auto, no access log, on port.
class Nginx {
 public:
  Nginx(const std::string& binary, const std::string& prefix, const std::string& www_dir,
        uint16_t port) {
    const std::string conf = fmt::format(
        R"(worker_processes auto;
pid {0}/nginx.pid;
error_log {0}/error.log warn;
worker_rlimit_nofile 8192;
events {{
    worker_connections 4096;
}}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    server_tokens off;
    types {{
        application/json json;
    }}
    default_type application/octet-stream;
    client_body_temp_path {0}/body;
    proxy_temp_path {0}/proxy;
    fastcgi_temp_path {0}/fastcgi;
    uwsgi_temp_path {0}/uwsgi;
    scgi_temp_path {0}/scgi;
    server {{
        listen 127.0.0.1:{1} backlog=4096;
        root {2};
    }}
}}
)",
        prefix, port, www_dir);
    const std::string conf_path = prefix + "/nginx.conf";
    if (Status s = WriteFileReplacing(conf_path, conf, 0644); !s.ok()) {
      std::fprintf(stderr, "%s\n", s.message().c_str());
      return;
    }
    child_ = benchutil::StartChild(binary, {"-e", prefix + "/error.log", "-c", conf_path, "-p",
                                            prefix + "/", "-g", "daemon off;"});
  }
  ~Nginx() { benchutil::StopChild(child_, milliseconds(10'000)); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  pid_t pid() const { return child_ ? child_->pid() : -1; }

 private:
  std::unique_ptr<process::Child> child_;
};

std::string NginxVersion(const std::string& nginx) {
  process::RunOptions options;
  options.time_limit = seconds(5);
  process::RunResult r = process::Run({nginx, {"-v"}}, options);
  std::string_view text = TrimSpace(r.output);
  if (text.starts_with("nginx version: ")) text.remove_prefix(15);
  return std::string(text);
}

// FreePort gives a port that was free a moment ago (0 when none was found).
uint16_t FreePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = benchutil::MakeSockaddr(0x7f000001, 0);
  socklen_t len = sizeof(a);
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return 0;
  }
  return ntohs(a.sin_port);
}

// WaitAccepting waits up to limit until 127.0.0.1:port accepts.
bool WaitAccepting(uint16_t port, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline && !g_interrupted.load()) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in to = benchutil::MakeSockaddr(0x7f000001, port);
    if (fd.valid() && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0)
      return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

void PrintLoad(const char* who, const LoadResult& r, const Options& opts) {
  const double secs = Secs(r.ended - r.started);
  std::printf("%s: %llu requests in %.1f s (%.0f per second over the starting time)\n", who,
              static_cast<unsigned long long>(r.total()), secs,
              static_cast<double>(r.total()) / std::min<double>(secs, opts.seconds));
  std::printf("  ok %llu; errors:", static_cast<unsigned long long>(r.outcomes[0]));
  uint64_t errors = 0;
  for (int o = 1; o < kOutcomes; ++o) {
    if (static_cast<Outcome>(o) == Outcome::kRefused) continue;
    std::printf(" %s %llu,", std::string(OutcomeName(static_cast<Outcome>(o))).c_str(),
                static_cast<unsigned long long>(r.outcomes[o]));
    errors += r.outcomes[o];
  }
  std::printf(" in all %llu; refused by the admission limits (429): %llu\n",
              static_cast<unsigned long long>(errors),
              static_cast<unsigned long long>(r.outcomes[static_cast<int>(Outcome::kRefused)]));
  if (!r.first_failure.empty()) std::printf("  first failure: %s\n", r.first_failure.c_str());
  std::printf(
      "  latency (connect to close) ms: p50 %.2f, p99 %.2f, max %.2f; open connections: mean "
      "%.0f, max %d; a free slot waited for its address's admission budget %llu times\n",
      r.latency_ms.Percentile(50), r.latency_ms.Percentile(99), r.latency_ms.Max(), r.mean_open,
      r.max_open, static_cast<unsigned long long>(r.budget_waits));
}

LoadPlan MakePlan(const Options& opts, uint16_t port, std::string_view request, CheckBody check) {
  LoadPlan plan;
  plan.port = port;
  plan.request = std::string(request);
  plan.check = std::move(check);
  plan.first_source = kLoadSources;
  plan.sources = static_cast<uint32_t>(opts.sources);
  plan.connections = opts.connections;
  plan.duration = seconds(opts.seconds);
  return plan;
}

int Run(const Options& opts) {
  benchutil::BenchTempDir tmp("lumra_load_bench_");
  const std::string data = tmp.Sub("data"), rec = tmp.Sub("recordings");
  const std::string prefix = tmp.Sub("nginx"), www = tmp.Sub("www");
  std::error_code ec;
  bool made = !tmp.path().empty();
  for (const std::string& dir : {data, rec, prefix, www}) {
    made = made && fs::create_directories(dir, ec);
  }
  // nginx's workers may drop to another user: the served tree is readable.
  if (!made || ::chmod(tmp.path().c_str(), 0755) != 0) {
    std::fprintf(stderr, "cannot make the temporary directories\n");
    return 1;
  }
  const long long file_size = static_cast<long long>(opts.file_mib) << 20;
  if (Status s = WriteStreamFile(rec + "/" + kStreamFile, file_size); !s.ok()) {
    std::fprintf(stderr, "%s\n", s.message().c_str());
    return 1;
  }

  const seconds lifetime(opts.seconds + opts.after + 300);
  testing::MediaServer media(lifetime);
  testing::LiveTs live(media, "live", lifetime);
  SourceTap tap(media, "/rec.ts", "/live.ts");
  if (media.port() == 0) {
    std::fprintf(stderr, "the live source cannot listen\n");
    return 1;
  }

  benchutil::ServerUnderTest server(opts.server, data, rec);
  const int port_int = server.WaitListening(milliseconds(60'000), g_interrupted);
  if (port_int == 0) {
    std::fprintf(stderr, "the server did not start listening; it wrote:\n%s\n",
                 server.output().c_str());
    return 1;
  }
  const auto port = static_cast<uint16_t>(port_int);
  benchutil::WaitQuiet(server.pid(), milliseconds(15'000), g_interrupted);
  Sampler sampler(server.pid(), tap);
  benchutil::AddressPool control(kControlSources, 50, milliseconds(400));

  std::printf("LUMRA load benchmark (%ld CPUs, load average %s at the start: a shared machine)\n",
              ::sysconf(_SC_NPROCESSORS_ONLN), benchutil::LoadAverage().c_str());
  std::printf("server: %s on 127.0.0.1:%d; nginx: %s (%s)\n", opts.server.c_str(), port_int,
              opts.nginx.c_str(), NginxVersion(opts.nginx).c_str());
  std::printf(
      "load: %d connections from %d source addresses (127.0.10.1 on), GET /api/status for %d s; "
      "figures %d s after\n",
      opts.connections, opts.sources, opts.seconds, opts.after);
  std::fflush(stdout);

  // The recording, through the counting relay.
  const int record_seconds = opts.seconds + opts.after + 120;
  const auto record_at = Clock::now();
  const std::string recorded = Command(
      control, port, fmt::format("record {} {} now {}", tap.url(), kRecordingName, record_seconds));
  if (recorded != "SUCCESS\n") {
    std::fprintf(stderr, "record: %s\n", recorded.c_str());
    return 1;
  }
  std::string parts;
  for (int i = 0; i < 300 && !g_interrupted.load(); ++i) {
    const std::string name = FindEntry(rec, std::string(kRecordingName) + "_", "_parts");
    if (!name.empty() && DirBytes(rec + "/" + name) > 0) {
      parts = rec + "/" + name;
      break;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  if (parts.empty()) {
    std::fprintf(stderr, "the recording wrote nothing within 30 s; the server wrote:\n%s\n",
                 server.output().c_str());
    return 1;
  }
  sampler.SetPartsDir(parts);

  // Two players stream the recording file slowly.
  const std::string stream_target = std::string("/recordings/") + kStreamFile;
  std::vector<std::unique_ptr<SlowDownload>> downloads;
  for (uint32_t i = 0; i < 2; ++i) {
    downloads.push_back(std::make_unique<SlowDownload>(
        port, kDownloadSources + i, stream_target, static_cast<uint64_t>(file_size),
        static_cast<uint64_t>(opts.download_kib) * 1024));
  }

  // The status document once, for nginx's file of the same size.
  const benchutil::Reply first =
      benchutil::Exchange(control, port, kStatusRequest, g_interrupted, {milliseconds(10'000)});
  const size_t body_at = first.bytes.find("\r\n\r\n");
  if (!first.error.empty() || body_at == std::string::npos) {
    std::fprintf(stderr, "GET /api/status: %s%s\n", first.error.c_str(), first.bytes.c_str());
    return 1;
  }
  const std::string document = first.bytes.substr(body_at + 4);
  if (std::string why = CheckStatusDocument(first.bytes.substr(0, body_at + 2), document);
      !why.empty()) {
    std::fprintf(stderr, "GET /api/status: %s: %s\n", why.c_str(), first.bytes.c_str());
    return 1;
  }

  // A quiet stretch before the load: the baseline.
  std::this_thread::sleep_for(seconds(3));
  const benchutil::AnonBreakdown start_breakdown = benchutil::ReadAnonBreakdown(server.pid());
  const auto load_start = Clock::now();
  const Result<long long> cpu_before = benchutil::CpuTicks(server.pid());
  sampler.WatchPeak(true);
  const LoadResult srv =
      RunLoad(MakePlan(opts, port, kStatusRequest, CheckStatusDocument), g_interrupted);
  sampler.WatchPeak(false);
  const Result<long long> cpu_load = benchutil::CpuTicks(server.pid());
  const auto load_end = srv.ended;
  for (int i = 0; i < opts.after * 10 + 3 && !g_interrupted.load(); ++i) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  const benchutil::AnonBreakdown end_breakdown = benchutil::ReadAnonBreakdown(server.pid());
  const Result<long long> cpu_after = benchutil::CpuTicks(server.pid());
  const auto after_end = Clock::now();

  std::vector<DownloadFigures> streamed;
  for (auto& d : downloads) {
    d->Stop();
    streamed.push_back(d->figures());
  }
  const std::string stopped = Command(control, port, "stopRecording");
  const auto stop_at = Clock::now();
  std::string final_file;
  for (int i = 0; i < 1200 && !g_interrupted.load(); ++i) {
    const std::string name = FindEntry(rec, std::string(kRecordingName) + "_", ".ts");
    if (!name.empty() && !fs::exists(parts)) {
      final_file = rec + "/" + name;
      break;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  const std::vector<Sample> samples = sampler.samples();

  // The reference: nginx, with a file of the status document's size.
  if (Status s = WriteFileReplacing(www + "/status.json", document, 0644); !s.ok()) {
    std::fprintf(stderr, "%s\n", s.message().c_str());
    return 1;
  }
  LoadResult ngx;
  long long ngx_rss_before = -1, ngx_rss_peak = -1;
  Result<long long> ngx_cpu_before = Status::Error("not run"),
                    ngx_cpu_after = Status::Error("not run");
  {
    const uint16_t ngx_port = FreePort();
    Nginx nginx(opts.nginx, prefix, www, ngx_port);
    if (nginx.pid() <= 0 || !WaitAccepting(ngx_port, milliseconds(10'000))) {
      std::fprintf(stderr, "nginx does not accept on 127.0.0.1:%u\n", ngx_port);
      return 1;
    }
    if (Result<long long> v = benchutil::TreeRssAnonKiB(nginx.pid())) ngx_rss_before = *v;
    sampler.SetNginx(nginx.pid());
    ngx_cpu_before = benchutil::TreeCpuTicks(nginx.pid());
    ngx = RunLoad(MakePlan(opts, ngx_port, kNginxRequest,
                           [&document](std::string_view, std::string_view body) {
                             return body == document ? std::string() : "not the file";
                           }),
                  g_interrupted);
    ngx_cpu_after = benchutil::TreeCpuTicks(nginx.pid());
    sampler.SetNginx(0);
    for (const Sample& s : sampler.samples()) {
      if (s.t >= ngx.started && s.t <= ngx.ended)
        ngx_rss_peak = std::max(ngx_rss_peak, s.nginx_rss);
    }
  }

  // The report.
  std::printf("\n== GET /api/status under load ==\n");
  PrintLoad("server", srv, opts);
  PrintLoad("nginx (a file of the same size)", ngx, opts);
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("  server / nginx: p50 %.1fx, p99 %.1fx, max %.1fx\n",
              ratio(srv.latency_ms.Percentile(50), ngx.latency_ms.Percentile(50)),
              ratio(srv.latency_ms.Percentile(99), ngx.latency_ms.Percentile(99)),
              ratio(srv.latency_ms.Max(), ngx.latency_ms.Max()));

  std::printf("\n== the recording ==\n");
  const SourceRate before = RateOf(samples, load_start - seconds(3), load_start);
  const SourceRate during = RateOf(samples, load_start, load_end);
  const SourceRate after = RateOf(samples, load_end, after_end);
  std::printf(
      "source bytes sent to the server per second: before the load %.0f; during it %.0f (least "
      "whole second %.0f); after it %.0f (least %.0f); capture connections to the source: %d\n",
      before.mean, during.mean, during.least_second, after.mean, after.least_second,
      tap.connections());
  std::printf(
      "longest time the segment files did not grow (they grow in 32 KiB steps): before the load "
      "%.1f s, during it %.1f s, after it %.1f s\n",
      LongestStandstill(samples, load_start - seconds(3), load_start),
      LongestStandstill(samples, load_start, load_end),
      LongestStandstill(samples, load_end, after_end));
  const double wall = Secs(stop_at - record_at);
  if (final_file.empty()) {
    std::printf("final file: none within 120 s of \"stopRecording\" (reply %s)\n",
                EscapeBytes(stopped, 40).c_str());
  } else {
    std::error_code size_ec;
    const auto size = fs::file_size(final_file, size_ec);
    Result<testing::MediaInfo> info = testing::FFprobe(final_file);
    std::printf(
        "final file: %s, %.1f MB, %.1f s of media (ffprobe) for %.1f s between "
        "\"record\" and \"stopRecording\" (the first media byte comes after the start of "
        "the source's ffmpeg)\n",
        fs::path(final_file).filename().c_str(), static_cast<double>(size) / 1e6,
        info ? info->duration_seconds : -1.0, wall);
  }
  for (size_t i = 0; i < streamed.size(); ++i) {
    const DownloadFigures& d = streamed[i];
    std::printf(
        "slow download %zu: %.1f MB at %d KiB/s, head %s, longest wait for the server "
        "%.0f ms, %s\n",
        i + 1, static_cast<double>(d.body_bytes) / 1e6, opts.download_kib,
        d.head_ok ? "ok" : "WRONG", d.longest_wait_ms,
        d.error.empty() ? "no error" : d.error.c_str());
  }

  std::printf("\n== the server's memory (RssAnon; VmHWM is the peak resident set) ==\n");
  const Sample* base = nullptr;
  for (const Sample& s : samples) {
    if (s.t <= load_start) base = &s;
  }
  long long peak = 0, peak_threads = 0;
  for (const Sample& s : samples) {
    if (s.t < load_start || s.t > load_end) continue;
    peak = std::max(peak, s.server_rss);
    peak_threads = std::max(peak_threads, s.server_threads);
  }
  if (base) {
    std::printf("before the load: %.2f MiB, %lld threads\n", MiB(base->server_rss),
                base->server_threads);
  }
  std::printf("during the load: at most %.2f MiB, %lld threads (goal: at most %.0f MiB)\n",
              MiB(peak), peak_threads, MiB(kGoalDuringKiB));
  for (int at : {1, 5, 10}) {
    if (const Sample* s = SampleAt(samples, load_end + seconds(at)); s && s->t <= after_end) {
      std::printf("%2d s after: %.2f MiB, %lld threads, VmHWM %.2f MiB\n", at, MiB(s->server_rss),
                  s->server_threads, MiB(s->server_hwm));
    }
  }
  std::optional<double> below_since;
  for (const Sample& s : samples) {
    if (s.t < load_end || s.t > after_end) continue;
    if (s.server_rss >= kGoalAfterKiB) {
      below_since.reset();
    } else if (!below_since) {
      below_since = Secs(s.t - load_end);
    }
  }
  if (below_since) {
    std::printf("under %.0f MiB from %.1f s after the load on (goal: within 10 s)\n",
                MiB(kGoalAfterKiB), *below_since);
  } else {
    std::printf("not under %.0f MiB by %.0f s after the load (goal: within 10 s)\n",
                MiB(kGoalAfterKiB), Secs(after_end - load_end));
  }
  benchutil::PrintAnonBreakdown("before the load", start_breakdown);
  if (std::optional<benchutil::AnonBreakdown> p = sampler.peak()) {
    benchutil::PrintAnonBreakdown("at the peak", *p);
  }
  benchutil::PrintAnonBreakdown("at the end", end_breakdown);
  const double tps = benchutil::TicksPerSecond();
  if (cpu_before && cpu_load && cpu_after) {
    std::printf(
        "server CPU: %.2f s during the load (%.0f us per request), %.2f s in the %d s after\n",
        static_cast<double>(*cpu_load - *cpu_before) / tps,
        1e6 * static_cast<double>(*cpu_load - *cpu_before) / tps /
            static_cast<double>(std::max<uint64_t>(1, srv.total())),
        static_cast<double>(*cpu_after - *cpu_load) / tps, opts.after);
  }
  if (ngx_cpu_before && ngx_cpu_after) {
    std::printf(
        "nginx: CPU %.2f s during the load (%.0f us per request); RssAnon (master and "
        "workers) %.2f MiB before, at most %.2f MiB during\n",
        static_cast<double>(*ngx_cpu_after - *ngx_cpu_before) / tps,
        1e6 * static_cast<double>(*ngx_cpu_after - *ngx_cpu_before) / tps /
            static_cast<double>(std::max<uint64_t>(1, ngx.total())),
        MiB(ngx_rss_before), MiB(ngx_rss_peak));
  }
  std::printf("load average at the end: %s\n", benchutil::LoadAverage().c_str());

  uint64_t errors = 0;
  for (int o = 1; o < kOutcomes; ++o) errors += srv.outcomes[o];
  bool streams_ok = true;
  for (const DownloadFigures& d : streamed) streams_ok = streams_ok && d.error.empty() && d.head_ok;
  return errors == 0 && streams_ok && !final_file.empty() ? 0 : 1;
}

bool ParseArgs(int argc, char** argv, Options* opts) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (flag == "--server") {
      opts->server = value;
    } else if (flag == "--nginx") {
      opts->nginx = value;
    } else if (flag == "--seconds") {
      opts->seconds = std::clamp(std::atoi(value), 5, 600);
    } else if (flag == "--after") {
      opts->after = std::clamp(std::atoi(value), 1, 600);
    } else if (flag == "--connections") {
      opts->connections = std::clamp(std::atoi(value), 1, 5000);
    } else if (flag == "--sources") {
      opts->sources = std::clamp(std::atoi(value), 1, 2000);
    } else if (flag == "--download-kib") {
      opts->download_kib = std::clamp(std::atoi(value), 16, 65536);
    } else if (flag == "--file-mib") {
      opts->file_mib = std::clamp(std::atoi(value), 1, 4096);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace lumra::loadbench

int main(int argc, char** argv) {
  using namespace lumra::loadbench;
  Options opts;
  if (!ParseArgs(argc, argv, &opts)) {
    std::fprintf(stderr,
                 "usage: lumra_load_bench [--server PATH] [--nginx PATH] [--seconds N] [--after N] "
                 "[--connections N] [--sources N] [--download-kib N] [--file-mib N]\n");
    return 2;
  }
  return lumra::benchutil::RunServerBenchmark(g_interrupted, {opts.server, opts.nginx},
                                              [&] { return Run(opts); });
}
