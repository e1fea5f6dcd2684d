/*
 * Runs each scenario at each concurrency against two targets in turn and prints a comparison on
 * stdout, with progress on stderr. RunMatrix makes one set of workers, each with its own slice of
 * source addresses, and keeps them for the whole run, so the address rotation carries over from
 * cell to cell. RunCell drives one cell through the workers on parallel threads and merges their
 * results; Median then reduces the rounds for the table and the failure list. Cells run one after
 * another, because the client's CPU reading covers the whole process.
 */
#include "bench/net/matrix.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include "bench/common/proc_stats.h"
#include "bench/net/load_engine.h"

namespace lumra::netbench {

using benchutil::AddressPool;
using benchutil::FormatIPv4;
using benchutil::TicksPerSecond;
using benchutil::TreeCpuTicks;
namespace {

using std::chrono::steady_clock;

// Source addresses may be reused after this long: 30 uses of one address
// then span at least 29 * 400 ms = 11.6 s, beyond the server's 10 s window.
constexpr auto kMinAddressReuse = std::chrono::milliseconds(400);

// rate, p99_ms and the CPU figures come from the measured window; failures, outcomes and
// rotation_waits cover the whole cell, warm-up and drain included.
struct CellFigures {
  double rate = 0;  // good replies per second in the window
  double p99_ms = 0;
  double target_cpu_us = -1;  // CPU of the target per good reply; -1 unknown
  double client_cpu_pct = 0;  // of one core
  uint64_t failures = 0;
  OutcomeCounts outcomes{};
  uint64_t rotation_waits = 0;
  std::string first_failure;
};

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// An unreadable process gives nullopt rather than ending the run; the cell then reports no target
// CPU.
std::optional<long long> TargetTicks(pid_t pid) {
  Result<long long> t = TreeCpuTicks(pid);
  if (!t) return std::nullopt;
  return *t;
}

CellFigures RunCell(std::vector<LoadWorker>& workers, const TargetSpec& target, const Exchange& ex,
                    int concurrency, const MatrixOptions& opts) {
  const SteadyTime begin = steady_clock::now();
  CellPlan base;
  base.target_addr = target.addr;
  base.port = target.port;
  base.request = ex.request;
  base.expect = ex.expect;
  base.measure_start = begin + std::chrono::milliseconds(opts.warmup_ms);
  base.measure_end = base.measure_start + std::chrono::milliseconds(opts.duration_ms);
  base.conn_timeout = std::chrono::milliseconds(opts.conn_timeout_ms);
  // A connection started just before the window ends still gets its full timeout. With 500 ms
  // warm-up, 3000 ms duration and 3000 ms timeout the last moment is 6500 ms after begin.
  base.drain_deadline = base.measure_end + base.conn_timeout;
  base.max_connections = opts.max_per_cell / workers.size();

  const int n = static_cast<int>(workers.size());
  // Sized before the threads start, so each thread writes its own element without a lock and
  // nothing moves.
  std::vector<WorkerResult> results(workers.size());
  double cpu0 = 0, cpu1 = 0;
  std::optional<long long> ticks0, ticks1;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < n; ++i) {
      // The first concurrency % n workers take one more: 8 connections over 3 workers become 3, 3
      // and 2.
      const int share = concurrency / n + (i < concurrency % n ? 1 : 0);
      // A Cell without slots would have nothing to run yet loop until measure_end, because
      // epoll_wait rejects an empty event array at once.
      if (share == 0) continue;
      threads.emplace_back([&, i, share] {
        CellPlan plan = base;
        plan.concurrency = share;
        results[i] = workers[i].Run(plan);
      });
    }
    // The window is timed by the clock; these are the moments to sample at.
    std::this_thread::sleep_until(base.measure_start);
    cpu0 = ProcessCpuSeconds();
    ticks0 = TargetTicks(target.pid);
    std::this_thread::sleep_until(base.measure_end);
    cpu1 = ProcessCpuSeconds();
    ticks1 = TargetTicks(target.pid);
  }  // joins the workers

