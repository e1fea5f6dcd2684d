#include "library/logo.h"

#include <sys/stat.h>

#include <optional>

#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "fetch/fetch.h"

namespace lumra::library {
namespace {

// RemoteLogoURL: the logo parsed as a URL when it is an http or https URL
// in RFC 3986 syntax.
std::optional<Url> RemoteLogoURL(std::string_view text) {
  std::optional<Url> url = ParseUrl(text);
  if (!url || !url->rfc3986 || (url->scheme != "http" && url->scheme != "https")) {
    return std::nullopt;
  }
  return url;
}

// LogoExtension returns the extension of the URL path's last element when
// it is a picture extension (letter case kept), else the default.
std::string LogoExtension(std::string_view path) {
  const std::string_view last = LastElement(path);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return std::string(kDefaultLogoExtension);
  const std::string_view ext = last.substr(dot);
  for (std::string_view known : kLogoExtensions) {
    if (EqualsIgnoreCaseAscii(ext, known)) return std::string(ext);
  }
  return std::string(kDefaultLogoExtension);
}

}  // namespace

bool isRemoteLogoURL(std::string_view text) {
  return RemoteLogoURL(text).has_value();
}

LogoFile recordingLogoFileURL(const std::string& recording_path, std::string_view logo) {
  if (logo.empty()) return {};
  const std::optional<Url> url = RemoteLogoURL(logo);
  if (!url) {
    if (logo[0] == '/') return {std::string(logo), true};
    return {JoinPath(DirName(recording_path), logo), true};
  }
  const std::string base = SidecarBase(LastElement(CleanPath(recording_path)));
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
  m->Logo = std::string(LastElement(file.path));
  // Only the logo changes in the sidecar: a download may run beside the
  // capture, whose snapshot writes its own field of the same sidecar. The
  // rest of *m is written only when there is no sidecar yet.
  const recordingMetadata whole = *m;
  (void)UpdateRecordingMetadata(recording_path, [&](recordingMetadata& stored) {
    if (stored == recordingMetadata{}) {
      stored = whole;  // no sidecar yet, or an empty one: nothing to keep
    } else {
      stored.Logo = whole.Logo;
    }
  });
}

}  // namespace lumra::library
