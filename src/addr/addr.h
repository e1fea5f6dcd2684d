// The server's own addresses: the local IPv4 address, read from the host's
// network interfaces, and the public address, asked from an echo service
// over HTTP(S). Stateless; every function is safe to call from any thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "addr/texts.h"

namespace lumra::addr {

// extractIPv4 returns the IPv4 address of one interface address, given as a
// bare address ("192.168.1.5") or with a prefix length ("192.168.1.5/24"),
// in dotted decimal. An IPv4-mapped IPv6 address ("::ffff:10.0.0.2") gives
// its IPv4 form; any other address, or text that is not an address, gives
// "".
std::string extractIPv4(std::string_view address);
// The same for a socket address; null and non-IP families give "".
std::string extractIPv4(const sockaddr* address);

// resolveLocalIPv4 walks the host's interface addresses in the order the
// kernel reports them and returns the first IPv4 address other than exactly
// "127.0.0.1", whatever the interface's state; "" when there is none or the
// interfaces cannot be listed.
std::string resolveLocalIPv4();

// fetchPublicIP sends one GET to `url` (http or https only, also after
// redirects, of which it follows up to 10) and returns the response body
// trimmed of surrounding white space, whatever the status code. It returns
// "" when the request fails, does not finish within `timeout` (body
// included; at least 1 ms), is stopped through `stop` (at once, also while
// the server is silent), or the body exceeds kMaxPublicIPBodyBytes. Proxy
// settings come from the environment. Each call uses its own connection, so
// concurrent calls do not interfere.
std::string fetchPublicIP(const std::string& url, std::stop_token stop,
                          std::chrono::milliseconds timeout = kPublicIPFetchTimeout);
// The same without a way to stop it early.
std::string fetchPublicIP(const std::string& url,
                          std::chrono::milliseconds timeout = kPublicIPFetchTimeout);

}  // namespace lumra::addr
