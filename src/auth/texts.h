// The account subsystem's own fixed texts: the account file, its members,
// the members of the login and setup bodies, and the errors of the body
// parser.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace lumra::auth {

// The account file in the data directory, and its permissions.
inline constexpr std::string_view kAuthFileName = "auth.json";
inline constexpr mode_t kAuthFileMode = 0600;

// Members of the account file, in the order they are written.
inline constexpr std::string_view kKeyEnabled = "enabled";
inline constexpr std::string_view kKeyUsername = "username";
inline constexpr std::string_view kKeySalt = "salt";
inline constexpr std::string_view kKeyHash = "hash";
// Present for PBKDF2 digests only; a record without it holds the salted
// SHA-256 digest of older versions.
inline constexpr std::string_view kKeyIterations = "iterations";

// Members of the login and setup bodies.
inline constexpr std::string_view kKeyPassword = "password";

// Errors of parseAuthPayload.
inline constexpr std::string_view kEmptyBodyError = "empty body";
inline constexpr std::string_view kMissingFieldsError = "missing fields";

}  // namespace lumra::auth
