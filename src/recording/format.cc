#include "recording/format.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace lumra::recording {
namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decode undoes percent escapes; false on a "%" not followed by two hex
// digits.
bool Decode(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return false;
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool ValidHostChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || IsAlpha(c) || IsDigit(c) ||
         std::string_view("-_.~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

// ValidHost checks "host", "host:port", "[v6]" and "[v6]:port".
bool ValidHost(std::string_view host) {
  if (!std::all_of(host.begin(), host.end(), ValidHostChar)) return false;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
  }
  return std::all_of(port.begin(), port.end(), IsDigit);
}

}  // namespace

bool ParseUrl(std::string_view url, UrlParts* out) {
  *out = UrlParts();
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  if (const size_t hash = url.find('#'); hash != std::string_view::npos) {
    url = url.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  std::string_view rest = url;
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      out->scheme = ToLowerAscii(url.substr(0, i));
      rest = url.substr(i + 1);
    }
    break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!out->scheme.empty() && !rest.empty() && rest.front() != '/') {
    return true;  // opaque ("mailto:x"): no host, no path
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    if (!ValidHost(authority)) return false;
    out->host = std::string(authority);
  } else if (out->scheme.empty()) {
    const std::string_view first = rest.substr(0, rest.find('/'));
    if (Contains(first, ":")) return false;
  }
  return Decode(rest, &out->path);
}

std::string recordingFormat(std::string_view url) {
  if (url.empty()) return "unknown";
  const std::string whole = ToLowerAscii(url);
  std::string path = whole;
  UrlParts parts;
  if (ParseUrl(url, &parts) && !parts.path.empty()) path = ToLowerAscii(parts.path);
  if (Contains(path, ".m3u8")) return "hls";
  if (Contains(path, ".mpd")) return "dash";
  if (EndsWith(path, ".ts")) return "ts";
  if (EndsWith(path, ".mp4")) return "mp4";
  if (EndsWith(path, ".mkv")) return "mkv";
  if (Contains(whole, "m3u8")) return "hls";
  if (Contains(whole, "mpd")) return "dash";
  return "unknown";
}

bool supportsNativeHTTPIngestForURL(std::string_view url) {
  if (recordingFormat(url) != "ts") return false;
  UrlParts parts;
  if (!ParseUrl(TrimSpace(url), &parts)) return false;
  return (parts.scheme == "http" || parts.scheme == "https") && !parts.host.empty();
}

}  // namespace lumra::recording
