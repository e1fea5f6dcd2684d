// Recording download benchmark: the server beside nginx, in the same run, on
// the same file.
//
// Makes one file of pseudo-random bytes (1 GiB by default) in a temporary
// recordings folder, starts the server on that folder and nginx (sendfile
// on) with the folder at /recordings/, both on 127.0.0.1, and measures both
// with the same client, taking turns (which of the two goes first changes
// every round):
//  - one whole download: MB/s (10^6 bytes per second);
//  - one range of half the file from its middle (206): MB/s;
//  - several whole downloads at once: aggregate MB/s;
//  - the time from connect to the first reply byte of a 128 KiB range from
//    the middle, over all rounds: median and 95th percentile;
//  - CPU time (user + system, from /proc) of each process tree during the
//    three transfers above, per GB sent;
//  - RssAnon of each process tree before the transfers and its peak during
//    them (sampled every 50 ms).
// Every connection comes from its own loopback source address (round robin
// over a range), within the server's admission limits. Prints a table with
// the medians and the ratio server / nginx.
//
// Usage: lumra_download_bench [--server PATH] [--nginx PATH] [--rounds N]
//          [--first-byte N] [--parallel N] [--size-mib N] [--tmp DIR]
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/strings.h"
#include "bench/common/address_pool.h"
#include "bench/common/bench_process.h"
#include "bench/common/proc_stats.h"
#include "bench/download/download_client.h"
#include "bench/download/served.h"
#include "process/run.h"

namespace lumra::dlbench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// The same name is used for the file on disk and for the request target, so Run and Request both
// take it from here. Its .ts ending also selects the video/mp2t type in the nginx configuration.
constexpr char kFileName[] = "Bench_20240101_200000.ts";
constexpr int64_t kSmallRangeBytes = 128 * 1024;
constexpr uint32_t kFirstSource = 0x7f140001;  // 127.20.0.1
// A round opens 2 x (1 + 1 + parallel + first_byte) connections: 40 with the defaults, 2132 with
// the largest values ParseArgs lets through. One pass over the range is therefore longer than a
// round.
constexpr uint32_t kSourceCount = 4000;
constexpr auto kMinAddressReuse = std::chrono::milliseconds(400);
constexpr auto kSampleEvery = std::chrono::milliseconds(50);
// A transfer that passes its deadline ends the whole run with an error, so this limit also sets a
// lowest speed: about 9 MB/s for the default 1 GiB file and about 143 MB/s for the largest, 16
// GiB.
constexpr auto kOneTransferLimit = seconds(120);
constexpr auto kParallelLimit = seconds(600);

// Set by the signal thread: the rounds stop after the transfer in progress.
std::atomic<bool> g_interrupted{false};

struct Options {
  std::string server = LUMRA_SERVER_BINARY;
  std::string nginx = "/usr/sbin/nginx";
  int rounds = 5;
  int first_byte = 10;  // small range requests per server and round
  int parallel = 8;
  int64_t size_mib = 1024;
  std::string tmp = "/tmp";
};

// Sorts its own copy, so the caller's vector stays in round order for PerRound. An even count
// averages the two middle values: {4, 1, 3, 2} gives 2.5. No samples give 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nearest rank.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Adding 0.999999 before the cut rounds a fraction up and leaves a whole number alone. For p =
  // 95, 50 samples give 47.5 and so rank 48, while 20 samples give exactly 19. The clamp keeps the
  // rank a valid position, counted from 1.
  size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size()) + 0.999999);
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// Bytes are divided by 10^6, not by 2^20: 1 GiB in half a second is about 2147 MB/s.
double MBps(int64_t bytes, std::chrono::nanoseconds took) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(took).count();
}

