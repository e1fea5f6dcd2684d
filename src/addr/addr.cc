/*
 * Reduces textual or socket addresses to plain IPv4 text, and finds the machine's own address from
 * its network interfaces or by fetching a URL. Failures give an empty string instead of an error,
 * so callers test for empty.
 */
#include "addr/addr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/strings.h"
#include "fetch/fetch.h"

namespace lumra::addr {
namespace {

std::string FormatIPv4(const in_addr& a) {
  char buf[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &a, buf, sizeof(buf)) == nullptr) return "";
  return buf;
}

std::string FromIPv6(const in6_addr& a6) {
  // Only the mapped form ::ffff:a.b.c.d is accepted; its last four bytes are the IPv4 address,
  // already in the network order in_addr uses.
  if (!IN6_IS_ADDR_V4MAPPED(&a6)) return "";
  in_addr a{};
  static_assert(sizeof(a) == 4);
  std::memcpy(&a, &a6.s6_addr[12], sizeof(a));
  return FormatIPv4(a);
}

}  // namespace

std::string extractIPv4(std::string_view address) {
  std::string text(address.substr(0, address.find('/')));
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) == 1) return FormatIPv4(a);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1) return FromIPv6(a6);
  return "";
}

std::string extractIPv4(const sockaddr* address) {
  if (address == nullptr) return "";
  if (address->sa_family == AF_INET) {
    return FormatIPv4(reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
  }
  if (address->sa_family == AF_INET6) {
    return FromIPv6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  }
  return "";
}

std::string resolveLocalIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // ifa_addr can be null for an interface without an address; extractIPv4 turns that into an
    // empty string, so the loop moves on.
    std::string ip = extractIPv4(it->ifa_addr);
    if (!ip.empty() && ip != kLoopbackIPv4) return ip;
  }
  return "";
}

std::string fetchPublicIP(const std::string& url, std::stop_token stop,
                          std::chrono::milliseconds timeout) {
  fetch::Request request;
  request.url = url;
  // A timeout of zero or less becomes 1 ms.
  request.total_limit = std::max(timeout, std::chrono::milliseconds(1));
  request.stop = std::move(stop);
  Result<fetch::Response> response = fetch::FetchToMemory(request, kMaxPublicIPBodyBytes);
  if (!response) return "";
  return std::string(TrimSpace(response->body));
}

std::string fetchPublicIP(const std::string& url, std::chrono::milliseconds timeout) {
  return fetchPublicIP(url, std::stop_token(), timeout);
}

}  // namespace lumra::addr
