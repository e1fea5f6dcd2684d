// The access-control subsystem's own fixed texts: file names, JSON keys,
// header and query words, errors and log lines.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace lumra::access {

// The token file in the data directory, and its permissions.
inline constexpr std::string_view kAccessTokenFileName = "access_token.json";
inline constexpr mode_t kAccessTokenFileMode = 0600;
// The one key of the token file.
inline constexpr std::string_view kTokenJsonKey = "token";

// Error of a regeneration while the token is fixed by the launch
// configuration.
inline constexpr std::string_view kTokenLockedError = "token locked by environment";

// Where a request presents the token: an "authorization" header whose value
// begins with "bearer " in any letter case, or a "token" query parameter.
inline constexpr std::string_view kAuthorizationHeader = "authorization";
inline constexpr std::string_view kBearerPrefix = "bearer ";
inline constexpr std::string_view kTokenQueryParameter = "token";

// Generated tokens: 32 random bytes as 64 upper-case hexadecimal digits.
inline constexpr size_t kTokenRandomBytes = 32;
inline constexpr size_t kGeneratedTokenLength = 2 * kTokenRandomBytes;
inline constexpr const char* kRandomDevicePath = "/dev/urandom";

// Logged just before the process stops because no secure random source
// answered: a token that could be guessed is never handed out.
inline constexpr std::string_view kNoRandomSourceLog =
    "fatal: no secure random source for the access token";

}  // namespace lumra::access
