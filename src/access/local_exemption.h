// Which requests the local-network exemption of the access token covers.
//
// Peers on the local network need not present the token, but a browser on
// that network can be made to send requests on behalf of any web site it
// visits: a form or a fetch posted to the server from another site, or a
// page of a foreign name that resolves to the server's address (DNS
// rebinding), which would then read the token itself. So the exemption is
// narrowed to requests that no foreign page can make:
//  - a request that names another site in its "origin" header (or, with no
//    "origin", in its "referer") is not covered;
//  - a request whose "host" header names the server by a name from outside
//    the local network is not covered.
// A browser also says who made a request in its "sec-fetch-site" header,
// which catches a foreign page's image or link that asks for no referrer
// (a GET with neither header). The player app (no "origin", no "referer",
// no "sec-fetch-site", an address as its host) and the management page
// itself (same origin) stay covered. A request that
// presents the token needs no exemption and is never refused here.
//
// Plain functions; stateless and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"

namespace lumra::access {

// The host and port of a "host" header value or of a URL's authority.
struct HostAndPort {
  std::string host;  // in lower case; an IPv6 address without its brackets
  bool ip_literal = false;
  std::optional<int> port;  // nullopt when none is written
};

// ParseHostAndPort reads "name", "name:port", "a.b.c.d[:port]" or
// "[address][:port]" (IPv6, or IPv4 in brackets, which no browser sends).
// nullopt for anything else: an empty name, a byte that no host name
// holds, an IPv6 address without brackets, a port that is not 1 to 5
// digits up to 65535.
std::optional<HostAndPort> ParseHostAndPort(std::string_view text);

// IsCrossSiteRequest: the request carries an "origin" header that does not
// name the host and port of its "host" header ("null", an origin that does
// not parse and any scheme but http and https count as foreign; a missing
// port is the scheme's default: 80 for http, 443 for https, on both sides),
// or carries no "origin" and a "referer" whose URL names another host and
// port in the same way; or carries a "sec-fetch-site" header (sent by
// browsers on every request) other than "same-origin" and "none" (a request
// the user made by typing an address or following a bookmark). Empty header
// values count as absent.
bool IsCrossSiteRequest(const http::HttpRequest& req);

// IsLocalHostName: a "host" header value that names the server the way the
// local network does: an IP address literal (IPv4, or IPv6 in brackets),
// "localhost", a single label without a dot, a name under ".local",
// ".lan", ".home.arpa" or ".internal", or one of the configured public
// hosts (compared without letter case and without port). An empty value
// (no "host" header: no browser sends such a request) is accepted; a value
// that does not parse is not.
bool IsLocalHostName(std::string_view host_header, std::string_view launch_public_host,
                     std::string_view settings_public_host);

// LocalExemptionCovers: the request is neither cross-site nor addressed to
// a name from outside the local network.
bool LocalExemptionCovers(const http::HttpRequest& req, std::string_view launch_public_host,
                          std::string_view settings_public_host);

}  // namespace lumra::access