// The figures of one of the two servers.
struct Side {
  // Borrows the process, which must outlive the Side. The atomic member makes the type impossible
  // to copy, so it is passed by reference everywhere.
  explicit Side(ServedProcess& p) : proc(p) {}
  ServedProcess& proc;
  std::vector<double> whole, ranged, parallel;  // MB/s per round
  std::vector<double> first_byte_us;
  // Ticks and bytes grow together, in Counted, so that their quotient covers the same transfers.
  // The small range requests and the warm-up add to neither.
  long long cpu_ticks = 0;
  int64_t cpu_bytes = 0;
  long long rss_before_kib = 0;
  // Atomic because the sampler thread raises it while the main thread runs the transfers.
  std::atomic<long long> rss_peak_kib{0};
};

// PeakSampler reads the RssAnon of both process trees every kSampleEvery
// while it lives and keeps the largest reading of each.
class PeakSampler {
 public:
  // The thread keeps references to both sides, so they must outlive the sampler. One thread serves
  // both trees, reading them one after the other in each turn.
  PeakSampler(Side& a, Side& b)
      : thread_([&a, &b](std::stop_token stop) {
          while (!stop.stop_requested()) {
            for (Side* s : {&a, &b}) {
              // A failed reading is skipped and the peak so far stays.
              if (Result<long long> kib = benchutil::TreeRssAnonKiB(s->proc.pid())) {
                long long seen = s->rss_peak_kib.load();
                // Raises the peak only when the new reading is larger. A failed exchange loads the
                // current value into seen, so the comparison is made again with fresh data.
                while (*kib > seen && !s->rss_peak_kib.compare_exchange_weak(seen, *kib)) {
                }
              }
            }
            std::this_thread::sleep_for(kSampleEvery);
          }
        }) {}

 private:
  // Its destructor requests the stop and joins, which can take about one sampling interval because
  // the sleep is not cut short.
  std::jthread thread_;
};

// Runs the measurements and adds their figures to the Side it is given. Apart from the threads
// inside ParallelStep it works on the calling thread, and pool_ and buf_ are used only there, so
// neither has a lock.
class Bench {
 public:
  // Keeps a reference to opts and a plain descriptor: the caller owns both and must keep them
  // alive as long as the Bench.
  Bench(const Options& opts, int file_fd, int64_t file_size)
      : opts_(opts),
        file_fd_(file_fd),
        size_(file_size),
        pool_(kFirstSource, kSourceCount, kMinAddressReuse) {}

  // Warm runs one unmeasured whole download.
  Status Warm(Side& side) { return Whole(side, /*record=*/false); }

  // Both servers finish one kind of transfer before the next kind starts, so the two figures that
  // are compared come from neighbouring moments. The first error ends the round, with the label of
  // the server it came from; samples already stored stay.
  Status Round(Side& first, Side& second) {
    // The list needs member functions of one type, which is why WholeStep wraps the two-argument
    // Whole.
    for (auto step : {&Bench::WholeStep, &Bench::RangedStep, &Bench::ParallelStep}) {
      for (Side* s : {&first, &second}) {
        if (g_interrupted.load()) return Status::Cancelled("interrupted");
        if (Status st = (this->*step)(*s); !st.ok()) return Status::Wrap(s->proc.label(), st);
      }
    }
    // The small requests also alternate between the servers, one at a time. They do not go through
    // Counted, so they add no CPU time.
    for (int i = 0; i < opts_.first_byte; ++i) {
      for (Side* s : {&first, &second}) {
        if (g_interrupted.load()) return Status::Cancelled("interrupted");
        if (Status st = FirstByte(*s); !st.ok()) return Status::Wrap(s->proc.label(), st);
      }
    }
    return Status::Ok();
  }

 private:
  Status WholeStep(Side& side) { return Whole(side, true); }

  uint32_t NextSource() {
    // The pool is far larger than the connections of one round, so a
    // declined address is rare and ready soon.
    for (int i = 0; i < 100; ++i) {
      // When the pool declines, it sets ready to the time to try again, and the loop sleeps until
      // then.
      SteadyTime ready{};
      if (std::optional<uint32_t> a = pool_.Next(Clock::now(), &ready)) return *a;
      std::this_thread::sleep_until(ready);
    }
    // After 100 declined tries the first address is used without asking the pool, so the loop
    // cannot go on without end.
    return kFirstSource;
  }

