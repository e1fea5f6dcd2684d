#include "library/catalogue.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "base/path.h"
#include "base/strings.h"
#include "library/deletion.h"
#include "library/logo.h"
#include "library/texts.h"
#include "log/log.h"

namespace lumra::library {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsAlnumAscii(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 0xF];
}

std::string LowerExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : ToLowerAscii(name.substr(dot));
}

std::string_view WithoutExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

// HasPort: the host ends in a port, for a bracketed IPv6 host after "]".
bool HasPort(std::string_view host) {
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
  const std::string s(text);
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) return s;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) != 1) return "";
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
    return buf;
  }
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  return "[" + std::string(buf) + "]";
}

std::string WithPort(std::string host, int32_t port) {
  if (HasPort(host)) return host;
  return host + ":" + std::to_string(port);
}

// LastElement: the text after the last "/".
std::string_view LastElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool IsRegularFileAt(int dir_fd, const char* name) {
  struct stat st {};
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool isVideoFile(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kVideo = {".ts",  ".mp4", ".mkv", ".avi",
                                                             ".mov", ".mpg", ".mpeg"};
  const std::string ext = LowerExtension(name);
  return std::find(kVideo.begin(), kVideo.end(), ext) != kVideo.end();
}

int recordingFilePriority(std::string_view name) {
  const std::string ext = LowerExtension(name);
  if (ext == ".ts") return 0;
  if (ext == ".mp4") return 1;
  return 2;
}

std::string escapePathSegment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (IsAlnumAscii(c) ||
        std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string escapeQueryComponent(std::string_view text) {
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

bool isPrivateIP(std::string_view text) {
  const std::string s(text);
  uint8_t b[4];
  in_addr a{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, s.c_str(), &a) == 1) {
    std::memcpy(b, &a.s_addr, 4);
  } else if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a6.s6_addr, kMappedPrefix, sizeof kMappedPrefix) != 0) return false;
    std::memcpy(b, a6.s6_addr + 12, 4);
  } else {
    return false;
  }
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

std::string extractHostIP(std::string_view host) {
  host = TrimSpace(host);
  // The address ends at the first ":"; an IPv6 text therefore never
  // yields one. A private address is neither loopback nor unspecified.
  const std::string ip(host.substr(0, host.find(':')));
  return isPrivateIP(ip) ? ip : std::string();
}

std::string extractHostWithPort(std::string_view host) {
  host = TrimSpace(host);
  const size_t colon = host.find(':');
  if (!isPrivateIP(host.substr(0, colon))) return "";
  const std::string ip(host.substr(0, colon));
  if (colon == std::string_view::npos) return ip;
  const std::string_view port_text = host.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return "";
  }
  int port = 0;
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port < 1 || port > 65535) return "";
  return ip + ":" + std::to_string(port);
}

nlohmann::ordered_json recordingDescriptorJSON(const recordingDescriptor& d) {
  nlohmann::ordered_json j;
  j["url"] = d.URL;
  if (d.Duration) j["duration"] = *d.Duration;
  if (!d.SnapshotURL.empty()) j["snapshotURL"] = d.SnapshotURL;
  if (!d.Logo.empty()) j["logo"] = d.Logo;
  if (!d.Overview.empty()) j["overview"] = d.Overview;
  if (!d.ChannelTitle.empty()) j["channelTitle"] = d.ChannelTitle;
  if (!d.ProgramTitle.empty()) j["programTitle"] = d.ProgramTitle;
  if (d.Converting) j["converting"] = true;
  return j;
}

