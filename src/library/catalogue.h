// The recordings directory as a catalogue: which files in it are
// recordings, the description of each for clients, and the full URLs under
// which a client fetches a recording, its snapshot and its logo from this
// server.
//
// The plain functions have no state. Catalogue reads the recordings
// directory afresh on every call; it holds no lock of its own and calls its
// hooks (settings, addresses, token, snapshots) with nothing held, so it
// must not be called with a lock held that one of them takes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "library/metadata.h"

namespace lumra::library {

// isVideoFile: the name's extension (from its last ".", in lower case) is
// one of the listed kVideoExtensions: ".ts", ".mp4", ".mkv", ".avi",
// ".mov", ".mpg", ".mpeg". These are the recordings.
bool isVideoFile(std::string_view name);
// IsStreamedVideoFile: the extension is any of kVideoExtensions, the
// recordings' and also ".m4v" and ".webm": a download of such a file is
// reported as watching.
bool IsStreamedVideoFile(std::string_view name);

// recordingFilePriority: by the lower-case extension, ".ts" 0, ".mp4" 1,
// anything else 2. Of two files of one recording the lower is listed.
int recordingFilePriority(std::string_view name);

// EscapePathSegment escapes text as one URL path segment: ASCII letters,
// digits and - _ . ~ $ & + : = @ stay; every other byte becomes "%XX"
// (upper-case hexadecimal).
std::string EscapePathSegment(std::string_view text);
// EscapeQueryComponent escapes text as a query component: ASCII letters,
// digits and - _ . ~ stay, a space becomes "+", every other byte "%XX".
std::string EscapeQueryComponent(std::string_view text);

// isPrivateIP: text is an IPv4 address in 10.0.0.0/8, 172.16.0.0/12 or
// 192.168.0.0/16, written in dotted decimal or as an IPv4-mapped IPv6
// address ("::ffff:10.0.0.1"). Loopback, link-local and every other IPv6
// address are not private.
bool isPrivateIP(std::string_view text);

// extractHostIP returns the address part of a Host header value (the text
// before the first ":", trimmed) when it is a private address by
// isPrivateIP and neither loopback nor unspecified; "" otherwise (a name, a
// public address, a bracketed IPv6 literal, an empty value).
std::string extractHostIP(std::string_view host);

// extractHostWithPort returns the Host header value (trimmed) when it is a
// private IPv4 address (isPrivateIP), optionally followed by ":" and a port
// of 1 to 65535 (written back without leading zeros); "" for anything else,
// such as a name, a public or loopback address, an IPv6 form, an empty or
// out-of-range port, or anything after the port ("192.168.1.20:80@x").
std::string extractHostWithPort(std::string_view host);

// What the catalogue needs to know of a client's connection.
struct ClientConn {
  // The peer is loopback or in a private range.
  bool is_private = false;
};

// The description of one recording for clients. Fields in their JSON
// order; each key is left out when its value is absent, empty or false,
// except "url".
struct recordingDescriptor {
  std::string URL;                  // "url"
  std::optional<int32_t> Duration;  // "duration": seconds, only when > 0
  std::string SnapshotURL;          // "snapshotURL"
  std::string Logo;                 // "logo"
  std::string Overview;             // "overview"
  std::string ChannelTitle;         // "channelTitle"
  std::string ProgramTitle;         // "programTitle"
  bool Converting = false;          // "converting"

  bool operator==(const recordingDescriptor&) const = default;
};

// AppendRecordingDescriptorJSON appends the descriptor to out as one
// compact JSON object, keys in field order. escape_markup writes "<", ">"
// and "&" as \u escapes and text that is not UTF-8 with replacement
// characters (as http::EncodeJSON does for API replies); without it such
// text makes the result false (the caller drops what was appended).
bool AppendRecordingDescriptorJSON(std::string& out, const recordingDescriptor& d,
                                   bool escape_markup);

// The runtime settings of the public address.
struct PublicAddressSettings {
  std::string PublicHost;
  int32_t PublicPort = 0;  // 0: none
};

// How the catalogue reaches the rest of the server. Every hook may be
// called from any thread and takes at most a lock of its own for a moment.
struct CatalogueOptions {
  // The recordings directory in force.
  std::function<std::string()> recordings_dir;
  // The server's listening port, used when a host carries none.
  std::function<int32_t()> port;
  // The access token in force ("" when none).
  std::function<std::string()> access_token;
  // The local IPv4 address ("" when none) and the last public address
  // (an address, or a placeholder such as "Fetching...").
  std::function<std::string()> local_ip;
  std::function<std::string()> public_ip;
  std::function<PublicAddressSettings()> public_settings;
  // The file name of the recording's existing snapshot picture, or "".
  std::function<std::string(const std::string& recording_path,
                            const std::optional<recordingMetadata>& metadata)>
      snapshot_filename;
  // Queues a background picture of a listed recording without one.
  std::function<void(const std::string& recording_path)> schedule_snapshot;
  // The output path of the recording being captured ("" when none): its
  // segments directory is never removed.
  std::function<std::string()> active_output_path;
};

// Catalogue lists and deletes the recordings of the recordings directory.
// Owned by the server; thread-safe (it has no state beyond its options).
class Catalogue {
 public:
  explicit Catalogue(CatalogueOptions options) : options_(std::move(options)) {}
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  // listRecordingFiles reads the directory and returns the names of the
  // recordings in ascending byte order: regular video files only (no
  // directories, no symbolic links, no names beginning with ".", which are
  // a merge being written or the metadata a Mac leaves on a share), one per
  // name without extension -- the
  // one of lowest recordingFilePriority, of equal ones the first in byte
  // order. A directory that cannot be read is logged
  // ("listRecordingFiles: cannot read dir <dir>: <error>") and lists
  // nothing.
  std::vector<std::string> listRecordingFiles() const;

