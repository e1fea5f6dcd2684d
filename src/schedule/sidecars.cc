/*
 * Derives file paths from an entry's name and start, keeps the metadata and logo files at those
 * paths up to date, and builds the client listings. Both listings split an entry, build its
 * record, pass it through Refresh, which may download the logo and writes the sidecar, and then
 * turn a local logo name into a client URL. Listing is therefore not read-only: it touches the
 * disk and can wait on the network. Deletion works the same paths out again from the entry text,
 * so a change to the naming must reach writer and deleter alike.
 */
#include "schedule/sidecars.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/path.h"
#include "fetch/fetch.h"
#include "http/writer.h"
#include "library/logo.h"
#include "library/names.h"
#include "schedule/entry.h"
#include "schedule/texts.h"

namespace lumra::schedule {

namespace {

// Follows links, so a link whose target is gone counts as absent, as does a path that stat fails
// on for another reason.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// IsRemovableLocalLogo: path (clean, absolute) names a regular file, not a
// link, whose directory really lies inside the recordings directory, and
// that no other recording owns: not hidden, not a video file, not a
// metadata sidecar.
bool IsRemovableLocalLogo(const std::string& dir, const std::string& path) {
  if (!PathWithin(dir, path)) return false;
  const std::string_view name = LastElement(path);
  if (name.empty() || name.starts_with('.') || library::IsStreamedVideoFile(name) ||
      name.ends_with(library::kMetadataSidecarSuffix)) {
    return false;
  }
  // lstat looks at the name itself; stat would follow a link and report the regular file behind
  // it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A directory on the way may be a link that leads elsewhere.
  const Result<std::string> real_dir = RealPath(dir);
  // Only the parent needs resolving, as the last element is already known not to be a link.
  // Equality is allowed here because a file directly in the directory, such as /rec/a.png in /rec,
  // has the directory itself as its parent.
  const Result<std::string> real_parent = RealPath(DirName(path));
  return real_dir && real_parent && PathWithin(*real_dir, *real_parent, /*or_equal=*/true);
}

}  // namespace

// The start is part of the key, so two showings of one programme get separate files. Cleaning runs
// on the formatted whole, not on the name alone.
std::string ScheduledSidecars::Stem(std::string_view name, int64_t start) const {
  return library::sanitizeFilename(fmt::format(kSidecarStemFormat, name, start));
}

std::string ScheduledSidecars::scheduledMetadataPath(std::string_view name, int64_t start) const {
  if (name.empty() || start <= 0) return "";
  return JoinPath(options_.recordings_dir(),
                  Stem(name, start) + std::string(library::kMetadataSidecarSuffix));
}

std::string ScheduledSidecars::cachedScheduledLogoPath(std::string_view name, int64_t start,
                                                       std::string_view logo) const {
  if (!library::isRemoteLogoURL(logo)) return "";
  // Named as the logo of a recording file "<stem>.ts": the library's one
  // rule for logo names (a picture extension, never one that the catalogue
  // would list as a recording).
  const std::string as_recording = JoinPath(options_.recordings_dir(), Stem(name, start) + ".ts");
  return library::recordingLogoFileURL(as_recording, logo).path;
}

// On success the logo becomes a bare file name, for example "News_1704067200_logo.png", which no
// longer counts as remote. A second call then changes nothing, and a logo that is still remote
// tells Refresh that the download failed.
void ScheduledSidecars::cacheScheduledLogoIfNeeded(std::optional<library::recordingMetadata>& m,
                                                   std::string_view name, int64_t start) const {
  if (!m || m->Logo.empty()) return;
  const std::string file = cachedScheduledLogoPath(name, start, m->Logo);
  if (file.empty()) return;
  // Existence alone decides: a cached copy is used as it is and the remote server is not asked
  // again.
  if (!Exists(file)) {
    fetch::Request request;
    request.url = m->Logo;
    request.total_limit = options_.logo_limit;
    request.stop = options_.stop;
    if (!fetch::FetchToFile(request, file, options_.max_logo_bytes).ok()) return;
  }
  m->Logo = std::string(LastElement(file));
}

void ScheduledSidecars::saveScheduledMetadata(const std::optional<library::recordingMetadata>& m,
                                              std::string_view name, int64_t start) const {
  if (!m) return;
  const std::string path = scheduledMetadataPath(name, start);
  if (path.empty()) return;
  const std::optional<std::string> json = library::EncodeMetadataJSON(*m);
  if (!json) return;
  (void)WriteFileReplacing(path, *json, 0644);
}

// The metadata sidecar is removed before the record is built, so it goes even when the entry
// yields no record or no logo.
void ScheduledSidecars::deleteScheduledSidecars(std::string_view entry) const {
  const std::vector<std::string_view> f = SplitEntry(entry);
  if (f.size() < 4) return;
  const std::string_view name = f[1];
  const int64_t start = EntryNumber(f[2]);
  const std::string_view metadata = f.size() > 4 ? f[4] : std::string_view();
  if (const std::string path = scheduledMetadataPath(name, start); !path.empty()) {
    std::remove(path.c_str());
  }
  // Built from the entry, not read from the sidecar, where the logo may already be the cached
  // file's name instead of the URL that the cache path is derived from.
  const std::optional<library::recordingMetadata> m = buildScheduledMetadata(name, metadata);
  if (!m || m->Logo.empty()) return;
  if (library::isRemoteLogoURL(m->Logo)) {
    if (const std::string path = cachedScheduledLogoPath(name, start, m->Logo); !path.empty()) {
      std::remove(path.c_str());
    }
    return;
  }
  std::string dir = CleanPath(options_.recordings_dir());
  if (!dir.starts_with('/')) {
    if (Result<std::string> real = RealPath(dir)) dir = *real;
  }
  // Cleaning comes before the containment test: with /rec as the directory, "/rec/../etc/x.png"
  // becomes "/etc/x.png" and is refused.
  const std::string path = m->Logo.starts_with('/') ? CleanPath(m->Logo) : JoinPath(dir, m->Logo);
  if (IsRemovableLocalLogo(dir, path)) std::remove(path.c_str());
}

// Caching comes before saving so that the sidecar names the local copy. With the second try, one
// entry can hold up a listing for two download limits.
void ScheduledSidecars::Refresh(std::optional<library::recordingMetadata>& m,
                                std::string_view name, int64_t start) const {
  if (start <= 0) return;
  cacheScheduledLogoIfNeeded(m, name, start);
  saveScheduledMetadata(m, name, start);
  // A failed download is tried once more at once.
  if (m && library::isRemoteLogoURL(m->Logo)) cacheScheduledLogoIfNeeded(m, name, start);
}

std::string ScheduledSidecars::ClientURL(const library::ClientConn& conn, std::string_view host,
                                         std::string_view file) const {
  return options_.client_url ? options_.client_url(conn, host, file) : std::string(file);
}

std::optional<scheduledDescriptor> ScheduledSidecars::DescriptorForAPI(
    const library::ClientConn& conn, std::string_view entry, std::string_view host) const {
  // The fields in f are views into this string, so it must outlive them.
  const std::string normalized = normalizeScheduledDescriptor(entry);
  const std::vector<std::string_view> f = SplitEntry(normalized);
  if (f.size() < 4) return std::nullopt;
  scheduledDescriptor d;
  d.URL = std::string(f[0]);
  d.Name = std::string(f[1]);
  d.Start = EntryNumber(f[2]);
  d.Duration = EntryNumber(f[3]);
  std::optional<library::recordingMetadata> m =
      buildScheduledMetadata(f[1], f.size() > 4 ? f[4] : std::string_view());
  Refresh(m, f[1], d.Start);
  if (m) {
    if (!m->Logo.empty()) {
      // The logo is still remote here when the download failed or the start is not positive; the
      // client then gets the original URL.
      d.Logo = library::isRemoteLogoURL(m->Logo) ? m->Logo : ClientURL(conn, host, m->Logo);
    }
    d.ChannelTitle = std::move(m->ChannelTitle);
    d.ProgramTitle = std::move(m->ProgramTitle);
    d.Overview = std::move(m->Overview);
  }
  return d;
}

std::string ScheduledSidecars::scheduledDescriptorForClient(const library::ClientConn& conn,
                                                            std::string_view entry,
                                                            std::string_view host) const {
  const std::vector<std::string_view> f = SplitEntry(entry);
  if (f.size() <= 3) return std::string(entry);
  const int64_t start = EntryNumber(f[2]);
  std::optional<library::recordingMetadata> m =
      buildScheduledMetadata(f[1], f.size() > 4 ? f[4] : std::string_view());
  if (!m) return std::string(entry);
  Refresh(m, f[1], start);
  if (!m->Logo.empty() && !library::isRemoteLogoURL(m->Logo)) {
    m->Logo = ClientURL(conn, host, m->Logo);
  }
  const std::string encoded = library::encodeRecordingMetadata(*m);
  // Falls back to the entry as it came, with its own logo value.
  if (encoded.empty()) return std::string(entry);
  // The first four fields are copied as text, not reformatted from parsed numbers, so only the
  // metadata field can differ from the entry.
  return fmt::format("{}|{}|{}|{}|{}", f[0], f[1], f[2], f[3], encoded);
}

std::string ScheduledSidecars::ListForAPI(const std::vector<std::string>& entries,
                                          const library::ClientConn& conn,
                                          std::string_view host) const {
  // The ordered type keeps keys as inserted; the plain one would sort them by name.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const std::string& e : entries) {
    const std::optional<scheduledDescriptor> d = DescriptorForAPI(conn, e, host);
    if (!d) continue;
    nlohmann::ordered_json o;
    o["url"] = d->URL;
    o["name"] = d->Name;
    o["start"] = d->Start;
    o["duration"] = d->Duration;
    if (!d->ChannelTitle.empty()) o["channelTitle"] = d->ChannelTitle;
    if (!d->ProgramTitle.empty()) o["programTitle"] = d->ProgramTitle;
    if (!d->Overview.empty()) o["overview"] = d->Overview;
    if (!d->Logo.empty()) o["logo"] = d->Logo;
    list.push_back(std::move(o));
  }
  return http::EncodeJSON(list).value_or("[]");
}

std::string ScheduledSidecars::ListForTCP(const std::vector<std::string>& entries,
                                          const library::ClientConn& conn) const {
  std::string reply;
  for (const std::string& e : entries) {
    // An entry with too few fields still gives a line here, whereas ListForAPI skips it.
    reply += scheduledDescriptorForClient(conn, normalizeScheduledDescriptor(e), "");
    reply += '\n';
  }
  return reply.empty() ? std::string("\n") : reply;
}

}  // namespace lumra::schedule
