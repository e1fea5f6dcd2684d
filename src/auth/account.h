// The account record, its file "auth.json" and the body of the login and
// setup requests. Plain data and pure functions; the state in force is
// authState's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace lumra::auth {

// authConfig is the account, as kept in "auth.json". The zero record (not
// enabled, empty texts) is the state before any setup.
struct authConfig {
  bool Enabled = false;
  std::string Username;  // as set up, trimmed
  std::string Salt;      // 32 lower-case hexadecimal digits
  std::string Hash;      // the password digest, 64 lower-case hexadecimal digits
  // PBKDF2 rounds of Hash; 0 for the salted SHA-256 digest of files written
  // by older versions (the member is then absent from the file).
  int64_t Iterations = 0;

  bool operator==(const authConfig&) const = default;
};

// EncodeAuthConfig is the file's content: compact JSON with the members
// "enabled", "username", "salt", "hash" in that order, then "iterations"
// when not 0; strings escaped as every JSON document of the server ("<",
// ">", "&" as \u003c, \u003e, \u0026). No trailing line feed.
Result<std::string> EncodeAuthConfig(const authConfig& config);

// DecodeAuthConfig reads the file's content into a fresh record. Member
// names match without regard to letter case (of two that differ only in
// case the later wins), unknown members are ignored and a null value
// leaves its field as it was. Errors: invalid JSON, a document that is not
// an object (null gives the zero record), a member of the wrong type, or an
// iteration count outside 1..kMaxPBKDF2Iterations.
Result<authConfig> DecodeAuthConfig(std::string_view bytes);

// AuthConfigPath is "<data_dir>/auth.json".
std::string AuthConfigPath(std::string_view data_dir);

// authPayload is the body of a login or setup request.
struct authPayload {
  std::string Username;
  std::string Password;
};

// parseAuthPayload decodes a login or setup body: a JSON object with the
// string members "username" and "password" (names in any letter case,
// other members ignored). Both are returned trimmed of white space. Errors:
// "empty body", the JSON decoding error, or "missing fields" when either
// is empty after trimming.
Result<authPayload> parseAuthPayload(std::string_view body);

}  // namespace lumra::auth
