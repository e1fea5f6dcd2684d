// LoadWorker drives a fixed number of concurrent one-request connections
// against one TCP port for one measured cell, on the calling thread, with one
// epoll set. Each connection: bind to the next source address of the pool,
// connect, send the request, read until the peer closes, check the reply,
// close; the slot then starts its next connection at once (closed loop).
//
// Time line of a cell: connections start from the moment Run is called;
// replies completed between measure_start and measure_end are counted and
// their latencies (from socket creation to the peer's close) kept; no
// connection is started after measure_end or beyond max_connections; those
// still open at drain_deadline are closed and counted as timeouts.
//
// Owned by the thread that calls Run; it keeps its AddressPool across cells
// so that the rotation is continuous over the whole benchmark. Not
// thread-safe; several workers run side by side with disjoint pools.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "bench/common/address_pool.h"
#include "bench/net/reply_check.h"

namespace lumra::netbench {

using benchutil::AddressPool;

struct CellPlan {
  uint32_t target_addr = 0;  // host byte order
  uint16_t port = 0;
  std::string request;  // bytes sent on every connection
  Expectation expect;
  int concurrency = 1;  // connections this worker keeps open
  SteadyTime measure_start;
  SteadyTime measure_end;
  SteadyTime drain_deadline;
  std::chrono::nanoseconds conn_timeout{std::chrono::seconds(3)};
  uint64_t max_connections = 1'000'000;  // started by this worker in the cell
};

struct WorkerResult {
  OutcomeCounts outcomes{};            // every finished connection of the cell
  uint64_t measured_ok = 0;            // good replies completed inside the window
  std::vector<uint64_t> latencies_ns;  // one per measured_ok
  uint64_t rotation_waits = 0;         // times the next source address was too fresh
  std::string first_failure;           // the first failed reply, escaped and cut short
};

class LoadWorker {
 public:
  explicit LoadWorker(AddressPool pool) : pool_(std::move(pool)) {}
  WorkerResult Run(const CellPlan& plan);

 private:
  AddressPool pool_;
};

// Escape makes bytes printable for a report: \r, \n and non-ASCII escaped,
// cut to max bytes of input.
std::string Escape(std::string_view bytes, size_t max);

}  // namespace lumra::netbench
