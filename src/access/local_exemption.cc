#include "access/local_exemption.h"

#include <algorithm>
#include <array>

#include "base/ip.h"
#include "base/strings.h"
#include "base/url.h"

namespace lumra::access {
namespace {

bool IsHostNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

std::optional<int> ParsePort(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return std::nullopt;
  return port;
}

// The site an "origin" or "referer" value names: its host, and its port or
// its scheme's default port.
struct Site {
  HostAndPort where;
  int default_port = 80;
};

// nullopt when the value is no http or https URL with a host.
std::optional<Site> SiteOf(std::string_view url_text) {
  const std::optional<Url> url = ParseUrl(url_text);
  if (!url || !url->has_authority || (url->scheme != "http" && url->scheme != "https")) {
    return std::nullopt;
  }
  std::optional<HostAndPort> where = ParseHostAndPort(url->host);
  if (!where) return std::nullopt;
  Site site{std::move(*where), url->scheme == "https" ? 443 : 80};
  if (!site.where.port) site.where.port = site.default_port;
  return site;
}

// The configured public host as a name in lower case without its port;
// "" when none is set or it is no host name.
std::string PublicHostName(std::string_view configured) {
  const std::optional<HostAndPort> hp = ParseHostAndPort(TrimSpace(configured));
  return hp ? hp->host : std::string();
}

}  // namespace

std::optional<HostAndPort> ParseHostAndPort(std::string_view text) {
  HostAndPort out;
  std::string_view port_text;
  bool has_port = false;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inside = text.substr(1, close - 1);
    // An IPv4 address in brackets is no URL's form, but it names no host
    // either: an address literal all the same.
    if (!ParseIP(inside)) return std::nullopt;
    const std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      has_port = true;
      port_text = after.substr(1);
    }
    out.host = ToLowerAscii(inside);
    out.ip_literal = true;
  } else {
    std::string_view name = text;
    if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
      has_port = true;
      port_text = text.substr(colon + 1);
      name = text.substr(0, colon);
    }
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsHostNameByte)) {
      return std::nullopt;
    }
    out.host = ToLowerAscii(name);
    const std::optional<IPAddress> ip = ParseIP(name);
    out.ip_literal = ip && !ip->v6;
  }
  if (has_port) {
    out.port = ParsePort(port_text);
    if (!out.port) return std::nullopt;
  }
  return out;
}

bool IsCrossSiteRequest(const http::HttpRequest& req) {
  // A browser's own word on who made the request: anything but the page's
  // own origin or the user (a typed address, a bookmark) is foreign. It
  // also covers what the two headers below miss: an image or a link of a
  // foreign page sends a GET with neither when it asks for no referrer.
  if (const std::string& fetch_site = req.Header("sec-fetch-site");
      !fetch_site.empty() && fetch_site != "same-origin" && fetch_site != "none") {
    return true;
  }
  const std::string& origin = req.Header("origin");
  const std::string& referer = req.Header("referer");
  if (origin.empty() && referer.empty()) return false;
  const std::optional<Site> site = SiteOf(origin.empty() ? referer : origin);
  if (!site) return true;  // "null", another scheme, or no URL at all
  std::optional<HostAndPort> host = ParseHostAndPort(req.Header("host"));
  if (!host) return true;
  // A Host without a port names the default port of the scheme the page
  // was loaded with.
  if (!host->port) host->port = site->default_port;
  return host->host != site->where.host || host->port != site->where.port;
}

bool IsLocalHostName(std::string_view host_header, std::string_view launch_public_host,
                     std::string_view settings_public_host) {
  if (host_header.empty()) return true;
  const std::optional<HostAndPort> hp = ParseHostAndPort(host_header);
  if (!hp) return false;
  const std::string& name = hp->host;
  if (hp->ip_literal || name == "localhost" || name.find('.') == std::string::npos) return true;
  static constexpr std::array<std::string_view, 4> kLocalSuffixes = {".local", ".lan", ".home.arpa",
                                                                     ".internal"};
  for (std::string_view suffix : kLocalSuffixes) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
  }
  for (std::string_view configured : {launch_public_host, settings_public_host}) {
    const std::string public_name = PublicHostName(configured);
    if (!public_name.empty() && public_name == name) return true;
  }
  return false;
}

bool LocalExemptionCovers(const http::HttpRequest& req, std::string_view launch_public_host,
                          std::string_view settings_public_host) {
  return !IsCrossSiteRequest(req) &&
         IsLocalHostName(req.Header("host"), launch_public_host, settings_public_host);
}

}  // namespace lumra::access
