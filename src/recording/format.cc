/*
 * Sorts stream URLs through a chain of text tests in which the first match wins; the native ingest
 * check reuses that result, then parses for scheme and host.
 */
#include "recording/format.h"

#include <optional>

#include "base/strings.h"
#include "base/url.h"

namespace lumra::recording {
namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the unsigned subtraction would wrap for a shorter string.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}
}  // namespace

std::string recordingFormat(std::string_view url) {
  if (url.empty()) return "unknown";
  const std::string whole = ToLowerAscii(url);
  std::string path = whole;
  if (const std::optional<Url> u = ParseUrl(url); u && !u->path.empty()) {
    path = ToLowerAscii(u->path);
  }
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
  const std::optional<Url> u = ParseUrl(TrimSpace(url));
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

}  // namespace lumra::recording
