// IP addresses: parsing of their text forms and the address ranges the
// server's rules are made of (private IPv4 ranges, loopback, unique-local
// IPv6). The rules that combine them live with their users: which peers
// count as local (net/) and which Host header addresses may name this
// server (library/).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lumra {

// An IPv4 or IPv6 address, bytes in network order (an IPv4 address uses
// the first four).
struct IPAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};

  static IPAddress V4(const uint8_t (&b)[4]);
  static IPAddress V6(const uint8_t (&b)[16]);
};

// ParseIP reads an IPv4 address in dotted decimal or an IPv6 address in its
// text form (no brackets, no zone, no surrounding white space); nullopt for
// anything else.
std::optional<IPAddress> ParseIP(std::string_view text);

// IPv4Of: an IPv4 address itself, or the IPv4 address inside an IPv4-mapped
// IPv6 address (::ffff:a.b.c.d); nullopt for every other IPv6 address.
std::optional<std::array<uint8_t, 4>> IPv4Of(const IPAddress& a);

// IsPrivateIPv4: in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool IsPrivateIPv4(const std::array<uint8_t, 4>& a);
// IsLoopbackIP: 127.0.0.0/8 (also IPv4-mapped) or ::1.
bool IsLoopbackIP(const IPAddress& a);
// IsUniqueLocalIPv6: an IPv6 address in fc00::/7.
bool IsUniqueLocalIPv6(const IPAddress& a);

}  // namespace lumra
