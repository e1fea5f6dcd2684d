// Channel logos of recordings: which logo values are URLs, where a logo's
// file lies beside its recording, and the download of a remote logo into
// that file.
//
// A downloaded logo is stored in the directory of its recording as the
// recording's file name without extension, "_logo" and the extension of
// the URL path's last element when that is a picture extension (.png,
// .jpg, .jpeg, .gif, .webp, .svg, .ico in any letter case, kept as
// written), else ".png". A URL such as http://h/live.ts therefore never
// creates a file that the catalogue would list as a recording.
//
// No function here takes a lock of its own beyond the sidecar lock of
// saveRecordingMetadata (held only for the sidecar write, never across the
// download) or writes to the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "library/metadata.h"
#include "library/texts.h"

namespace lumra::library {

// isRemoteLogoURL tells whether text is a URL in RFC 3986 syntax (ASCII
// only, valid percent escapes, a well-formed authority) whose scheme, in
// any letter case, is http or https. An empty text, a bare file name and an
// absolute path are not remote.
bool isRemoteLogoURL(std::string_view text);

// Where a recording's logo lies.
struct LogoFile {
  std::string path;    // "" when there is none
  bool local = false;  // the logo value itself names the file
  bool operator==(const LogoFile&) const = default;
};

// recordingLogoFileURL returns the logo file for the logo value `logo` of
// the recording at recording_path:
//  - an empty value: none, not local;
//  - a value that is not a remote URL: the value itself when it begins with
//    "/", else the recording's directory joined with it; local;
//  - a remote URL: the logo file named as above in the recording's
//    directory; not local.
LogoFile recordingLogoFileURL(const std::string& recording_path, std::string_view logo);

// Limits of one logo download; tests shorten them.
struct LogoFetchOptions {
  // The whole exchange: connection, redirects and body.
  std::chrono::milliseconds total_limit = kLogoFetchLimit;
  // A larger body is refused and nothing is stored.
  size_t max_bytes = kMaxLogoBytes;
};

// downloadLogoIfNeeded fetches the remote logo of *m into the logo file of
// recording_path and then points m->Logo at that file (its name, relative
// to the recording's directory) and records it in the recording's sidecar:
// only the logo field changes in an existing sidecar (the capture may have
// written other fields meanwhile); a missing or empty sidecar is written
// from *m.
// When the logo file exists already, no request is made: m is pointed at
// it and saved. Nothing happens when m is null, its logo is empty or not
// remote, or recording_path is empty.
//
// One GET over http or https (also on redirects), on the calling thread,
// ended after options.total_limit or at once when `stop` is requested.
// Only a complete, non-empty 2xx body of at most options.max_bytes is
// stored: it is streamed to a temporary file beside the logo file and
// renamed onto it. Every other outcome (transport failure, timeout,
// cancellation, another status, an empty or oversized body, a failed
// write) leaves m, the sidecar and the directory as they were.
void downloadLogoIfNeeded(recordingMetadata* m, const std::string& recording_path,
                          std::stop_token stop = {}, const LogoFetchOptions& options = {});

}  // namespace lumra::library
