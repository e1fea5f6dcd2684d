// One request over a fresh loopback connection, as the benchmarks make
// them: from the next source address of an AddressPool (so that the
// server's per-address admission never refuses one), the request sent
// whole, the reply read until the peer closes; timed from just before the
// connect to the last byte.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bench/common/address_pool.h"

namespace lumra::benchutil {

struct Reply {
  std::string error;  // empty when the exchange worked
  double ms = 0;      // connect to the last byte
  std::string bytes;
};

struct ExchangeLimits {
  std::chrono::milliseconds time{60'000};
  size_t reply_bytes = size_t{512} << 20;
};

// Exchange connects from pool's next address to 127.0.0.1:port, sends
// request and reads until the peer closes. Every wait is bounded by
// limits.time and ends early once `interrupted` is set.
Reply Exchange(AddressPool& pool, uint16_t port, std::string_view request,
               const std::atomic<bool>& interrupted, const ExchangeLimits& limits = {});

}  // namespace lumra::benchutil