  // preferredHostForConn returns the host and port for client URLs:
  //  1. the Host header value when extractHostWithPort accepts it (with
  //     the server's port when it carries none);
  //  2. for a private peer, the local address, else "127.0.0.1";
  //  3. for another peer, the trimmed PublicHost, else the public address
  //     when it parses as an IP address (IPv6 in brackets, an IPv4-mapped
  //     one in dotted form), else the local address, else "127.0.0.1";
  //     with ":" PublicPort appended when that is set and the host has no
  //     port;
  //  then the server's port unless the host has one.
  std::string preferredHostForConn(const ClientConn& conn, std::string_view host_header) const;

  // The descriptor of a listed recording (file_name in the recordings
  // directory): its URL; from its sidecar (when readable) the duration
  // (> 0), logo, overview and titles; the snapshot URL when a picture
  // exists. A video file without a picture gets a background snapshot
  // queued; the listing does not wait for it.
  //
  // The logo URL: a remote logo is the client URL of its downloaded file
  // beside the recording when that exists, else the remote URL unchanged;
  // a logo beginning with "/" is the client URL of its last element; any
  // other logo the client URL of the whole value.
  //
  // The listings are encoded straight into one string, for directories of
  // many recordings.
  // ListRecordingsTextForTCP: one compact JSON line per listed recording,
  // with no Host value, each followed by a line feed ("" when there are
  // none); a descriptor that cannot be encoded is left out.
  std::string ListRecordingsTextForTCP(const ClientConn& conn) const;
  // ListRecordingsTextForAPI: the descriptors with the request's Host value
  // as a JSON array as the API writes it ("null" when there are none).
  std::string ListRecordingsTextForAPI(const ClientConn& conn, std::string_view host_header) const;

  // recordingEntryForConn: the client URL of the file file_name in the
  // recordings directory, with the host chosen for the client and the
  // access token.
  std::string recordingEntryForConn(const ClientConn& conn, std::string_view host_header,
                                    std::string_view file_name) const;

  // Deletion in the recordings directory in force, sparing the segments
  // directory of the recording being captured (see deletion.h).
  Status deleteRecording(std::string_view reference) const;
  bool deleteAllRecordings() const;

  std::string recordingsDir() const { return options_.recordings_dir(); }

 private:
  // The client URL of a file is prefix + EscapePathSegment(name) + suffix;
  // a listing asks the hooks for the host and the token once.
  struct URLParts {
    std::string prefix;  // "http://<host>/recordings/"
    std::string suffix;  // "?token=<escaped token>", or ""
  };
  URLParts ClientURLParts(const ClientConn& conn, std::string_view host_header) const;
  static std::string URLOf(const URLParts& parts, std::string_view file_name);

  std::vector<std::string> ListRecordingFilesIn(const std::string& dir) const;
  std::string LogoURL(const URLParts& parts, const std::string& recording_path,
                      const std::optional<recordingMetadata>& metadata) const;
  // DescriptorOf: the descriptor of the recording file_name at path; its
  // sidecar is read relative to dir_fd when that is open (>= 0).
  recordingDescriptor DescriptorOf(const URLParts& parts, int dir_fd, const std::string& path,
                                   const std::string& file_name) const;
  // ForEachListed calls visit(descriptor, index, count) for each of the
  // count listed recordings, in listing order, with the directory, host and
  // token read once.
  template <typename Visit>
  void ForEachListed(const ClientConn& conn, std::string_view host_header, Visit&& visit) const;

  int32_t Port() const { return options_.port ? options_.port() : 0; }
  std::string ActiveOutput() const {
    return options_.active_output_path ? options_.active_output_path() : std::string();
  }

  const CatalogueOptions options_;
};

}  // namespace lumra::library
