// AddressPool hands out loopback source addresses for outgoing connections,
// round robin over a fixed range, so that no single address comes near the
// server's per-address admission limits (6 open, 30 admitted per 10 s).
//
// An address is handed out again only after min_reuse has passed since its
// previous use; with min_reuse of 400 ms, 30 uses of one address span at
// least 11.6 s. When the next address in turn is still too fresh, Next
// declines and says when it will be ready, and the caller waits.
//
// Owned by one load worker and used from its thread only; not thread-safe.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"

namespace lumra::benchutil {

class AddressPool {
 public:
  // first is an IPv4 address in host byte order; the pool covers
  // first .. first + count - 1.
  AddressPool(uint32_t first, uint32_t count, std::chrono::nanoseconds min_reuse);

  // The next address (host byte order), marked as used at now; or nullopt
  // with *ready_at set to the moment the next one may be used.
  std::optional<uint32_t> Next(SteadyTime now, SteadyTime* ready_at);

  uint32_t first() const { return first_; }
  uint32_t count() const { return count_; }
  // How often Next declined because the address in turn was too fresh.
  uint64_t declined() const { return declined_; }

 private:
  const uint32_t first_;
  const uint32_t count_;
  const std::chrono::nanoseconds min_reuse_;
  std::vector<SteadyTime> last_use_;
  uint32_t next_ = 0;
  uint64_t declined_ = 0;
};

// ParseIPv4 turns dotted decimal text into a host-order address.
std::optional<uint32_t> ParseIPv4(const char* text);
// FormatIPv4 writes a host-order address in dotted decimal.
std::string FormatIPv4(uint32_t addr);
// MakeSockaddr builds a sockaddr_in for addr (host order) and port.
sockaddr_in MakeSockaddr(uint32_t addr, uint16_t port);

}  // namespace lumra::benchutil
