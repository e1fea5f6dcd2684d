/*
 * Lists the recordings of a directory and describes each one as JSON, with URLs that suit the
 * client asking. ForEachListed drives a listing: it collects the file names, works out the host
 * and token part of the URLs once, then builds one descriptor per file and hands it to a visitor
 * that appends it to the reply. The command-line reply has one record per line, the API reply is
 * one array. Settings come from callbacks in options_; recordings_dir is called without a check
 * and must be set, the other callbacks used here may be empty.
 */
#include "library/catalogue.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "base/fd.h"
#include "base/ip.h"
#include "base/path.h"
#include "base/strings.h"
#include "http/writer.h"
#include "library/deletion.h"
#include "library/logo.h"
#include "library/names.h"
#include "library/texts.h"
#include "log/log.h"

namespace lumra::library {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsAlnumAscii(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// c must be unsigned: a negative char would give a negative index for bytes from 0x80 up. The byte
// 0xC3 becomes "%C3".
void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 0xF];
}

// Keeps the text a single path element: "/" is escaped too, so "a b/c" becomes "a%20b%2Fc".
void AppendPathSegment(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (IsAlnumAscii(c) ||
        std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
}

// Extension: the name from its last ".", or "".
std::string_view Extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// HasPort: the host ends in a port, for a bracketed IPv6 host after "]".
bool HasPort(std::string_view host) {
  // Without brackets any ":" counts as the start of a port, so an IPv6 host must be passed in
  // brackets.
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    return close != std::string_view::npos && host.substr(close + 1).starts_with(':');
  }
  return host.find(':') != std::string_view::npos;
}

// HostFromIP returns a public address as a URL host: IPv4 as it is, an
// IPv4-mapped IPv6 address in dotted form, another IPv6 address in
// brackets; "" for text that is not an IP address.
std::string HostFromIP(std::string_view text) {
  // inet_pton needs text that ends in NUL, which a string_view does not promise.
  const std::string s(text);
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) return s;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) != 1) return "";
  // The last four of the 16 bytes hold the IPv4 address, so "::ffff:a.b.c.d" comes out as
  // "a.b.c.d", without brackets.
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
    return buf;
  }
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  return "[" + std::string(buf) + "]";
}

// A port already in the host wins over the port given.
std::string WithPort(std::string host, int32_t port) {
  if (HasPort(host)) return host;
  return host + ":" + std::to_string(port);
}

// A symbolic link is examined itself and so is not a regular file; a failed fstatat also gives
// false.
bool IsRegularFileAt(int dir_fd, const char* name) {
  struct stat st {};
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// IsRegularEntry: the entry is a regular file (a symbolic link is not
// followed). The type comes from the directory entry itself; only where the
// file system leaves it unknown is the file examined.
bool IsRegularEntry(DIR* d, const dirent& e) {
  if (e.d_type == DT_UNKNOWN) return IsRegularFileAt(::dirfd(d), e.d_name);
  return e.d_type == DT_REG;
}

// DirPrefix: what JoinPath(dir, name) puts before a plain file name (one
// element, neither "." nor "..").
std::string DirPrefix(const std::string& dir) {
  if (dir.empty()) return "";
  std::string prefix = CleanPath(dir);
  if (prefix == ".") return "";
  // The root "/" already ends in a slash and must not get a second one.
  if (prefix.back() != '/') prefix += '/';
  return prefix;
}

// ReserveForAll: once the first recordings of a long listing are written to
// out, room for all of them at that rate and a quarter more, so that a large
// reply is not copied while it grows.
void ReserveForAll(std::string& out, size_t index, size_t count) {
  constexpr size_t kSample = 32;
  // Acts at most once per listing, after recording 32, and not at all for 32 recordings or fewer.
  if (count <= kSample || index + 1 != kSample) return;
  // With 6400 bytes after 32 recordings and 1000 in all: 200 bytes each, 200000 together, 250000
  // reserved.
  out.reserve(out.size() / (index + 1) * count / 4 * 5);
}

}  // namespace

