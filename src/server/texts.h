// Log lines of the start sequence and the accept loop, and the lock file
// that keeps a second server out of the data and recordings directories.
#pragma once

#include <string_view>

namespace lumra::server {

inline constexpr std::string_view kLogServerError = "server error: {}";
inline constexpr std::string_view kLogListening = "LUMRA NAS server listening on {}";
inline constexpr std::string_view kLogAcceptError = "accept error: {}";

// Held locked (and naming the holder's process id) in the data directory
// and in the recordings directory for the whole life of the server. Hidden,
// and of no recording type, so that no listing shows it.
inline constexpr std::string_view kLockFileName = ".lumra-server.lock";

}  // namespace lumra::server
