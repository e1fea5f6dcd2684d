// Feeds arbitrary "origin", "referer" and "host" values (the input's first
// three lines) to the rule of what the local exemption of the access token
// covers. Properties: a host that parses comes back in lower case, not
// empty, with a port of 0 to 65535, marked as an address exactly when it is
// one, and parses again to the same; a page's own origin ("http://" and
// the host) is never cross-site; a host that does not parse is never taken
// for a local name; a cross-site request is never covered.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "access/local_exemption.h"
#include "base/ip.h"
#include "fuzz_check.h"

namespace {

// The next line of rest ("" when none is left), taken off rest.
std::string_view NextLine(std::string_view& rest) {
  const size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return line;
}

std::string Render(const lumra::access::HostAndPort& hp) {
  std::string out = hp.host.find(':') != std::string::npos ? "[" + hp.host + "]" : hp.host;
  if (hp.port) out += ":" + std::to_string(*hp.port);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace access = lumra::access;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view origin = NextLine(rest);
  const std::string_view referer = NextLine(rest);
  const std::string_view host = NextLine(rest);

  const std::optional<access::HostAndPort> hp = access::ParseHostAndPort(host);
  if (hp) {
    FUZZ_CHECK(!hp->host.empty());
    FUZZ_CHECK(hp->host.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos);
    FUZZ_CHECK(!hp->port || (*hp->port >= 0 && *hp->port <= 65535));
    FUZZ_CHECK(hp->ip_literal == lumra::ParseIP(hp->host).has_value());
    const std::optional<access::HostAndPort> again = access::ParseHostAndPort(Render(*hp));
    FUZZ_CHECK(again && again->host == hp->host && again->port == hp->port &&
               again->ip_literal == hp->ip_literal);

    lumra::http::HttpRequest own;
    own.headers["host"] = std::string(host);
    own.headers["origin"] = "http://" + std::string(host);
    FUZZ_CHECK(!access::IsCrossSiteRequest(own));
  } else if (!host.empty()) {
    FUZZ_CHECK(!access::IsLocalHostName(host, "", ""));
  }

  lumra::http::HttpRequest req;
  if (!origin.empty()) req.headers["origin"] = std::string(origin);
  if (!referer.empty()) req.headers["referer"] = std::string(referer);
  if (!host.empty()) req.headers["host"] = std::string(host);
  if (access::IsCrossSiteRequest(req)) FUZZ_CHECK(!access::LocalExemptionCovers(req, "", ""));
  return 0;
}
