/*
 * Settles the two identities from what is found on disk, or derives one from the host.
 * loadOrCreateAnalyticsIDs runs the sequence: it makes the directory, reads the identity file,
 * decodes the state file and, if no identity came of that, hashes a machine identity with a host
 * identifier. Failed reads become empty strings and a failed decode becomes nullopt, so each
 * source gives way to the next. The result is written back before it is returned, which lets the
 * next start find the same pair.
 */
#include "analytics/identity.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "analytics/texts.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "http/writer.h"

namespace lumra::analytics {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes two digits per byte, high half first, with the separator only between bytes: 0x00, 0x1f
// and ":" give "00:1f".
std::string Hex(const unsigned char* bytes, size_t n, std::string_view separator = "") {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += separator;
    out += kLowerHex[bytes[i] >> 4];
    out += kLowerHex[bytes[i] & 0xF];
  }
  return out;
}

// The first hardware address of a network interface, in the order the
// kernel lists them; "" when none has one.
std::string FirstHardwareAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  // Frees the list on every return below; the address is copied into a string before that.
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface may come without an address, and the same interface can appear again for its IP
    // addresses; only AF_PACKET entries hold the hardware address.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    // sll_halen is a reported length and can exceed the 8 bytes of sll_addr; a length of 20 is cut
    // to 8.
    const size_t n = std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr));
    bool all_zero = true;
    for (size_t i = 0; i < n; ++i) all_zero = all_zero && ll->sll_addr[i] == 0;
    if (n == 0 || all_zero) continue;  // loopback has an address of zeros
    return Hex(ll->sll_addr, n, ":");
  }
  return "";
}

void WriteAnalyticsState(const std::string& data_dir, const AnalyticsIDs& ids) {
  // Errors are ignored: the identities still serve this run.
  (void)WriteFileReplacing(JoinPath(data_dir, kAnalyticsFileName), EncodeAnalyticsState(ids),
                           0644);
}

}  // namespace

// The joined text must stay byte for byte the same: another word, order or separator gives a host
// a new identity whenever it is derived again.
std::string InstallationIDFrom(std::string_view machine_id, std::string_view host) {
  std::string text = std::string(machine_id) + "|" + std::string(host);
  for (std::string_view word : kIdentityWords) {
    text += "|";
    text += word;
  }
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  // Half of the 32-byte digest, at two digits per byte, makes 32 characters.
  return Hex(digest.data(), 16);
}

std::string hostIdentifier() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, so the name is terminated even when it fills the
  // buffer.
  if (::gethostname(name, sizeof(name) - 1) == 0) {
    const std::string_view host = TrimSpace(name);
    if (!host.empty()) return std::string(host);
  }
  return FirstHardwareAddress();
}

std::string readFirstExisting(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    const Result<std::string> content = ReadFile(path);
    if (!content) continue;
    const std::string_view trimmed = TrimSpace(*content);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

// The order of the paths decides which machine identity counts. Two empty parts are hashed as
// well, so the result is never empty, which loadOrCreateAnalyticsIDs relies on.
std::string deriveStableInstallationID() {
  const std::vector<std::string> paths(kMachineIDPaths.begin(), kMachineIDPaths.end());
  return InstallationIDFrom(readFirstExisting(paths), hostIdentifier());
}

std::string readInstallationID(const std::string& path) {
  if (path.empty()) return "";
  const Result<std::string> content = ReadFile(path);
  return content ? std::string(TrimSpace(*content)) : "";
}

Status persistInstallationID(std::string_view path, std::string_view id) {
  const std::string p(TrimSpace(path));
  const std::string_view trimmed = TrimSpace(id);
  if (p.empty() || trimmed.empty()) return Status::Ok();
  const std::string dir = DirName(p);
  // A bare file name lies in the current directory, so there is nothing to make.
  if (!dir.empty() && dir != ".") {
    if (Status st = MakeDirs(dir); !st.ok()) return st;
  }
  return WriteFileReplacing(p, std::string(trimmed) + "\n", 0644);
}

std::string EncodeAnalyticsState(const AnalyticsIDs& ids) {
  // The ordered type keeps insertion order, so the client identity comes first in the file.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc[std::string(kKeyClientID)] = ids.clientID;
  if (!ids.installationID.empty()) doc[std::string(kKeyInstallationID)] = ids.installationID;
  return http::EncodeJSON(doc).value_or("{}");
}

std::optional<AnalyticsIDs> DecodeAnalyticsState(std::string_view bytes) {
  // Without exceptions, malformed or cut input yields a discarded value, which the next test turns
  // into nullopt.
  const nlohmann::ordered_json doc =
      nlohmann::ordered_json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  AnalyticsIDs ids;
  // If two keys differ only in letter case, the later one wins.
  for (const auto& [key, value] : doc.items()) {
    std::string* field = nullptr;
    if (EqualsIgnoreCaseAscii(key, kKeyClientID)) {
      field = &ids.clientID;
    } else if (EqualsIgnoreCaseAscii(key, kKeyInstallationID)) {
      field = &ids.installationID;
    } else {
      continue;
    }
    // A null leaves the field as it was, while a number or other type rejects the whole document,
    // even if the other identity was good.
    if (value.is_null()) continue;
    if (!value.is_string()) return std::nullopt;
    *field = value.get<std::string>();
  }
  return ids;
}

Result<AnalyticsIDs> loadOrCreateAnalyticsIDs(const std::string& data_dir,
                                              const std::string& identity_path) {
  // Must come first: later write errors are ignored, so a missing directory would otherwise go
  // unnoticed.
  if (Status st = MakeDirs(data_dir); !st.ok()) return st;
  std::string install = readInstallationID(identity_path);
  if (const Result<std::string> bytes = ReadFile(JoinPath(data_dir, kAnalyticsFileName))) {
    if (const std::optional<AnalyticsIDs> stored = DecodeAnalyticsState(*bytes)) {
      const std::string client(TrimSpace(stored->clientID));
      // The stored value counts only if the identity file gave none. With just a client identity
      // "C1" stored, both become "C1".
      if (install.empty()) install = std::string(TrimSpace(stored->installationID));
      if (install.empty()) install = client;
      if (!client.empty() && !install.empty()) {
        (void)persistInstallationID(identity_path, install);
        const AnalyticsIDs ids{client, install};
        WriteAnalyticsState(data_dir, ids);
        return ids;
      }
    }
  }
  // A blank client with a stored installation "I1" also arrives here: install is already "I1",
  // nothing is derived, and both identities become "I1".
  if (install.empty()) install = deriveStableInstallationID();
  const AnalyticsIDs ids{install, install};
  WriteAnalyticsState(data_dir, ids);
  (void)persistInstallationID(identity_path, install);
  return ids;
}

}  // namespace lumra::analytics
