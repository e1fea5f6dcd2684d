#include "library/logo.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <optional>

#include "base/path.h"
#include "base/strings.h"
#include "fetch/fetch.h"

namespace lumra::library {
namespace {

// The parts of a URL that logos need.
struct ParsedURL {
  std::string_view scheme;
  std::string_view path;  // still percent-encoded
};

bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// AllOf tells whether s consists of characters that `allowed` accepts and
// of well-formed percent escapes.
template <typename Pred>
bool AllOf(std::string_view s, Pred allowed) {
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

bool IsPChar(char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@'; }
bool IsPathChar(char c) { return IsPChar(c) || c == '/'; }
bool IsQueryChar(char c) { return IsPChar(c) || c == '/' || c == '?'; }

// ValidIPLiteral checks the inside of "[...]": an IPv6 address or the
// IPvFuture form "v" HEXDIG+ "." followed by unreserved, sub-delims or ":".
bool ValidIPLiteral(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    const size_t dot = s.find('.');
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == s.size()) return false;
    for (size_t i = 1; i < dot; ++i) {
      if (!IsHex(s[i])) return false;
    }
    for (char c : s.substr(dot + 1)) {
      if (!IsUnreserved(c) && !IsSubDelim(c) && c != ':') return false;
    }
    return true;
  }
  in6_addr addr{};
  return ::inet_pton(AF_INET6, std::string(s).c_str(), &addr) == 1;
}

bool ValidAuthority(std::string_view a) {
  if (size_t at = a.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = a.substr(0, at);
    if (!AllOf(userinfo, [](char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':'; })) {
      return false;
    }
    a.remove_prefix(at + 1);
  }
  std::string_view host = a;
  std::string_view port;
  if (!a.empty() && a[0] == '[') {
    const size_t close = a.find(']');
    if (close == std::string_view::npos || !ValidIPLiteral(a.substr(1, close - 1))) return false;
    host = a.substr(0, close + 1);
    const std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else {
    if (size_t colon = a.rfind(':'); colon != std::string_view::npos) {
      host = a.substr(0, colon);
      port = a.substr(colon + 1);
    }
    if (!AllOf(host, [](char c) { return IsUnreserved(c) || IsSubDelim(c); })) return false;
  }
  for (char c : port) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// ParseURL parses an absolute URL in RFC 3986 syntax; nullopt when text is
// not one.
std::optional<ParsedURL> ParseURL(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(text[0])) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  for (char c : scheme) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!AllOf(rest.substr(hash + 1), IsQueryChar)) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    if (!AllOf(rest.substr(q + 1), IsQueryChar)) return std::nullopt;
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    if (!ValidAuthority(authority)) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!AllOf(rest, IsPathChar)) return std::nullopt;
  return ParsedURL{scheme, rest};
}

bool IsHTTPScheme(std::string_view scheme) {
  return EqualsIgnoreCaseAscii(scheme, "http") || EqualsIgnoreCaseAscii(scheme, "https");
}

// LogoExtension returns the extension of the URL path's last element when
// it is a picture extension (letter case kept), else the default.
std::string LogoExtension(std::string_view encoded_path) {
  std::string path;
  if (!PathUnescape(encoded_path, &path)) return std::string(kDefaultLogoExtension);
  std::string_view last = path;
  if (size_t slash = last.rfind('/'); slash != std::string_view::npos) {
    last.remove_prefix(slash + 1);
  }
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return std::string(kDefaultLogoExtension);
  const std::string_view ext = last.substr(dot);
  for (std::string_view known : kLogoExtensions) {
    if (EqualsIgnoreCaseAscii(ext, known)) return std::string(ext);
  }
  return std::string(kDefaultLogoExtension);
}

// LastElement returns the last element of a cleaned path.
std::string LastElement(const std::string& path) {
  const std::string cleaned = CleanPath(path);
  const size_t slash = cleaned.rfind('/');
  return slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
}

}  // namespace

bool isRemoteLogoURL(std::string_view text) {
  std::optional<ParsedURL> url = ParseURL(text);
  return url && IsHTTPScheme(url->scheme);
}

LogoFile recordingLogoFileURL(const std::string& recording_path, std::string_view logo) {
  if (logo.empty()) return {};
  std::optional<ParsedURL> url = ParseURL(logo);
  if (!url || !IsHTTPScheme(url->scheme)) {
    if (logo[0] == '/') return {std::string(logo), true};
    return {JoinPath(DirName(recording_path), logo), true};
  }
  const std::string base = sidecarBase(LastElement(recording_path));
  std::string name = base + std::string(kLogoInfix) + LogoExtension(url->path);
  return {JoinPath(DirName(recording_path), name), false};
}

void downloadLogoIfNeeded(recordingMetadata* m, const std::string& recording_path,
                          std::stop_token stop, const LogoFetchOptions& options) {
  if (m == nullptr || m->Logo.empty() || recording_path.empty() || !isRemoteLogoURL(m->Logo)) {
    return;
  }
  const LogoFile file = recordingLogoFileURL(recording_path, m->Logo);
  if (file.path.empty()) return;

  struct stat st {};
  if (::stat(file.path.c_str(), &st) != 0) {
    fetch::Request request;
    request.url = m->Logo;
    request.total_limit = options.total_limit;
    request.stop = std::move(stop);
    if (!fetch::FetchToFile(request, file.path, options.max_bytes).ok()) return;
  }
  m->Logo = LastElement(file.path);
  // Only the logo changes in the sidecar: a download may run beside the
  // capture, whose snapshot writes its own field of the same sidecar. The
  // rest of *m is written only when there is no sidecar yet.
  const recordingMetadata whole = *m;
  (void)updateRecordingMetadata(recording_path, [&](recordingMetadata& stored) {
    if (stored == recordingMetadata{}) {
      stored = whole;  // no sidecar yet, or an empty one: nothing to keep
    } else {
      stored.Logo = whole.Logo;
    }
  });
}

}  // namespace lumra::library
