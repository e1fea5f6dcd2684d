/*
 * Rotates through a fixed address range, keeping the time of last use for each slot, and converts
 * IPv4 addresses between text, integers and sockaddr_in. The integers are in host byte order, so
 * that adding and shifting work on them.
 */
#include "bench/common/address_pool.h"

#include <arpa/inet.h>

#include <string>

namespace lumra::benchutil {

AddressPool::AddressPool(uint32_t first, uint32_t count, std::chrono::nanoseconds min_reuse)
    : first_(first), count_(count), min_reuse_(min_reuse), last_use_(count, SteadyTime::min()) {}

std::optional<uint32_t> AddressPool::Next(SteadyTime now, SteadyTime* ready_at) {
  SteadyTime& last = last_use_[next_];
  // SteadyTime::min() marks an address not used yet; it is tested first because now - min() would
  // overflow.
  if (last != SteadyTime::min() && now - last < min_reuse_) {
    // next_ stays put here, so a caller that sleeps until *ready_at and asks again gets this same
    // address.
    ++declined_;
    *ready_at = last + min_reuse_;
    return std::nullopt;
  }
  last = now;
  const uint32_t addr = first_ + next_;
  next_ = next_ + 1 == count_ ? 0 : next_ + 1;
  return addr;
}

std::optional<uint32_t> ParseIPv4(const char* text) {
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string FormatIPv4(uint32_t addr) {
  return std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 255) + "." +
         std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255);
}

sockaddr_in MakeSockaddr(uint32_t addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(addr);
  return sa;
}

}  // namespace lumra::benchutil
