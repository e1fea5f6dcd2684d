// Fixed texts and settings of the outbound HTTP client: the error texts a
// transfer ends with, and the protocols and proxy exceptions every transfer
// uses.
#pragma once

#include <string_view>

namespace lumra::fetch {

// Error texts of a transfer that libcurl itself does not describe.
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kStalled = "stalled";
inline constexpr std::string_view kBodyTooLarge = "body too large";
inline constexpr std::string_view kEmptyBody = "empty body";
inline constexpr std::string_view kInvalidHeader = "invalid header";
// Followed by the status code in decimal: "http status 404".
inline constexpr std::string_view kHttpStatusPrefix = "http status ";

// The only schemes fetched, for the first request and for every redirect.
inline constexpr const char* kAllowedProtocols = "http,https";

// Hosts that never go through a proxy, whatever the environment says:
// loopback by name and by address.
inline constexpr std::string_view kLoopbackNoProxy = "localhost,127.0.0.0/8,::1";

}  // namespace lumra::fetch
