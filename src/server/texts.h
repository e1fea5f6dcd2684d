// Log lines of the start sequence and the accept loop.
#pragma once

#include <string_view>

namespace lumra::server {

inline constexpr std::string_view kLogServerError = "server error: {}";
inline constexpr std::string_view kLogListening = "LUMRA NAS server listening on {}";
inline constexpr std::string_view kLogAcceptError = "accept error: {}";

}  // namespace lumra::server
