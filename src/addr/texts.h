// Fixed texts and limits of the address subsystem: the loopback address that
// never counts as the local address, the placeholders the server shows for
// the public address, and the limits of one public-address fetch.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace lumra::addr {

// The one loopback address skipped when looking for the local address.
inline constexpr std::string_view kLoopbackIPv4 = "127.0.0.1";

// Public-address placeholders: before the first fetch ends, and after a
// failed fetch.
inline constexpr std::string_view kPublicIPFetching = "Fetching...";
inline constexpr std::string_view kPublicIPUnavailable = "Unavailable";

// Time from the end of one public-address fetch to the start of the next.
inline constexpr std::chrono::seconds kPublicIPRefreshPeriod{600};
// Limit of one fetch, body included.
inline constexpr std::chrono::milliseconds kPublicIPFetchTimeout{6000};
// A larger answer is not an address; the fetch fails instead of buffering it.
inline constexpr size_t kMaxPublicIPBodyBytes = 64 * 1024;

}  // namespace lumra::addr
