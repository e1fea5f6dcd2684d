// The identities that every analytics event carries: the client identity
// and the installation identity, kept in "analytics.json" in the data
// directory (and the installation identity optionally in a file of its own,
// which wins over "analytics.json"), and the installation identity derived
// from the host, which stays the same across reinstalls of the server.
//
// Stateless functions on files; safe from any thread, though the server
// calls them once, during start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace lumra::analytics {

struct AnalyticsIDs {
  std::string clientID;
  std::string installationID;
};

// loadOrCreateAnalyticsIDs settles the identities for this run:
//  1. creates data_dir (with parents, 0755); its failure is the only error;
//  2. reads the installation identity from identity_path (when given);
//  3. when "analytics.json" decodes and yields a client identity and an
//     installation identity (that file's, or the stored installation
//     identity, or else its client identity), both are kept: the identity
//     file and "analytics.json" are rewritten with them;
//  4. otherwise the installation identity (from the identity file, or else
//     derived) serves as both; both files are written with it.
// Failures to write either file are ignored: the identities serve this run.
Result<AnalyticsIDs> loadOrCreateAnalyticsIDs(const std::string& data_dir,
                                              const std::string& identity_path);

// deriveStableInstallationID: InstallationIDFrom the first machine identity
// file that holds one (kMachineIDPaths) and hostIdentifier().
std::string deriveStableInstallationID();

// InstallationIDFrom returns 32 lower-case hexadecimal digits: the first 16
// bytes of the SHA-256 digest of machine_id, host and the fixed words
// ("linux", "arm", "lumra-nas"), joined with "|" (an empty part leaves two
// "|" side by side).
std::string InstallationIDFrom(std::string_view machine_id, std::string_view host);

// hostIdentifier returns the host name, trimmed, unless it is blank; else
// the hardware address of the first network interface that has one (not
// all zero), as lower-case hexadecimal bytes joined with ":"; else "".
std::string hostIdentifier();

// readFirstExisting returns the trimmed content of the first of paths that
// can be read and is not blank; "" when none.
std::string readFirstExisting(const std::vector<std::string>& paths);

// readInstallationID returns the trimmed content of the file at path; ""
// when path is empty or the file cannot be read.
std::string readInstallationID(const std::string& path);

// persistInstallationID writes the trimmed identity and a line feed to the
// trimmed path (0644), creating its directory with parents (0755). Nothing
// is done when either is empty.
Status persistInstallationID(std::string_view path, std::string_view id);

// The "analytics.json" document of the two identities (compact, the
// installation identity left out when empty) and its decoding (keys match
// without regard to letter case; unknown keys are ignored; nullopt when the
// bytes are not a JSON object or a key has a wrong type).
std::string EncodeAnalyticsState(const AnalyticsIDs& ids);
std::optional<AnalyticsIDs> DecodeAnalyticsState(std::string_view bytes);

}  // namespace lumra::analytics