  // May sleep in NextSource. That costs no measured time, because Download starts its clock only
  // after it has received the finished request.
  DownloadRequest Request(const Side& side, std::string range) {
    return {side.proc.port(), NextSource(), std::string("/recordings/") + kFileName,
            std::move(range)};
  }

  // Counted runs fn and, when record is set, adds the CPU time of the
  // process tree during it and the bytes fn reports.
  Status Counted(Side& side, bool record, const std::function<Result<int64_t>()>& fn) {
    // The tree is read right before and right after fn, so the difference holds what the server
    // used while fn ran. Nothing else may load that server in between, or its work would be
    // counted too.
    Result<long long> before = benchutil::TreeCpuTicks(side.proc.pid());
    Result<int64_t> bytes = fn();
    Result<long long> after = benchutil::TreeCpuTicks(side.proc.pid());
    // A failed transfer is reported ahead of a failed CPU reading. With record off, the readings
    // are ignored, even failed ones.
    if (!bytes) return bytes.error();
    if (!record) return Status::Ok();
    if (!before || !after) return Status::Error("cannot read the CPU time of the process tree");
    side.cpu_ticks += *after - *before;
    side.cpu_bytes += *bytes;
    return Status::Ok();
  }

  Status Whole(Side& side, bool record) {
    const ExpectedReply want{200, 0, size_, size_};
    return Counted(side, record, [&]() -> Result<int64_t> {
      Result<DownloadResult> r =
          Download(Request(side, ""), want, file_fd_, buf_, Clock::now() + kOneTransferLimit);
      if (!r) return Status::Wrap("whole download", r.error());
      // The rate uses r->total, which runs from the start of connect to the closing of the
      // connection, so it includes connection setup.
      if (record) side.whole.push_back(MBps(r->body_bytes, r->total));
      return r->body_bytes;
    });
  }

  Status RangedStep(Side& side) {
    // The size is a whole number of MiB, so the quarters are exact. For 1 GiB the range is
    // 268435456 to 805306367, both ends included, which makes 536870912 bytes.
    const int64_t first = size_ / 4, last = size_ / 4 * 3 - 1;
    const ExpectedReply want{206, first, last - first + 1, size_};
    return Counted(side, true, [&]() -> Result<int64_t> {
      Result<DownloadResult> r = Download(Request(side, fmt::format("bytes={}-{}", first, last)),
                                          want, file_fd_, buf_, Clock::now() + kOneTransferLimit);
      if (!r) return Status::Wrap("ranged download", r.error());
      side.ranged.push_back(MBps(r->body_bytes, r->total));
      return r->body_bytes;
    });
  }

  Status ParallelStep(Side& side) {
    const ExpectedReply want{200, 0, size_, size_};
    return Counted(side, true, [&]() -> Result<int64_t> {
      const auto n = static_cast<size_t>(opts_.parallel);
      std::vector<DownloadRequest> requests;
      // All requests are built here, on one thread, because the pool has no lock. It also keeps a
      // wait for an address out of the time taken below.
      for (size_t i = 0; i < n; ++i) requests.push_back(Request(side, ""));
      // Sized in advance so that each thread writes only its own element and the vector never
      // moves. The placeholder is an error, so a slot that was not filled could not pass for a
      // result.
      std::vector<Result<DownloadResult>> results(n, Status::Error("not run"));
      const auto deadline = Clock::now() + kParallelLimit;
      const auto start = Clock::now();
      {
        // Leaving this block joins every thread; only then are the end time taken and the results
        // read.
        std::vector<std::jthread> threads;
        for (size_t i = 0; i < n; ++i) {
          threads.emplace_back([&, i] {
            // Each thread has its own buffer, since Download writes into it. The file descriptor
            // can be shared because it is read at explicit offsets.
            std::vector<char> buf;
            results[i] = Download(requests[i], want, file_fd_, buf, deadline);
          });
        }
      }
      // The aggregate rate is all bytes over the time until the slowest download ended, not a sum
      // of the single rates.
      const auto took = Clock::now() - start;
      int64_t bytes = 0;
      for (const Result<DownloadResult>& r : results) {
        if (!r) return Status::Wrap("parallel download", r.error());
        bytes += r->body_bytes;
      }
      side.parallel.push_back(MBps(bytes, took));
      return bytes;
    });
  }

