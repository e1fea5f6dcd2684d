// The sidecar files of scheduled entries in the recordings directory and
// the scheduled listings built with them.
//
// Every scheduled entry with a metadata record has, keyed by its name and
// start ("<name>_<start>", cleaned by sanitizeFilename), a metadata sidecar
// "<stem>.meta.json" and, for a remote logo, a cached copy
// "<stem>_logo<ext>" that clients fetch through the recordings URL instead
// of from the remote server. The listings write and refresh them; removal
// of an entry deletes them.
//
// ScheduledSidecars has no state beyond its options and takes no lock of its
// own; it calls its hooks (the recordings directory, client URLs) with
// nothing held, so callers must not hold a lock that the hooks take. Logo
// downloads run on the calling thread, at most 8 s each.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "library/catalogue.h"
#include "library/metadata.h"
#include "library/texts.h"

namespace lumra::schedule {

// scheduledDescriptor: one scheduled entry as the JSON API lists it. Keys in
// field order; the last four are left out when empty.
struct scheduledDescriptor {
  std::string URL;           // "url"
  std::string Name;          // "name"
  int64_t Start = 0;         // "start", Unix seconds
  int64_t Duration = 0;      // "duration", seconds
  std::string ChannelTitle;  // "channelTitle"
  std::string ProgramTitle;  // "programTitle"
  std::string Overview;      // "overview"
  std::string Logo;          // "logo"
  bool operator==(const scheduledDescriptor&) const = default;
};

struct SidecarOptions {
  // The recordings directory in force.
  std::function<std::string()> recordings_dir;
  // The client URL of a file in the recordings directory for a client's
  // connection and Host value (the catalogue's recordingEntryForConn).
  std::function<std::string(const library::ClientConn& conn, std::string_view host,
                            std::string_view file_name)>
      client_url;
  // One logo download: the whole exchange, and the largest body kept.
  std::chrono::milliseconds logo_limit = library::kLogoFetchLimit;
  size_t max_logo_bytes = library::kMaxLogoBytes;
  // The server's shutdown: ends a download at once.
  std::stop_token stop;
};

class ScheduledSidecars {
 public:
  explicit ScheduledSidecars(SidecarOptions options) : options_(std::move(options)) {}

  // scheduledMetadataPath: "<dir>/<stem>.meta.json"; "" for an empty name
  // or a start of 0 or less.
  std::string scheduledMetadataPath(std::string_view name, int64_t start) const;
  // cachedScheduledLogoPath: for a remote logo URL, "<dir>/<stem>_logo" and
  // the picture extension of the URL's path (as the library names logos:
  // ".png" when it names none); "" for any other logo.
  std::string cachedScheduledLogoPath(std::string_view name, int64_t start,
                                      std::string_view logo) const;
  // cacheScheduledLogoIfNeeded: for a record with a remote logo, points the
  // logo at the cached file's name, downloading it first when it is not
  // there (one GET, at most 8 s; a failure leaves the record unchanged).
  void cacheScheduledLogoIfNeeded(std::optional<library::recordingMetadata>& m,
                                  std::string_view name, int64_t start) const;
  // saveScheduledMetadata writes the record to its sidecar (0644, through a
  // rename); nothing for no record or no path; failures are ignored.
  void saveScheduledMetadata(const std::optional<library::recordingMetadata>& m,
                             std::string_view name, int64_t start) const;
  // deleteScheduledSidecars removes an entry's metadata sidecar and its
  // cached logo; a client-given local logo only when it is a regular file
  // (not a link) strictly inside the recordings directory, not hidden, not
  // a video file and not a metadata sidecar: a logo value naming another
  // recording or its sidecar never removes it. Failures are ignored.
  void deleteScheduledSidecars(std::string_view entry) const;

  // The listings of a copy of the schedule (in schedule order). Both
  // refresh each entry's sidecars and logo cache on the way.
  // ListForAPI: the JSON array of scheduledDescriptor ("[]" when empty).
  std::string ListForAPI(const std::vector<std::string>& entries, const library::ClientConn& conn,
                         std::string_view host) const;
  // ListForTCP: one entry line per entry (scheduledDescriptorForClient with
  // no Host value), each followed by a line feed; a lone line feed when
  // there are none.
  std::string ListForTCP(const std::vector<std::string>& entries,
                         const library::ClientConn& conn) const;
  // scheduledDescriptorForClient: the entry with its metadata string
  // replaced by that of its record after the logo was cached and a local
  // logo turned into a client URL; the entry unchanged when it has three
  // fields or fewer or no record.
  std::string scheduledDescriptorForClient(const library::ClientConn& conn, std::string_view entry,
                                           std::string_view host) const;
  // DescriptorForAPI: nullopt for an entry of fewer than four fields.
  std::optional<scheduledDescriptor> DescriptorForAPI(const library::ClientConn& conn,
                                                      std::string_view entry,
                                                      std::string_view host) const;

 private:
  std::string Stem(std::string_view name, int64_t start) const;
  // The sidecars of an entry being listed: the logo cached (tried twice)
  // and the metadata sidecar written, for a start above 0.
  void Refresh(std::optional<library::recordingMetadata>& m, std::string_view name,
               int64_t start) const;
  std::string ClientURL(const library::ClientConn& conn, std::string_view host,
                        std::string_view file) const;

  const SidecarOptions options_;
};

}  // namespace lumra::schedule
