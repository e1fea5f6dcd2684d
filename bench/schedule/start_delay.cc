// Scheduled start delay.
//
// A live MPEG-TS source (LiveTs: its own real-time ffmpeg for every
// connection) is served on loopback behind a tap of this benchmark: every
// tap route ("/start<k>.ts" for the server's k-th entry, "/ref<k>.ts" for
// the reference's k-th wake-up) relays LiveTs' stream and notes, for its
// first connection, the wall time at which the request arrived and the
// wall time at which it sent the first media byte (the first byte after
// the HTTP head). The server reads the ".ts" routes with its built-in
// reader (no ffmpeg capture).
//
// The server is told over the line protocol to record entry k at the whole
// second due(k) = T0 + k * spacing, for longer than the spacing, so each
// start stops (and finalizes) the recording of the entry before it. One
// second after each due second, the reference wakes on an absolute
// CLOCK_REALTIME timer at a whole second, connects to its own tap route and
// reads up to the first media byte: the floor of "wake at the second,
// connect, first byte" on the same source, under the same load (the
// server's capture of the entry runs meanwhile).
//
// Figures: for each start, the tap's first-byte time minus its due second
// (and the request's arrival minus the due second), median and worst over
// all starts, for the server and the reference, and their ratio; the
// server's CPU time over the run (its threads, and its reaped children: the
// snapshot ffmpeg runs) and its VmHWM.
#include "bench/schedule/start_delay.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/mutex.h"
#include "bench/common/address_pool.h"
#include "bench/common/exchange.h"
#include "bench/common/proc_stats.h"
#include "bench/common/series.h"
#include "bench/common/server_under_test.h"
#include "testing/live_source.h"