// Returns false when some text was not valid UTF-8, yet out then still holds a complete record
// with replacement characters. The caller decides whether to keep it: the command-line listing
// removes it, the API listing does not.
bool AppendRecordingDescriptorJSON(std::string& out, const recordingDescriptor& d,
                                   bool escape_markup) {
  bool valid = true;
  // The keys passed in carry their own leading comma, which works because "url" is always written
  // first. Empty values are left out altogether.
  const auto text = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    out += key;
    // The append stands before "&& valid" so that it still runs after an earlier text was invalid;
    // the other way round, the key would be left without a value.
    valid = http::AppendJSONString(out, value, escape_markup) && valid;
  };
  out += "{\"url\":";
  valid = http::AppendJSONString(out, d.URL, escape_markup) && valid;
  if (d.Duration) {
    out += ",\"duration\":";
    const fmt::format_int seconds(*d.Duration);
    out.append(seconds.data(), seconds.size());
  }
  text(",\"snapshotURL\":", d.SnapshotURL);
  text(",\"logo\":", d.Logo);
  text(",\"overview\":", d.Overview);
  text(",\"channelTitle\":", d.ChannelTitle);
  text(",\"programTitle\":", d.ProgramTitle);
  if (d.Converting) out += ",\"converting\":true";
  out += '}';
  return valid;
}

// Unlike IsStreamedVideoFile, which accepts the whole extension table, this takes just the entries
// marked as listed. It decides what appears in a listing.
bool isVideoFile(std::string_view name) {
  const std::string_view ext = Extension(name);
  return std::any_of(std::begin(kVideoExtensions), std::end(kVideoExtensions),
                     [ext](const VideoExtension& v) {
                       return v.listed && EqualsIgnoreCaseAscii(ext, v.ext);
                     });
}

bool IsStreamedVideoFile(std::string_view name) {
  const std::string_view ext = Extension(name);
  return std::any_of(std::begin(kVideoExtensions), std::end(kVideoExtensions),
                     [ext](const VideoExtension& v) { return EqualsIgnoreCaseAscii(ext, v.ext); });
}

// The lower number wins when ListRecordingFilesIn finds several files with the same base name.
int recordingFilePriority(std::string_view name) {
  const std::string_view ext = Extension(name);
  if (EqualsIgnoreCaseAscii(ext, ".ts")) return 0;
  if (EqualsIgnoreCaseAscii(ext, ".mp4")) return 1;
  return 2;
}

std::string EscapePathSegment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendPathSegment(out, text);
  return out;
}

// Stricter than the path form: "&", "=" and "+" are escaped because they have a meaning in a
// query. A space becomes "+", so "a+b c" gives "a%2Bb+c".
std::string EscapeQueryComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (IsAlnumAscii(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// Text that is no IP address, and an address without an IPv4 form, both give false.
bool isPrivateIP(std::string_view text) {
  const std::optional<IPAddress> ip = ParseIP(text);
  if (!ip) return false;
  const std::optional<std::array<uint8_t, 4>> v4 = IPv4Of(*ip);
  return v4 && IsPrivateIPv4(*v4);
}

std::string extractHostIP(std::string_view host) {
  host = TrimSpace(host);
  // The address ends at the first ":"; an IPv6 text therefore never
  // yields one. A private address is neither loopback nor unspecified.
  const std::string ip(host.substr(0, host.find(':')));
  return isPrivateIP(ip) ? ip : std::string();
}

// Returns the private address with its port, or without one when none was given. A bad port
// rejects the whole text instead of falling back to the bare address.
std::string extractHostWithPort(std::string_view host) {
  host = TrimSpace(host);
  const size_t colon = host.find(':');
  if (!isPrivateIP(host.substr(0, colon))) return "";
  const std::string ip(host.substr(0, colon));
  if (colon == std::string_view::npos) return ip;
  const std::string_view port_text = host.substr(colon + 1);
  // Five digits at most keep the number within int; the range test below then rejects 0 and 65536
  // to 99999.
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return "";
  }
  int port = 0;
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port < 1 || port > 65535) return "";
  // The port is written from its number, so "08080" comes out as "8080".
  return ip + ":" + std::to_string(port);
}

std::vector<std::string> Catalogue::listRecordingFiles() const {
  return ListRecordingFilesIn(options_.recordings_dir());
}

