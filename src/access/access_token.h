// The shared access token: its generator and its file in the data
// directory. These are free functions without state; the server object owns
// the token in force and the lock that guards it, and calls them.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/status.h"

namespace lumra::access {

// generateAccessToken returns a new token: 32 bytes from OpenSSL's secure
// random generator as 64 upper-case hexadecimal digits, high nibble first.
// When OpenSSL cannot deliver, the bytes come from /dev/urandom. When neither
// source answers, the process logs a line and aborts rather than hand out a
// token that could be guessed. Thread-safe.
std::string generateAccessToken();

// The token file "access_token.json": {"token":"..."}.
struct accessTokenConfig {
  std::string Token;
};

// DecodeAccessTokenConfig reads the file's bytes. Keys match "token" without
// regard to letter case (the last matching key wins) and unknown keys are
// ignored; a null document or null value leaves the token empty. Invalid
// JSON, a document that is neither an object nor null, or a token that is
// neither a string nor null is an error. An empty token is not an error
// here: the caller decides what it means.
Result<accessTokenConfig> DecodeAccessTokenConfig(std::string_view bytes);

// EncodeAccessTokenConfig writes compact JSON with the single key "token".
// Bytes of the token that are not valid UTF-8 become U+FFFD.
std::string EncodeAccessTokenConfig(const accessTokenConfig& config);

// AccessTokenPath is "<data_dir>/access_token.json".
std::string AccessTokenPath(std::string_view data_dir);

// ReadAccessTokenFile reads and decodes "access_token.json" in data_dir.
// Errors: the file is missing or unreadable ("open <path>: ..."), or
// "decode <path>: <cause>" for bad contents.
Result<accessTokenConfig> ReadAccessTokenFile(std::string_view data_dir);

// WriteAccessTokenFile replaces "access_token.json" in data_dir with the
// encoded record, permissions 0600. A reader never sees a half-written file.
Status WriteAccessTokenFile(std::string_view data_dir, const accessTokenConfig& config);

// The pieces of generateAccessToken, open for tests.
namespace internal {

using RandomFill = bool (*)(std::span<unsigned char> out);

// OpenSslRandomFill fills out with RAND_bytes; false when OpenSSL fails.
bool OpenSslRandomFill(std::span<unsigned char> out);

// ReadRandomDevice fills out from the start of the file at path; false when
// it cannot be opened or ends before out is full.
bool ReadRandomDevice(const char* path, std::span<unsigned char> out);

// HexUpper writes each byte as two upper-case hexadecimal digits.
std::string HexUpper(std::span<const unsigned char> bytes);

// GenerateTokenFrom is generateAccessToken with its sources given.
std::string GenerateTokenFrom(RandomFill primary, const char* device_path);

}  // namespace internal

}  // namespace lumra::access
