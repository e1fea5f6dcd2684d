#include "base/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "base/strings.h"

namespace lumra {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
bool IsPChar(char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@'; }
bool IsDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), IsDigit); }

// Keeps reports whether s consists of bytes that `allowed` accepts and of
// well-formed percent escapes.
template <typename Pred>
bool Keeps(std::string_view s, Pred allowed) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      i += 2;
    } else if (!allowed(s[i])) {
      return false;
    }
  }
  return true;
}

bool StrictPath(std::string_view s) {
  return Keeps(s, [](char c) { return IsPChar(c) || c == '/'; });
}
bool StrictQuery(std::string_view s) {
  return Keeps(s, [](char c) { return IsPChar(c) || c == '/' || c == '?'; });
}

// The bytes a lenient parser accepts in a host name: beyond the letters,
// digits and RFC 3986's marks, the few that browsers let through, and any
// byte outside ASCII.
bool LenientHostByte(char c) {
  return static_cast<unsigned char>(c) >= 0x80 || IsUnreserved(c) || IsSubDelim(c) ||
         std::string_view(":[]<>\"").find(c) != std::string_view::npos;
}

// StrictIPLiteral: the inside of "[...]" is an IPv6 address or the IPvFuture
// form "v" HEXDIG+ "." followed by unreserved, sub-delims or ":".
bool StrictIPLiteral(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    const size_t dot = s.find('.');
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == s.size()) return false;
    if (!std::all_of(s.begin() + 1, s.begin() + static_cast<ptrdiff_t>(dot), IsHex)) return false;
    const std::string_view rest = s.substr(dot + 1);
    return std::all_of(rest.begin(), rest.end(),
                       [](char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':'; });
  }
  in6_addr addr{};
  return ::inet_pton(AF_INET6, std::string(s).c_str(), &addr) == 1;
}

// ParseAuthority fills the authority fields of u; false when the port is
// not digits, a "[" has no "]", or the host or user info holds a byte that
// no parser accepts there. Clears u->rfc3986 when a part is not strict.
bool ParseAuthority(std::string_view authority, Url* u) {
  u->has_authority = true;
  std::string_view host = authority;
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (!Keeps(userinfo,
               [](char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@'; })) {
      return false;
    }
    if (userinfo.find('@') != std::string_view::npos) u->rfc3986 = false;
    u->userinfo = std::string(userinfo);
    host = authority.substr(at + 1);
  }
  std::string_view name = host;
  std::string_view port;
  bool has_port = false;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      has_port = true;
      port = after.substr(1);
    }
    name = host.substr(1, close - 1);
    if (!StrictIPLiteral(name)) u->rfc3986 = false;
  } else {
    if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      has_port = true;
      port = host.substr(colon + 1);
      name = host.substr(0, colon);
    }
    if (!Keeps(name, [](char c) { return IsUnreserved(c) || IsSubDelim(c); })) {
      u->rfc3986 = false;
    }
  }
  if (has_port && !IsDigits(port)) return false;
  if (!Keeps(host, LenientHostByte)) return false;
  u->host = std::string(host);
  u->hostname = std::string(name);
  u->port = std::string(port);
  return true;
}

std::optional<Url> Parse(std::string_view text, bool request_target) {
  if (std::any_of(text.begin(), text.end(), IsControl)) return std::nullopt;
  if (request_target && (text.empty() || text == "*")) return std::nullopt;
  Url u;
  u.rfc3986 = true;
  std::string_view rest = text;
  if (!request_target) {
    if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
      u.has_fragment = true;
      u.fragment = std::string(rest.substr(hash + 1));
      if (!StrictQuery(u.fragment)) u.rfc3986 = false;
      rest = rest.substr(0, hash);
    }
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":". Any
  // other byte before the first ":" means there is none.
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // an empty scheme
      u.scheme = ToLowerAscii(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.raw_query = std::string(rest.substr(q + 1));
    if (!StrictQuery(u.raw_query)) u.rfc3986 = false;
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      if (!StrictPath(u.opaque)) u.rfc3986 = false;
      return u;
    }
    if (request_target) return std::nullopt;
    // A relative reference whose first segment holds ":" reads as a
    // malformed scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  }
  if (rest.starts_with("//") &&
      (!u.scheme.empty() || (!request_target && !rest.starts_with("///")))) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    if (!ParseAuthority(rest.substr(0, slash), &u)) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  u.raw_path = std::string(rest);
  if (!PathUnescape(rest, &u.path)) return std::nullopt;
  if (!StrictPath(rest)) u.rfc3986 = false;
  return u;
}

}  // namespace

std::optional<Url> ParseUrl(std::string_view text) { return Parse(text, false); }

std::optional<Url> ParseRequestTarget(std::string_view text) { return Parse(text, true); }

}  // namespace lumra