// Gives one file name per recording, in byte order. A directory that cannot be opened is logged
// and gives an empty list, the same as a directory without recordings.
std::vector<std::string> Catalogue::ListRecordingFilesIn(const std::string& dir) const {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    Log(kLogCannotReadDir, dir, Status::Errno(errno).message());
    return {};
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    // The name tests run first, since IsRegularEntry may need a system call. The dot test drops
    // hidden files along with "." and "..".
    if (e->d_name[0] != '.' && isVideoFile(e->d_name) && IsRegularEntry(d, *e)) {
      names.emplace_back(e->d_name);
    }
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());

  // By name without extension: the lowest priority, of equal ones the first
  // in byte order. The names kept stay in byte order.
  std::unordered_map<std::string_view, size_t> kept;
  // The keys are views into names, so names must be sorted before this point and left unchanged
  // until kept is cleared.
  kept.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    auto [it, inserted] = kept.try_emplace(WithoutExtension(names[i]), i);
    // With "a.mp4" sorted before "a.ts", priority 0 beats 1 and index 1 replaces index 0. The
    // strict "<" leaves the earlier name in place on a tie.
    if (!inserted && recordingFilePriority(names[i]) < recordingFilePriority(names[it->second])) {
      it->second = i;
    }
  }
  // The map has no order of its own; marking indices and walking names again keeps the result
  // sorted.
  std::vector<bool> keep(names.size());
  for (const auto& [base, i] : kept) keep[i] = true;
  std::vector<std::string> out;
  out.reserve(kept.size());
  kept.clear();  // it points into names
  for (size_t i = 0; i < names.size(); ++i) {
    if (keep[i]) out.push_back(std::move(names[i]));
  }
  return out;
}

// Picks the host and port that the client's URLs should use. A private address in the Host header
// comes first, because the client has just used it. Otherwise a private connection gets the local
// address, and a public one gets the configured host, the public address or the local address, in
// that order; kFallbackHost is the last resort for both. The result always carries a port.
std::string Catalogue::preferredHostForConn(const ClientConn& conn,
                                            std::string_view host_header) const {
  if (std::string k = extractHostWithPort(host_header); !k.empty()) {
    return WithPort(std::move(k), Port());
  }
  const std::string local = options_.local_ip ? options_.local_ip() : std::string();
  std::string host;
  if (conn.is_private) {
    host = local.empty() ? std::string(kFallbackHost) : local;
  } else {
    const PublicAddressSettings s =
        options_.public_settings ? options_.public_settings() : PublicAddressSettings{};
    const std::string public_ip = options_.public_ip ? options_.public_ip() : std::string();
    host = std::string(TrimSpace(s.PublicHost));
    if (host.empty()) host = HostFromIP(TrimSpace(public_ip));
    if (host.empty()) host = local;
    if (host.empty()) host = std::string(kFallbackHost);
    // Must come before the final WithPort, which would otherwise add Port() first. A port written
    // in PublicHost beats PublicPort, and PublicPort beats Port().
    if (s.PublicPort > 0 && !HasPort(host)) host += ":" + std::to_string(s.PublicPort);
  }
  return WithPort(std::move(host), Port());
}

Catalogue::URLParts Catalogue::ClientURLParts(const ClientConn& conn,
                                              std::string_view host_header) const {
  URLParts parts;
  // The file name is left empty here and appended by URLOf, so it must stay the last part of the
  // format.
  parts.prefix = fmt::format(kClientURLFormat, preferredHostForConn(conn, host_header), "");
  const std::string token = options_.access_token ? options_.access_token() : std::string();
  if (!token.empty()) {
    parts.suffix = kTokenQuery;
    parts.suffix += EscapeQueryComponent(token);
  }
  return parts;
}

// The extra 16 bytes cover eight escaped bytes, as each grows from one byte to three; longer names
// merely make the string grow.
std::string Catalogue::URLOf(const URLParts& parts, std::string_view file_name) {
  std::string url;
  url.reserve(parts.prefix.size() + file_name.size() + parts.suffix.size() + 16);
  url += parts.prefix;
  AppendPathSegment(url, file_name);
  url += parts.suffix;
  return url;
}

// Works out host and token anew on each call; a listing shares one URLParts among its entries
// instead.
std::string Catalogue::recordingEntryForConn(const ClientConn& conn, std::string_view host_header,
                                             std::string_view file_name) const {
  return URLOf(ClientURLParts(conn, host_header), file_name);
}

// A remote logo is replaced by the URL of its local copy when that file exists, and otherwise
// returned as it is. For an absolute path just the last element goes into the URL, not the
// directories.
std::string Catalogue::LogoURL(const URLParts& parts, const std::string& recording_path,
                               const std::optional<recordingMetadata>& metadata) const {
  if (!metadata || metadata->Logo.empty()) return "";
  const std::string& logo = metadata->Logo;
  if (isRemoteLogoURL(logo)) {
    const LogoFile file = recordingLogoFileURL(recording_path, logo);
    struct stat st {};
    if (file.path.empty() || ::stat(file.path.c_str(), &st) != 0) return logo;
    return URLOf(parts, LastElement(file.path));
  }
  if (logo.starts_with('/')) return URLOf(parts, LastElement(logo));
  return URLOf(parts, logo);
}