  Status FirstByte(Side& side) {
    // Stays inside the file even at the smallest size: with 1 MiB the range is 524288 to 655359.
    const int64_t first = size_ / 2, last = first + kSmallRangeBytes - 1;
    const ExpectedReply want{206, first, kSmallRangeBytes, size_};
    Result<DownloadResult> r = Download(Request(side, fmt::format("bytes={}-{}", first, last)),
                                        want, file_fd_, buf_, Clock::now() + seconds(30));
    if (!r) return Status::Wrap("small range", r.error());
    side.first_byte_us.push_back(std::chrono::duration<double, std::micro>(r->first_byte).count());
    return Status::Ok();
  }

  const Options& opts_;
  const int file_fd_;
  const int64_t size_;
  benchutil::AddressPool pool_;
  std::vector<char> buf_;
};

std::string NginxVersion(const std::string& nginx) {
  process::RunOptions options;
  options.time_limit = std::chrono::seconds(5);
  process::RunResult r = process::Run({nginx, {"-v"}}, options);
  std::string_view text = TrimSpace(r.output);
  // The prefix is 15 characters long. The view points into r.output, so the text is copied before
  // r goes away.
  if (text.starts_with("nginx version: ")) text.remove_prefix(15);
  return std::string(text);
}

void Row(const std::string& figure, double server, double nginx, int decimals, const char* better) {
  // With no nginx figure the ratio is shown as a dash instead of a division by zero.
  const std::string ratio = nginx > 0 ? fmt::format("{:.2f}", server / nginx) : "-";
  fmt::print("{:<48} {:>11.{}f} {:>11.{}f} {:>7}  {}\n", figure, server, decimals, nginx, decimals,
             ratio, better);
}

void PerRound(const char* what, const std::vector<double>& server,
              const std::vector<double>& nginx) {
  // The format after the colon applies to each joined element, so every round is printed without
  // decimals.
  fmt::print("  {:<22} server {:.0f}   nginx {:.0f}\n", what, fmt::join(server, " "),
             fmt::join(nginx, " "));
}

void PrintTable(const Options& opts, Side& srv, Side& ngx) {
  const double tps = benchutil::TicksPerSecond();
  // Ticks become seconds, bytes become units of 10^9: 150 ticks at 100 per second over 3 GB give
  // 0.5 s/GB. Without counted bytes the result is 0.
  auto cpu_per_gb = [tps](const Side& s) {
    return s.cpu_bytes > 0
               ? static_cast<double>(s.cpu_ticks) / tps / (static_cast<double>(s.cpu_bytes) / 1e9)
               : 0.0;
  };
  fmt::print("\n{:<48} {:>11} {:>11} {:>7}\n", "figure (medians over rounds)", "server", "nginx",
             "ratio");
  Row("whole file, 1 client (MB/s)", Median(srv.whole), Median(ngx.whole), 1, "higher is better");
  Row("range of half the file, 1 client (MB/s)", Median(srv.ranged), Median(ngx.ranged), 1,
      "higher is better");
  Row(fmt::format("{} whole downloads at once, total (MB/s)", opts.parallel), Median(srv.parallel),
      Median(ngx.parallel), 1, "higher is better");
  Row("first byte of a 128 KiB range, median (us)", Median(srv.first_byte_us),
      Median(ngx.first_byte_us), 0, "lower is better");
  Row("first byte of a 128 KiB range, p95 (us)", Percentile(srv.first_byte_us, 95),
      Percentile(ngx.first_byte_us, 95), 0, "lower is better");
  Row("CPU of the process tree per GB sent (s/GB)", cpu_per_gb(srv), cpu_per_gb(ngx), 3,
      "lower is better");
  Row("RssAnon of the process tree, before (KiB)", static_cast<double>(srv.rss_before_kib),
      static_cast<double>(ngx.rss_before_kib), 0, "lower is better");
  Row("RssAnon of the process tree, peak (KiB)", static_cast<double>(srv.rss_peak_kib.load()),
      static_cast<double>(ngx.rss_peak_kib.load()), 0, "lower is better");
  fmt::print("\nper round (MB/s):\n");
  PerRound("whole", srv.whole, ngx.whole);
  PerRound("range", srv.ranged, ngx.ranged);
  PerRound("at once", srv.parallel, ngx.parallel);
  fmt::print(
      "first-byte samples: {} per server; CPU counted over {:.1f} GB (server) and {:.1f} GB "
      "(nginx)\n",
      srv.first_byte_us.size(), static_cast<double>(srv.cpu_bytes) / 1e9,
      static_cast<double>(ngx.cpu_bytes) / 1e9);
}

