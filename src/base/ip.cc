#include "base/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace lumra {

IPAddress IPAddress::V4(const uint8_t (&b)[4]) {
  IPAddress a;
  std::copy(b, b + 4, a.bytes.begin());
  return a;
}

IPAddress IPAddress::V6(const uint8_t (&b)[16]) {
  IPAddress a;
  a.v6 = true;
  std::copy(b, b + 16, a.bytes.begin());
  return a;
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  const std::string s(text);
  if (s.size() != text.size() || s.find('\0') != std::string::npos) return std::nullopt;
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    uint8_t b[4];
    std::memcpy(b, &a4.s_addr, 4);
    return IPAddress::V4(b);
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) return IPAddress::V6(a6.s6_addr);
  return std::nullopt;
}

std::optional<std::array<uint8_t, 4>> IPv4Of(const IPAddress& a) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const size_t offset = a.v6 ? 12 : 0;
  if (a.v6 && !std::equal(kMappedPrefix, kMappedPrefix + 12, a.bytes.begin())) return std::nullopt;
  return std::array<uint8_t, 4>{a.bytes[offset], a.bytes[offset + 1], a.bytes[offset + 2],
                                a.bytes[offset + 3]};
}

bool IsPrivateIPv4(const std::array<uint8_t, 4>& a) {
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

bool IsLoopbackIP(const IPAddress& a) {
  if (const std::optional<std::array<uint8_t, 4>> v4 = IPv4Of(a)) return (*v4)[0] == 127;
  static constexpr uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::equal(kLoopback6, kLoopback6 + 16, a.bytes.begin());
}

bool IsUniqueLocalIPv6(const IPAddress& a) { return a.v6 && (a.bytes[0] & 0xfe) == 0xfc; }

}  // namespace lumra