  CellFigures f;
  std::vector<uint64_t> lat;
  uint64_t ok = 0;
  for (WorkerResult& r : results) {
    ok += r.measured_ok;
    lat.insert(lat.end(), r.latencies_ns.begin(), r.latencies_ns.end());
    for (int k = 0; k < kOutcomeCount; ++k) f.outcomes[k] += r.outcomes[k];
    f.rotation_waits += r.rotation_waits;
    if (f.first_failure.empty()) f.first_failure = r.first_failure;
  }
  const double window_s = opts.duration_ms / 1000.0;
  f.rate = static_cast<double>(ok) / window_s;
  if (!lat.empty()) {
    // Nearest-rank percentile: 250 samples give ceil(247.5) - 1 = 247, a single one gives 0. The
    // empty case is kept out above, as it would wrap below zero.
    const size_t idx = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(lat.size()))) - 1;
    std::nth_element(lat.begin(), lat.begin() + static_cast<long>(idx), lat.end());
    f.p99_ms = static_cast<double>(lat[idx]) / 1e6;
  }
  // Ticks become microseconds per good reply: at 100 ticks per second, 150 ticks over 30000
  // replies are 1.5 s / 30000 = 50 us. Without good replies or with a failed reading the figure
  // stays -1.
  if (ticks0 && ticks1 && ok > 0) {
    f.target_cpu_us =
        static_cast<double>(*ticks1 - *ticks0) / TicksPerSecond() * 1e6 / static_cast<double>(ok);
  }
  f.client_cpu_pct = (cpu1 - cpu0) / window_s * 100;
  for (int k = 1; k < kOutcomeCount; ++k) f.failures += f.outcomes[k];
  return f;
}