// Exit codes: 2 when the files cannot be prepared, 1 when a server does not start or the run
// fails, 130 when it was interrupted.
int Run(const Options& opts) {
  // Declared first so that it is destroyed last: both servers are stopped before the folder they
  // use is removed.
  TempDir tmp;
  // The comma operator prints the message and then yields 2 as the return value; the returns below
  // work the same way.
  if (Status s = tmp.Create(opts.tmp); !s.ok()) return fmt::print(stderr, "{}\n", s.message()), 2;
  const std::string rec = tmp.path() + "/recordings";
  const std::string data = tmp.path() + "/data";
  const std::string prefix = tmp.path() + "/nginx";
  for (const std::string& dir : {rec, data, prefix}) {
    if (Status s = MakeDirs(dir); !s.ok()) return fmt::print(stderr, "{}\n", s.message()), 2;
  }
  const std::string file = rec + "/" + kFileName;
  // MiB to bytes: 1024 becomes 1073741824. The upper bound in ParseArgs, 16384, gives 2^34, which
  // needs the 64-bit type.
  const int64_t size = opts.size_mib << 20;
  const auto made = Clock::now();
  if (Status s = WriteRandomFile(file, size); !s.ok()) {
    return fmt::print(stderr, "{}\n", s.message()), 2;
  }
  fmt::print("made {} ({} bytes) in {:.1f} s\n", file, size,
             std::chrono::duration<double>(Clock::now() - made).count());
  UniqueFd file_fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file_fd.valid()) return fmt::print(stderr, "cannot open {}\n", file), 2;

  Result<std::unique_ptr<ServedProcess>> server = StartServer(opts.server, data, rec, seconds(60));
  if (!server) return fmt::print(stderr, "{}\n", server.error().message()), 1;
  Result<std::unique_ptr<ServedProcess>> nginx = StartNginx(opts.nginx, prefix, rec);
  if (!nginx) return fmt::print(stderr, "{}\n", nginx.error().message()), 1;

  utsname u{};
  ::uname(&u);
  fmt::print("LUMRA recording download benchmark: {} CPUs, {} {}\n",
             std::thread::hardware_concurrency(), u.sysname, u.release);
  fmt::print("server: {} on 127.0.0.1:{}\n", opts.server, (*server)->port());
  fmt::print("nginx:  {} ({}, sendfile on, worker_processes auto) on 127.0.0.1:{}\n", opts.nginx,
             NginxVersion(opts.nginx), (*nginx)->port());
  fmt::print("{} rounds, {} first-byte requests per server and round, {} downloads at once\n",
             opts.rounds, opts.first_byte, opts.parallel);
  fmt::print("load average before: {} (other work on the machine skews every figure)\n",
             benchutil::LoadAverage());
  std::fflush(stdout);

  Side srv(**server), ngx(**nginx);
  for (Side* s : {&srv, &ngx}) {
    // Read before the warm-up, so it shows each tree when it has just started. A failed reading
    // leaves 0.
    if (Result<long long> kib = benchutil::TreeRssAnonKiB(s->proc.pid())) s->rss_before_kib = *kib;
  }
  Bench bench(opts, file_fd.get(), size);
  Status status;
  {
    // The scope joins the sampler before the peaks are printed. The warm-up lies inside it, so
    // memory taken there counts towards the peak.
    PeakSampler sampler(srv, ngx);
    status = bench.Warm(srv);
    if (status.ok()) status = bench.Warm(ngx);
    for (int r = 0; r < opts.rounds && status.ok(); ++r) {
      // Even rounds start with the server and odd ones with nginx, so neither always runs on what
      // the other left behind.
      status = r % 2 == 0 ? bench.Round(srv, ngx) : bench.Round(ngx, srv);
      fmt::print("round {} of {} done\n", r + 1, opts.rounds);
      std::fflush(stdout);
    }
  }
  fmt::print("load average after: {}\n", benchutil::LoadAverage());
  int rc = 0;
  for (Side* s : {&srv, &ngx}) {
    // A process that has ended makes the run fail even when every transfer succeeded.
    if (!s->proc.Running()) {
      fmt::print(stderr, "{} ended during the run; its output:\n{}\n", s->proc.label(),
                 s->proc.Output());
      rc = 1;
    }
  }
  if (!status.ok()) {
    fmt::print(stderr, "stopped: {}\n", status.message());
    const std::string out = srv.proc.Output();
    fmt::print(stderr, "server output (end):\n{}\n",
               out.substr(out.size() > 4096 ? out.size() - 4096 : 0));
    rc = status.code() == StatusCode::kCancelled ? 130 : 1;
  }
  // A run that stopped early still prints its table once both sides have a whole download. Figures
  // without samples show as 0.
  if (!srv.whole.empty() && !ngx.whole.empty()) PrintTable(opts, srv, ngx);
  return rc;
}