std::optional<std::string> encodeRecordingDescriptorJSON(const recordingDescriptor& d) {
  try {
    return recordingDescriptorJSON(d).dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

nlohmann::ordered_json recordingListJSON(const std::vector<recordingDescriptor>& list) {
  if (list.empty()) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const recordingDescriptor& d : list) out.push_back(recordingDescriptorJSON(d));
  return out;
}

std::vector<std::string> Catalogue::listRecordingFiles() const {
  const std::string dir = options_.recordings_dir();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    Log(fmt::runtime(kLogCannotReadDir), dir, Status::Errno(errno).message());
    return {};
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (isVideoFile(name) && IsRegularFileAt(::dirfd(d), e->d_name)) names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());

  // By name without extension: the lowest priority, of equal ones the first
  // in byte order.
  std::map<std::string_view, std::string_view> kept;
  for (const std::string& name : names) {
    auto [it, inserted] = kept.try_emplace(WithoutExtension(name), name);
    if (!inserted && recordingFilePriority(name) < recordingFilePriority(it->second)) {
      it->second = name;
    }
  }
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (const auto& [base, name] : kept) out.emplace_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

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
    if (s.PublicPort > 0 && !HasPort(host)) host += ":" + std::to_string(s.PublicPort);
  }
  return WithPort(std::move(host), Port());
}

std::string Catalogue::clientURL(const ClientConn& conn, std::string_view host_header,
                                 std::string_view file_name) const {
  std::string url =
      fmt::format(fmt::runtime(kClientURLFormat), preferredHostForConn(conn, host_header),
                  escapePathSegment(file_name));
  const std::string token = options_.access_token ? options_.access_token() : std::string();
  if (!token.empty()) {
    url += kTokenQuery;
    url += escapeQueryComponent(token);
  }
  return url;
}

std::string Catalogue::logoURLStringForConn(
    const ClientConn& conn, std::string_view host_header, const std::string& recording_path,
    const std::optional<recordingMetadata>& metadata) const {
  if (!metadata || metadata->Logo.empty()) return "";
  const std::string& logo = metadata->Logo;
  if (isRemoteLogoURL(logo)) {
    const LogoFile file = recordingLogoFileURL(recording_path, logo);
    struct stat st {};
    if (file.path.empty() || ::stat(file.path.c_str(), &st) != 0) return logo;
    return clientURL(conn, host_header, LastElement(file.path));
  }
  if (logo.starts_with('/')) return clientURL(conn, host_header, LastElement(logo));
  return clientURL(conn, host_header, logo);
}

recordingDescriptor Catalogue::recordingDescriptorFor(const ClientConn& conn,
                                                      std::string_view host_header,
                                                      const std::string& file_name) const {
  const std::string path = JoinPath(options_.recordings_dir(), file_name);
  const std::optional<recordingMetadata> m = loadRecordingMetadata(path);
  recordingDescriptor d;
  d.URL = clientURL(conn, host_header, file_name);
  d.Converting = isRemuxing(file_name);
  if (m) {
    if (m->DurationSeconds > 0) d.Duration = m->DurationSeconds;
    d.Logo = logoURLStringForConn(conn, host_header, path, m);
    d.Overview = m->Overview;
    d.ChannelTitle = m->ChannelTitle;
    d.ProgramTitle = m->ProgramTitle;
  }
  const std::string snapshot =
      options_.snapshot_filename ? options_.snapshot_filename(path, m) : std::string();
  if (!snapshot.empty()) {
    d.SnapshotURL = clientURL(conn, host_header, snapshot);
  } else if (isVideoFile(file_name) && options_.schedule_snapshot) {
    options_.schedule_snapshot(path);
  }
  return d;
}

std::vector<std::string> Catalogue::listRecordingsForTCP(const ClientConn& conn) const {
  std::vector<std::string> lines;
  for (const std::string& name : listRecordingFiles()) {
    if (std::optional<std::string> line =
            encodeRecordingDescriptorJSON(recordingDescriptorFor(conn, "", name))) {
      lines.push_back(std::move(*line));
    }
  }
  return lines;
}

std::vector<recordingDescriptor> Catalogue::listRecordingsForAPI(
    const ClientConn& conn, std::string_view host_header) const {
  std::vector<recordingDescriptor> list;
  for (const std::string& name : listRecordingFiles()) {
    list.push_back(recordingDescriptorFor(conn, host_header, name));
  }
  return list;
}

Status Catalogue::deleteRecording(std::string_view reference) const {
  return library::deleteRecording(reference, options_.recordings_dir(), ActiveOutput());
}

bool Catalogue::deleteAllRecordings() const {
  return library::deleteAllRecordings(options_.recordings_dir(), ActiveOutput());
}

}  // namespace lumra::library
