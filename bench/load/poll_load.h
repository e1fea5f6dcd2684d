// PollLoad keeps a fixed number of one-request connections open against one
// loopback port for a fixed time, each connection from one of a range of
// loopback source addresses, and times and checks every reply.
//
// Slot i always connects from source address first_source + i % sources, so
// each address carries connections / sources slots at most. Before a slot
// connects, its address must stay within the server's per-address
// admission limits, judged from what the client knows for certain: the
// server admitted an earlier connection no later than the moment its reply
// ended (or it failed), and one still open may have been admitted at any
// time. A slot connects only while its address has fewer than max_open
// connections open and fewer than max_window connections open or ended
// within the last window (plus a small margin); otherwise it waits. So a
// 429 in the result is a refusal the limits did not explain.
//
// Time line: slots start connections from the moment Run is called until
// `duration` has passed; then no new connection starts, and those still
// open are waited for until each is conn_timeout old (then counted as
// timeouts). Latency runs from the socket's creation to the peer's close.
//
// One thread, one epoll set; Run returns when the last connection ended or
// `interrupted` was set.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "bench/common/series.h"

namespace lumra::loadbench {

// What became of one connection.
enum class Outcome {
  kOk,       // the expected reply
  kConnect,  // socket, bind or connect failed
  kReset,    // reset or send failure before a complete reply
  kRefused,  // the empty 429 response: the admission limits refused it
  kShort,    // the peer closed before the declared body was complete
  kBad,      // a complete reply that is not the expected one
  kTimeout,  // not complete within conn_timeout
};
inline constexpr int kOutcomes = 7;
std::string_view OutcomeName(Outcome o);

// CheckBody judges a complete 200 reply's body (its head has been checked:
// status 200, a Content-Length equal to the body's length); returns an
// empty text when it is the expected one, else what is wrong.
using CheckBody = std::function<std::string(std::string_view head, std::string_view body)>;

struct LoadPlan {
  uint16_t port = 0;    // on 127.0.0.1
  std::string request;  // sent whole on every connection
  CheckBody check;
  uint32_t first_source = 0;  // host byte order
  uint32_t sources = 200;
  int connections = 1000;
  std::chrono::milliseconds duration{30'000};
  std::chrono::milliseconds conn_timeout{15'000};
  // The admission limits of the server, per source address.
  int max_open = 6;
  int max_window = 30;
  std::chrono::milliseconds window{10'000};
  std::chrono::milliseconds window_margin{100};
};

struct LoadResult {
  std::array<uint64_t, kOutcomes> outcomes{};
  std::string first_failure;     // outcome and the reply's start, escaped
  benchutil::Series latency_ms;  // of every kOk reply
  SteadyTime started{};
  SteadyTime ended{};  // the last connection ended
  // Open connections, averaged over the starting time and at most.
  double mean_open = 0;
  int max_open = 0;
  // How often a free slot had to wait for its address's admission budget.
  uint64_t budget_waits = 0;
  uint64_t total() const {
    uint64_t n = 0;
    for (uint64_t v : outcomes) n += v;
    return n;
  }
};

LoadResult RunLoad(const LoadPlan& plan, const std::atomic<bool>& interrupted);

// Escape makes bytes printable for a report: \r, \n and non-ASCII escaped,
// cut to max bytes of input.
std::string EscapeBytes(std::string_view bytes, size_t max);

}  // namespace lumra::loadbench