bool ParseArgs(int argc, char** argv, Options* opts) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    // Every flag takes a value, so a last argument standing alone is a usage error. The loop moves
    // on two arguments each time.
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (flag == "--server") {
      opts->server = value;
    } else if (flag == "--nginx") {
      opts->nginx = value;
    } else if (flag == "--tmp") {
      opts->tmp = value;
    } else if (flag == "--rounds") {
      // Text that is not a number reads as 0 and is raised to 1; larger values are cut to the
      // upper bound without a message. The numeric flags below behave alike.
      opts->rounds = std::clamp(std::atoi(value), 1, 50);
    } else if (flag == "--first-byte") {
      opts->first_byte = std::clamp(std::atoi(value), 1, 1000);
    } else if (flag == "--parallel") {
      opts->parallel = std::clamp(std::atoi(value), 1, 64);
    } else if (flag == "--size-mib") {
      opts->size_mib = std::clamp<int64_t>(std::atoll(value), 1, 16384);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace lumra::dlbench

int main(int argc, char** argv) {
  using namespace lumra::dlbench;
  Options opts;
  if (!ParseArgs(argc, argv, &opts)) {
    std::fprintf(stderr,
                 "usage: lumra_download_bench [--server PATH] [--nginx PATH] [--rounds N] "
                 "[--first-byte N] [--parallel N] [--size-mib N] [--tmp DIR]\n");
    return 2;
  }
  // Both calls come before Run, which starts the child processes and the transfers.
  lumra::benchutil::IsolateServerEnvironment();
  lumra::benchutil::StopSignalWatcher watcher(g_interrupted);
  // Checked before Run, so a wrong path is reported at once and not after a large file has been
  // written.
  for (const std::string* bin : {&opts.server, &opts.nginx}) {
    if (::access(bin->c_str(), X_OK) != 0) {
      std::fprintf(stderr, "no executable at %s\n", bin->c_str());
      return 2;
    }
  }
  return Run(opts);
}