// dir_fd may be negative; the metadata is then loaded through the full path.
recordingDescriptor Catalogue::DescriptorOf(const URLParts& parts, int dir_fd,
                                            const std::string& path,
                                            const std::string& file_name) const {
  std::optional<recordingMetadata> m =
      dir_fd >= 0 ? LoadRecordingMetadataAt(dir_fd, file_name) : loadRecordingMetadata(path);
  recordingDescriptor d;
  d.URL = URLOf(parts, file_name);
  d.Converting = false;  // nothing converts recordings in this server
  if (m) {
    if (m->DurationSeconds > 0) d.Duration = m->DurationSeconds;
    d.Logo = LogoURL(parts, path, m);
  }
  // Must run before the moves below, because the callback receives the metadata with its texts
  // still in place.
  const std::string snapshot =
      options_.snapshot_filename ? options_.snapshot_filename(path, m) : std::string();
  if (m) {
    d.Overview = std::move(m->Overview);
    d.ChannelTitle = std::move(m->ChannelTitle);
    d.ProgramTitle = std::move(m->ProgramTitle);
  }
  if (!snapshot.empty()) {
    d.SnapshotURL = URLOf(parts, snapshot);
  } else if (isVideoFile(file_name) && options_.schedule_snapshot) {
    // Listing thus has a side effect: a recording without a snapshot is handed over for one, and
    // its descriptor goes out without snapshotURL.
    options_.schedule_snapshot(path);
  }
  return d;
}

// Calls visit in name order with the descriptor, its index and the total. The descriptor is a
// temporary, so a visitor must not keep a reference to it. For an empty listing visit is never
// called.
template <typename Visit>
void Catalogue::ForEachListed(const ClientConn& conn, std::string_view host_header,
                              Visit&& visit) const {
  const std::string dir = options_.recordings_dir();
  const std::vector<std::string> names = ListRecordingFilesIn(dir);
  if (names.empty()) return;
  const URLParts parts = ClientURLParts(conn, host_header);
  // The sidecars are opened relative to the directory; should it not open
  // now, by their full paths.
  const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string path = DirPrefix(dir);
  const size_t dir_size = path.size();
  for (size_t i = 0; i < names.size(); ++i) {
    // Cuts the previous name off and keeps the directory prefix, so one buffer serves all paths.
    path.resize(dir_size);
    path += names[i];
    visit(DescriptorOf(parts, dir_fd.get(), path, names[i]), i, names.size());
  }
}

// Has no Host header to go by, so the connection decides the host. Line breaks inside texts are
// escaped, which keeps each record on one line. No recordings give an empty string.
std::string Catalogue::ListRecordingsTextForTCP(const ClientConn& conn) const {
  std::string out;
  ForEachListed(conn, "", [&out](const recordingDescriptor& d, size_t i, size_t count) {
    const size_t start = out.size();
    if (AppendRecordingDescriptorJSON(out, d, /*escape_markup=*/false)) {
      out += '\n';
    } else {
      out.resize(start);  // a line that cannot be encoded is left out
    }
    ReserveForAll(out, i, count);
  });
  return out;
}

std::string Catalogue::ListRecordingsTextForAPI(const ClientConn& conn,
                                                std::string_view host_header) const {
  std::string out;
  ForEachListed(conn, host_header, [&out](const recordingDescriptor& d, size_t i, size_t count) {
    // Every visit appends a record, so an empty out marks the first one and the commas come out
    // right.
    out += out.empty() ? '[' : ',';
    // Text that is not UTF-8 is written with replacement characters.
    (void)AppendRecordingDescriptorJSON(out, d, /*escape_markup=*/true);
    ReserveForAll(out, i, count);
  });
  // Without recordings the reply is "null", not an empty array.
  if (out.empty()) return "null";
  out += ']';
  return out;
}

Status Catalogue::deleteRecording(std::string_view reference) const {
  // The qualified name is needed: inside the class, the plain name would find this member instead
  // of the free function.
  return library::deleteRecording(reference, options_.recordings_dir(), ActiveOutput());
}

bool Catalogue::deleteAllRecordings() const {
  return library::deleteAllRecordings(options_.recordings_dir(), ActiveOutput());
}

}  // namespace lumra::library
