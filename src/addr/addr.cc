#include "addr/addr.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/strings.h"

namespace lumra::addr {
namespace {

std::string FormatIPv4(const in_addr& a) {
  char buf[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &a, buf, sizeof(buf)) == nullptr) return "";
  return buf;
}

std::string FromIPv6(const in6_addr& a6) {
  if (!IN6_IS_ADDR_V4MAPPED(&a6)) return "";
  in_addr a{};
  static_assert(sizeof(a) == 4);
  std::memcpy(&a, &a6.s6_addr[12], sizeof(a));
  return FormatIPv4(a);
}

// libcurl's global state is set up once for the whole process, before the
// first transfer; each transfer then has its own handle.
void CurlGlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// BodySink collects a response body up to the cap; a longer body aborts the
// transfer.
struct BodySink {
  std::string body;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (n > kMaxPublicIPBodyBytes - sink->body.size()) return 0;  // aborts the transfer
  sink->body.append(data, n);
  return n;
}

// Sockets of a transfer are close-on-exec, so a child started meanwhile by
// another thread does not inherit them.
curl_socket_t OpenCloexecSocket(void*, curlsocktype, curl_sockaddr* a) {
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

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
    std::string ip = extractIPv4(it->ifa_addr);
    if (!ip.empty() && ip != kLoopbackIPv4) return ip;
  }
  return "";
}

std::string fetchPublicIP(const std::string& url, std::chrono::milliseconds timeout) {
  CurlGlobalInitOnce();
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) return "";
  BodySink sink;
  const long timeout_ms = std::max<long>(1, static_cast<long>(timeout.count()));
  const bool configured =
      curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str()) == CURLE_OK &&
      curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
      curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, timeout_ms) == CURLE_OK &&
      curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(h.get(), CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(kMaxPublicIPBodyBytes)) == CURLE_OK &&
      curl_easy_setopt(h.get(), CURLOPT_OPENSOCKETFUNCTION, &OpenCloexecSocket) == CURLE_OK &&
      curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &WriteBody) == CURLE_OK &&
      curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink) == CURLE_OK;
  if (!configured) return "";
  if (curl_easy_perform(h.get()) != CURLE_OK) return "";
  return std::string(TrimSpace(sink.body));
}

}  // namespace lumra::addr