namespace lumra::schedbench {
namespace {

using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;
using benchutil::Series;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::MediaServer;

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr milliseconds kHeadLimit{10'000};

double Ms(Wall::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// What a tap route saw of its first connection.
struct Arrival {
  std::optional<Wall::time_point> request;     // the request was read
  std::optional<Wall::time_point> first_byte;  // the first media byte was sent
  int connections = 0;
};

// ConnectLoopback connects to 127.0.0.1:port; an invalid fd on failure.
UniqueFd ConnectLoopback(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = benchutil::MakeSockaddr(0x7f000001, static_cast<uint16_t>(port));
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0)
    return UniqueFd();
  return fd;
}

// ReadHead reads from fd until the end of an HTTP head (at most kHeadLimit
// and 64 KiB); returns everything read (the head and any body bytes after
// it), or nullopt.
template <typename KeepGoing>
std::optional<std::string> ReadHead(int fd, const KeepGoing& keep_going) {
  std::string got;
  const auto deadline = Steady::now() + kHeadLimit;
  char buf[4096];
  while (got.find(kHeadEnd) == std::string::npos) {
    if (Steady::now() >= deadline || got.size() > 65536 || !keep_going()) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// TappedSource serves, for each of `slots` indices, the routes
// "/start<k>.ts" and "/ref<k>.ts" on media, each relaying the stream of
// upstream_path on the same server and noting its Arrival. The routes are
// removed (their relays ended) when it goes.
class TappedSource {
 public:
  enum Kind { kStart, kRef, kKinds };

  TappedSource(MediaServer& media, std::string upstream_path, int slots)
      : media_(media), upstream_path_(std::move(upstream_path)) {
    {
      MutexLock lock(mu_);
      for (auto& a : arrivals_) a.resize(static_cast<size_t>(slots));
    }
    for (int kind = 0; kind < kKinds; ++kind) {
      for (int k = 0; k < slots; ++k) {
        const std::string path = Path(static_cast<Kind>(kind), k);
        media_.ServeStream(path, [this, kind, k](int fd, const MediaServer::KeepGoing& keep_going) {
          Relay(fd, keep_going, static_cast<Kind>(kind), k);
        });
        paths_.push_back(path);
      }
    }
  }
  ~TappedSource() {
    for (const std::string& path : paths_) media_.Remove(path);
  }
  TappedSource(const TappedSource&) = delete;
  TappedSource& operator=(const TappedSource&) = delete;

  static std::string Path(Kind kind, int k) {
    return (kind == kStart ? "/start" : "/ref") + std::to_string(k) + ".ts";
  }
  std::string url(Kind kind, int k) const { return media_.url(Path(kind, k)); }
  Arrival arrival(Kind kind, int k) const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return arrivals_[kind][static_cast<size_t>(k)];
  }

 private:
  void Relay(int fd, const MediaServer::KeepGoing& keep_going, Kind kind, int k) EXCLUDES(mu_) {
    const Wall::time_point requested = Wall::now();
    bool first = false;
    {
      MutexLock lock(mu_);
      Arrival& a = arrivals_[kind][static_cast<size_t>(k)];
      first = a.connections++ == 0;
      if (first) a.request = requested;
    }
    UniqueFd up = ConnectLoopback(media_.port());
    const std::string request =
        "GET " + upstream_path_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (!up.valid() || !MediaServer::WriteAll(up.get(), request, keep_going)) return;
    const std::optional<std::string> got = ReadHead(up.get(), keep_going);
    if (!got) return;
    const size_t body_at = got->find(kHeadEnd) + kHeadEnd.size();
    if (!MediaServer::WriteAll(fd, std::string_view(*got).substr(0, body_at), keep_going)) return;
    bool sent_media = false;
    auto forward = [&](std::string_view bytes) {
      const Wall::time_point at = Wall::now();
      if (!MediaServer::WriteAll(fd, bytes, keep_going)) return false;
      if (!sent_media && first) {
        MutexLock lock(mu_);
        arrivals_[kind][static_cast<size_t>(k)].first_byte = at;
      }
      sent_media = true;
      return true;
    };
    if (got->size() > body_at && !forward(std::string_view(*got).substr(body_at))) return;
    char buf[64 * 1024];
    // Ends when the reader or the upstream closes, or the route goes.
    while (keep_going()) {
      pollfd p{up.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno != EINTR) return;
      if (ready <= 0) continue;
      const ssize_t n = ::recv(up.get(), buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (!forward(std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }

  MediaServer& media_;
  const std::string upstream_path_;
  std::vector<std::string> paths_;  // touched by the constructor and destructor only
  mutable Mutex mu_;
  std::vector<Arrival> arrivals_[kKinds] GUARDED_BY(mu_);
};

// SleepUntilWall sleeps until the wall clock reads `at`: in slices while it
// is far (so that `interrupted` is seen), then on one absolute
// CLOCK_REALTIME timer. False when interrupted.
bool SleepUntilWall(Wall::time_point at, const std::atomic<bool>& interrupted) {
  for (int i = 0; i < 100'000; ++i) {
    if (interrupted.load()) return false;
    const Wall::duration left = at - Wall::now();
    if (left <= milliseconds(300)) break;
    std::this_thread::sleep_for(std::min<Wall::duration>(left - milliseconds(200), seconds(1)));
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
  for (int i = 0; i < 100; ++i) {
    const int rc = ::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr);
    if (rc != EINTR) break;
  }
  return !interrupted.load();
}

// ReadFirstMediaByte is the reference client: it connects to url's port,
// asks for path and reads up to the first byte after the head. Returns the
// wall time at which that byte was read, or nullopt.
std::optional<Wall::time_point> ReadFirstMediaByte(int port, const std::string& path) {
  UniqueFd fd = ConnectLoopback(port);
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (!fd.valid() || ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
                         static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  std::string got;
  const auto deadline = Steady::now() + kHeadLimit;
  char buf[4096];
  for (int i = 0; i < 100'000 && Steady::now() < deadline; ++i) {
    const size_t end = got.find(kHeadEnd);
    if (end != std::string::npos && got.size() > end + kHeadEnd.size()) return Wall::now();
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got.append(buf, static_cast<size_t>(n));
  }
  return std::nullopt;
}

double CpuSeconds(long long ticks) {
  return static_cast<double>(ticks) / benchutil::TicksPerSecond();
}

void PrintRow(const char* name, const Series& s) {
  std::printf("%-44s %9.1f %9.1f %9.1f\n", name, s.Median(), s.Min(), s.Max());
}

}  // namespace

int RunStartDelay(const std::string& binary, const StartDelayOptions& options,
                  const std::atomic<bool>& interrupted) {
  const int starts = options.starts;
  const int spacing = options.spacing;
  const seconds lead(5);
  // Every source lives for the run and two minutes more.
  const seconds lifetime(lead.count() + starts * spacing + 120);

  benchutil::BenchTempDir tmp("lumra_schedule_bench_");
  std::error_code ec;
  if (tmp.path().empty() || !std::filesystem::create_directories(tmp.Sub("data"), ec) ||
      !std::filesystem::create_directories(tmp.Sub("recordings"), ec)) {
    std::fprintf(stderr, "cannot make the temporary directories\n");
    return 1;
  }
  MediaServer media(lifetime);
  testing::LiveTs live(media, "live", lifetime);
  TappedSource taps(media, "/live.ts", starts);
  if (media.port() == 0) {
    std::fprintf(stderr, "the live source cannot listen\n");
    return 1;
  }

  benchutil::ServerUnderTest server(binary, tmp.Sub("data"), tmp.Sub("recordings"));
  const int port = server.WaitListening(milliseconds(60'000), interrupted);
  if (port == 0) {
    std::fprintf(stderr, "the server did not start listening; it wrote:\n%s\n",
                 server.output().c_str());
    return 1;
  }
  benchutil::WaitQuiet(server.pid(), milliseconds(15'000), interrupted);

  // One connection before the run, not counted: the first ffmpeg start of
  // the run reads its files from disk.
  const Wall::time_point warm_up = Wall::now();
  const std::optional<Wall::time_point> warm_byte = ReadFirstMediaByte(media.port(), "/live.ts");
  if (!warm_byte) {
    std::fprintf(stderr, "the live source sends no media\n");
    return 1;
  }
  std::printf(
      "warm-up: the live source's first media byte came %.1f ms after the connect (its "
      "ffmpeg starts for each connection)\n",
      Ms(*warm_byte - warm_up));

  benchutil::AddressPool pool(*benchutil::ParseIPv4("127.0.63.1"), 50, milliseconds(400));
  const Wall::time_point t0 =
      std::chrono::time_point_cast<seconds>(Wall::now()) + seconds(1) + lead;
  auto due = [&](int k) { return t0 + seconds(static_cast<long long>(k) * spacing); };
  // Longer than the spacing: every start stops the recording before it.
  const int duration = spacing * 2 + 60;
  const Result<long long> cpu_before = benchutil::CpuTicks(server.pid());
  const Result<long long> children_before = benchutil::ReapedChildrenCpuTicks(server.pid());
  for (int k = 0; k < starts; ++k) {
    const long long start = std::chrono::duration_cast<seconds>(due(k).time_since_epoch()).count();
    char name[32];
    std::snprintf(name, sizeof(name), "Bench_Start%02d", k);
    const std::string line = "record " + taps.url(TappedSource::kStart, k) + " " + name + " " +
                             std::to_string(start) + " " + std::to_string(duration) + "\n";
    const benchutil::Reply reply = benchutil::Exchange(pool, static_cast<uint16_t>(port), line,
                                                       interrupted, {milliseconds(10'000)});
    if (!reply.error.empty() || reply.bytes != "SUCCESS\n") {
      std::fprintf(stderr, "record line %d: %s%s\n", k, reply.error.c_str(), reply.bytes.c_str());
      return 1;
    }
  }
  if (Wall::now() >= due(0)) {
    std::fprintf(stderr, "scheduling took longer than the %lld s lead\n",
                 static_cast<long long>(lead.count()));
    return 1;
  }
  std::printf(
      "%d entries scheduled %d s apart from %lld (each records %d s, so each start "
      "stops the one before); the reference wakes 1 s after each due second\n",
      starts, spacing,
      static_cast<long long>(std::chrono::duration_cast<seconds>(t0.time_since_epoch()).count()),
      duration);
  std::fflush(stdout);

  Series server_first, server_request, ref_first, ref_request, ref_client;
  int missing = 0, early = 0, reconnects = 0, ref_moved = 0;
  for (int k = 0; k < starts; ++k) {
    // One second after the due second; when an earlier step ran past it,
    // the next whole second that is no due second.
    Wall::time_point ref_due = due(k) + seconds(1);
    for (int i = 0; i < 1000 && ref_due < Wall::now() + milliseconds(100); ++i) {
      ref_due += seconds(1);
      if ((ref_due - t0) % seconds(spacing) == Wall::duration::zero()) ref_due += seconds(1);
    }
    if (ref_due != due(k) + seconds(1)) ++ref_moved;
    if (!SleepUntilWall(ref_due, interrupted)) return 1;
    const std::optional<Wall::time_point> read_at =
        ReadFirstMediaByte(media.port(), TappedSource::Path(TappedSource::kRef, k));
    // The tap notes its first byte once its send returned, which may be
    // after the reference has read it.
    Arrival ref = taps.arrival(TappedSource::kRef, k);
    for (int i = 0; i < 500 && read_at && !ref.first_byte; ++i) {
      std::this_thread::sleep_for(milliseconds(2));
      ref = taps.arrival(TappedSource::kRef, k);
    }
    if (!read_at || !ref.request || !ref.first_byte) {
      std::fprintf(stderr, "reference %d: no media byte\n", k);
      return 1;
    }
    ref_request.Add(Ms(*ref.request - ref_due));
    ref_first.Add(Ms(*ref.first_byte - ref_due));
    ref_client.Add(Ms(*read_at - ref_due));

    // The server's k-th start has until the next due second (and at least
    // 15 s: a start may wait for the stopped capture).
    const Wall::time_point limit = std::max(due(k) + seconds(spacing), Wall::now() + seconds(15));
    Arrival got = taps.arrival(TappedSource::kStart, k);
    for (int i = 0; i < 10'000 && !got.first_byte && Wall::now() < limit && !interrupted.load();
         ++i) {
      std::this_thread::sleep_for(milliseconds(10));
      got = taps.arrival(TappedSource::kStart, k);
    }
    if (!got.request || !got.first_byte) {
      ++missing;
      std::fprintf(stderr, "start %d: no capture by %.1f s after its due second\n", k,
                   Ms(Wall::now() - due(k)) / 1e3);
      continue;
    }
    if (*got.request < due(k)) ++early;
    server_request.Add(Ms(*got.request - due(k)));
    server_first.Add(Ms(*got.first_byte - due(k)));
  }
  // Reconnections of a start's capture (an early end and a retry) would
  // show a stream that did not hold; counted once every start is done.
  for (int k = 0; k < starts; ++k) {
    reconnects += std::max(0, taps.arrival(TappedSource::kStart, k).connections - 1);
  }
  const Result<long long> cpu_after = benchutil::CpuTicks(server.pid());
  const Result<long long> children = benchutil::ReapedChildrenCpuTicks(server.pid());
  const Result<long long> hwm = benchutil::VmHWMKiB(server.pid());

  std::printf("\nms after the due second (the reference: after its own whole second)\n");
  std::printf("%-44s %9s %9s %9s\n", "", "median", "best", "worst");
  PrintRow("server: request at the source", server_request);
  PrintRow("server: first media byte sent (the figure)", server_first);
  PrintRow("reference: request at the source", ref_request);
  PrintRow("reference: first media byte sent", ref_first);
  PrintRow("reference: first media byte read by it", ref_client);
  const double ref_median = std::max(ref_first.Median(), 1e-9);
  const double ref_worst = std::max(ref_first.Max(), 1e-9);
  std::printf("first media byte, server / reference: median %.2fx, worst %.2fx\n",
              server_first.Median() / ref_median, server_first.Max() / ref_worst);
  std::printf("server's part before the source (request, server minus reference): median %.1f ms\n",
              server_request.Median() - ref_request.Median());
  std::printf(
      "starts seen %zu of %d, requests before their due second %d, capture reconnections %d, "
      "reference wake-ups moved past a late step %d\n",
      server_first.size(), starts, early, reconnects, ref_moved);
  if (cpu_before && cpu_after) {
    std::printf("server CPU over the run: %.2f s (its threads)",
                CpuSeconds(*cpu_after - *cpu_before));
    if (children && children_before) {
      std::printf(", %.2f s (its ended children: snapshots)",
                  CpuSeconds(*children - *children_before));
    }
    std::printf("\n");
  }
  if (hwm) std::printf("server VmHWM: %.1f MiB\n", static_cast<double>(*hwm) / 1024.0);
  return missing == 0 && !interrupted.load() ? 0 : 1;
}

}  // namespace lumra::schedbench
