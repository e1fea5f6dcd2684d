// Feeds arbitrary Host header values to the address rules of the Host
// header. Properties: a value that extractHostWithPort accepts comes back
// as a private IPv4 address in dotted decimal, optionally ":" and a port of
// 1 to 65535, and nothing else, and it is the trimmed value (the port
// without leading zeros); extractHostIP gives the same address, or a
// private dotted-decimal address that the value begins with; isPrivateIP
// holds only for a private dotted-decimal address or an IPv6 text (hex
// digits, ":" and "."); and canonical private values are never refused.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "library/catalogue.h"

namespace {

bool IsWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsWhite(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWhite(s.back())) s.remove_suffix(1);
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits without a leading zero ("0" itself aside), at most max.
std::optional<uint32_t> Decimal(std::string_view s, size_t max_digits, uint32_t max) {
  if (s.empty() || s.size() > max_digits || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// A private IPv4 address in dotted decimal: four numbers 0-255 without
// leading zeros, in 10/8, 172.16/12 or 192.168/16.
bool IsPrivateDottedQuad(std::string_view s) {
  uint32_t b[4];
  for (int i = 0; i < 4; ++i) {
    const size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return false;
    std::optional<uint32_t> v = Decimal(s.substr(0, dot), 3, 255);
    if (!v) return false;
    b[i] = *v;
    s.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace lib = lumra::library;
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const std::string_view trimmed = Trim(value);

  if (lib::isPrivateIP(value)) {
    if (value.find(':') == std::string_view::npos) {
      FUZZ_CHECK(IsPrivateDottedQuad(value));
    } else {
      FUZZ_CHECK(value.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos);
    }
  }

  const std::string with_port = lib::extractHostWithPort(value);
  const std::string ip = lib::extractHostIP(value);
  if (!ip.empty()) {
    FUZZ_CHECK(IsPrivateDottedQuad(ip));
    FUZZ_CHECK(trimmed == ip || trimmed.starts_with(ip + ":"));
  }
  if (!with_port.empty()) {
    const size_t colon = with_port.find(':');
    const std::string_view addr = std::string_view(with_port).substr(0, colon);
    FUZZ_CHECK(IsPrivateDottedQuad(addr));
    FUZZ_CHECK(ip == addr);
    if (colon == std::string::npos) {
      FUZZ_CHECK(trimmed == with_port);
    } else {
      const std::string_view port = std::string_view(with_port).substr(colon + 1);
      const std::optional<uint32_t> n = Decimal(port, 5, 65535);
      FUZZ_CHECK(n && *n >= 1);
      // The value's own port, leading zeros aside.
      FUZZ_CHECK(trimmed.starts_with(std::string(addr) + ":"));
      std::string_view own = trimmed.substr(addr.size() + 1);
      while (own.size() > 1 && own[0] == '0') own.remove_prefix(1);
      FUZZ_CHECK(own == port);
    }
  }

  // Canonical private values are accepted as they stand.
  const size_t colon = trimmed.find(':');
  if (IsPrivateDottedQuad(trimmed.substr(0, colon))) {
    const std::string_view addr = trimmed.substr(0, colon);
    FUZZ_CHECK(ip == addr);
    if (colon == std::string_view::npos) {
      FUZZ_CHECK(with_port == trimmed);
    } else {
      const std::optional<uint32_t> n = Decimal(trimmed.substr(colon + 1), 5, 65535);
      if (n && *n >= 1) FUZZ_CHECK(with_port == trimmed);
    }
  }
  return 0;
}
