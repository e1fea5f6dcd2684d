// The one URL parser of the server: source URLs of recordings, logo URLs,
// URLs that clients give for a recording, HTTP request targets.
//
// ParseUrl splits a URL reference the way the common lenient parsers do
// (a browser's address bar, Go's net/url): "#fragment" first, then
// "scheme:", "?query", "//authority" and the path. It refuses control bytes,
// a malformed percent escape in the path, a bad port or host character and
// a relative reference whose first segment holds a ":". Whether the text
// also keeps to the strict grammar of RFC 3986 (no spaces, no bytes outside
// ASCII, well-formed escapes everywhere, a real IPv6 literal in brackets)
// is reported beside, for the callers that require it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumra {

struct Url {
  std::string scheme;    // lower case; "" when there is none
  std::string opaque;    // what follows "scheme:" when it is no path ("mailto:x")
  bool has_authority = false;
  std::string userinfo;  // before the "@" of the authority, as written
  std::string host;      // host and port as written ("h:81", "[::1]:8080")
  std::string hostname;  // the host without port and brackets ("h", "::1")
  std::string port;      // the port's digits, "" when there is none
  std::string raw_path;  // as written
  std::string path;      // percent-decoded
  bool has_query = false;
  std::string raw_query;  // after the "?", as written
  bool has_fragment = false;
  std::string fragment;  // after the "#", as written
  bool rfc3986 = false;  // every part keeps to RFC 3986's strict syntax
};

// ParseUrl parses a URL reference (absolute or relative); nullopt when it
// does not parse.
std::optional<Url> ParseUrl(std::string_view text);

// ParseRequestTarget parses an HTTP request target: an absolute path
// ("/a?b") or an absolute URL ("http://h/a?b"). A "#" is part of the path,
// and "//" after no scheme starts a path, not an authority. Empty text,
// "*" and relative references do not parse.
std::optional<Url> ParseRequestTarget(std::string_view text);

}  // namespace lumra
