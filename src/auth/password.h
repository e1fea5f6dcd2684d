// Password digests, salts and session tokens: the cryptography of the
// account, on OpenSSL. Free functions without state; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace lumra::auth {

// PBKDF2 iterations for every new or changed password: 41 to 53 ms on one
// core of the x86 development machine under load (a NAS's ARM core takes a
// few times longer, still well under a second per login).
inline constexpr int64_t kPBKDF2Iterations = 100'000;
// The most iterations an account file may ask for: a larger count is taken
// for a damaged file rather than run for minutes on every login.
inline constexpr int64_t kMaxPBKDF2Iterations = 100'000'000;

// Random bytes in a salt and in a session token.
inline constexpr size_t kSaltBytes = 16;
inline constexpr size_t kSessionTokenBytes = 32;
// A session token's length: 32 bytes in unpadded base64url.
inline constexpr size_t kSessionTokenLength = 43;
// The length of every digest in hexadecimal.
inline constexpr size_t kDigestHexLength = 64;

// hashPassword is the salted digest of older account files: SHA-256 of the
// bytes of salt, ":" and password, as 64 lower-case hexadecimal digits.
std::string hashPassword(std::string_view salt, std::string_view password);

// HashPasswordPBKDF2 is PBKDF2-HMAC-SHA256 of the password with the bytes
// that the salt's hexadecimal digits stand for, `iterations` rounds and a
// 32-byte output, as 64 lower-case hexadecimal digits. nullopt when the
// salt is not an even number of hexadecimal digits, the count is outside
// 1..kMaxPBKDF2Iterations, or OpenSSL fails.
std::optional<std::string> HashPasswordPBKDF2(std::string_view salt, std::string_view password,
                                              int64_t iterations);

// PasswordDigest is the digest an account record with this salt and
// iteration count keeps: PBKDF2 when iterations > 0, hashPassword when 0.
// nullopt as HashPasswordPBKDF2.
std::optional<std::string> PasswordDigest(std::string_view salt, std::string_view password,
                                          int64_t iterations);

// NewSalt is 16 bytes from OpenSSL's secure random generator as 32
// lower-case hexadecimal digits.
Result<std::string> NewSalt();

// NewSessionToken is 32 bytes from OpenSSL's secure random generator in
// base64url without padding: 43 characters of letters, digits, "-", "_".
Result<std::string> NewSessionToken();

// The hexadecimal encoding, open for tests.
std::string HexLower(std::string_view bytes);

}  // namespace lumra::auth