// Median gives the median of each figure over the rounds (upper median for
// an even count) and the sum of failures; the first failure seen is kept.
CellFigures Median(const std::vector<CellFigures>& rounds) {
  // Takes each figure's median on its own, so one row can mix rounds. Needs at least one round. An
  // unknown CPU figure of -1 sorts lowest: -1, 40 and 50 give 40.
  auto mid = [&](auto field) {
    std::vector<double> v;
    for (const CellFigures& f : rounds) v.push_back(f.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  CellFigures m;
  m.rate = mid(&CellFigures::rate);
  m.p99_ms = mid(&CellFigures::p99_ms);
  m.target_cpu_us = mid(&CellFigures::target_cpu_us);
  m.client_cpu_pct = mid(&CellFigures::client_cpu_pct);
  for (const CellFigures& f : rounds) {
    m.failures += f.failures;
    for (int k = 0; k < kOutcomeCount; ++k) m.outcomes[k] += f.outcomes[k];
    m.rotation_waits += f.rotation_waits;
    if (m.first_failure.empty()) m.first_failure = f.first_failure;
  }
  return m;
}

// A zero base gives "-" instead of a division by zero, as when nginx had no good reply.
std::string Ratio(double a, double b) { return b > 0 ? fmt::format("{:.2f}", a / b) : "-"; }

std::string Cpu(double us) { return us < 0 ? "-" : fmt::format("{:.1f}", us); }

}  // namespace

uint64_t RunMatrix(const TargetSpec& server, const TargetSpec& nginx,
                   const std::vector<Scenario>& scenarios, const MatrixOptions& opts) {
  std::vector<LoadWorker> workers;
  // Disjoint slices keep two workers from using the same address. 65534 addresses over 4 threads
  // give 16383 each, and the 2 left over stay unused.
  const uint32_t slice = opts.source_count / static_cast<uint32_t>(opts.threads);
  for (int i = 0; i < opts.threads; ++i) {
    workers.emplace_back(
        AddressPool(opts.source_first + static_cast<uint32_t>(i) * slice, slice, kMinAddressReuse));
  }

  struct Row {
    std::string scenario;
    int concurrency;
    std::vector<CellFigures> server, nginx;  // one per round
  };
  std::vector<Row> rows;
  for (const Scenario& sc : scenarios) {
    for (int c : opts.concurrency) rows.push_back({sc.name, c, {}, {}});
  }
  // With rounds outermost, the repeats of a cell are spread over the whole run, and a passing
  // disturbance is less likely to hit all of them.
  for (int round = 0; round < opts.rounds; ++round) {
    size_t r = 0;
    for (const Scenario& sc : scenarios) {
      for (int c : opts.concurrency) {
        // rows was filled by the same nested loops, so counting up finds the matching row; a
        // change of order in one place needs the other changed too.
        Row& row = rows[r++];
        row.server.push_back(RunCell(workers, server, sc.server, c, opts));
        row.nginx.push_back(RunCell(workers, nginx, sc.nginx, c, opts));
        for (const auto& [name, f] : {std::pair{&server.name, &row.server.back()},
                                      std::pair{&nginx.name, &row.nginx.back()}}) {
          fmt::print(stderr, "round {} {} c={} {}: {:.0f} req/s, p99 {:.3f} ms, {} failed\n",
                     round + 1, sc.name, c, *name, f->rate, f->p99_ms, f->failures);
        }
      }
    }
  }

  fmt::print(
      "Closed loop, one request per connection, each from the next source address of "
      "{} .. {}.\nEach cell: {} ms warm-up, then {} ms measured; {} round(s), medians shown; "
      "client: {} thread(s).\n"
      "p99: connect to close. cpu: CPU time of the target (nginx: master + workers) per "
      "reply. client: load client CPU, % of one core.\nratio: server / nginx.\n\n",
      FormatIPv4(opts.source_first), FormatIPv4(opts.source_first + opts.source_count - 1),
      opts.warmup_ms, opts.duration_ms, opts.rounds, opts.threads);
  fmt::print("{:<4} {:>4} | {:>9} {:>8} {:>7} | {:>9} {:>8} {:>7} | {:>6} {:>6} | {:>11} | {:>9}\n",
             "", "", "server", "", "", "nginx", "", "", "ratio", "", "failed", "client %");
  fmt::print("{:<4} {:>4} | {:>9} {:>8} {:>7} | {:>9} {:>8} {:>7} | {:>6} {:>6} | {:>11} | {:>9}\n",
             "row", "conc", "req/s", "p99 ms", "cpu us", "req/s", "p99 ms", "cpu us", "req/s",
             "p99", "server/ngx", "srv/ngx");
  for (const Row& r : rows) {
    const CellFigures s = Median(r.server), n = Median(r.nginx);
    fmt::print(
        "{:<4} {:>4} | {:>9.0f} {:>8.3f} {:>7} | {:>9.0f} {:>8.3f} {:>7} | {:>6} {:>6} | {:>11} | "
        "{:>9}\n",
        r.scenario, r.concurrency, s.rate, s.p99_ms, Cpu(s.target_cpu_us), n.rate, n.p99_ms,
        Cpu(n.target_cpu_us), Ratio(s.rate, n.rate), Ratio(s.p99_ms, n.p99_ms),
        fmt::format("{}/{}", s.failures, n.failures),
        fmt::format("{:.0f}/{:.0f}", s.client_cpu_pct, n.client_cpu_pct));
  }
  fmt::print("\n");
  for (const Scenario& sc : scenarios) {
    fmt::print("{}: server {}; nginx {}{}\n", sc.name, sc.server.label, sc.nginx.label,
               sc.note.empty() ? "" : " (" + sc.note + ")");
  }

  // Failures in detail, and source addresses that had to wait for reuse.
  uint64_t failed = 0;
  // Set by a cell with failures or with rotation waits alone, so the closing line about no
  // failures appears only when there were neither.
  bool header = false;
  for (const Row& r : rows) {
    const CellFigures s = Median(r.server), n = Median(r.nginx);
    const std::pair<const std::string*, const CellFigures*> cells[] = {{&server.name, &s},
                                                                       {&nginx.name, &n}};
    for (const auto& [name, f] : cells) {
      // Median sums failures over the rounds, so this total, which decides the exit status, covers
      // every round and both targets.
      failed += f->failures;
      if (f->failures == 0 && f->rotation_waits == 0) continue;
      if (!header)
        fmt::print(
            "\nFailed connections and source rotation waits (whole cell, warm-up included):\n");
      header = true;
      std::string counts;
      for (int k = 1; k < kOutcomeCount; ++k) {
        if (f->outcomes[k] > 0) {
          counts += fmt::format(" {} {}", OutcomeName(static_cast<Outcome>(k)), f->outcomes[k]);
        }
      }
      fmt::print("  {} c={} {}:{}{}{}\n", r.scenario, r.concurrency, *name, counts,
                 f->rotation_waits > 0
                     ? fmt::format(" (source rotation waited {} times)", f->rotation_waits)
                     : "",
                 f->first_failure.empty() ? "" : "; first: " + f->first_failure);
    }
  }
  if (!header) fmt::print("\nNo failed connections.\n");
  return failed;
}

}  // namespace lumra::netbench
