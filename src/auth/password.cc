/*
 * Computes password digests in two formats and draws random salts and session tokens, with OpenSSL
 * doing the hashing and the randomness. PasswordDigest picks the format from the iteration count.
 * The older format hashes the salt's hexadecimal text as it stands, while PBKDF2 first decodes it
 * to bytes through HexBytes, so the same salt enters the two digests differently. Failures come
 * back as nullopt or an error status.
 */
#include "auth/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

#include "base/base64url.h"

namespace lumra::auth {
namespace {

// HexValue is the value of one hexadecimal digit (either case), or -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes pairs of digits, high half first: "4" and "1" give 4 << 4 | 1 = 0x41. Empty input gives
// an empty string, not nullopt.
std::optional<std::string> HexBytes(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

Result<std::string> RandomBytes(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    return Status::Internal("secure random source failed");
  }
  return bytes;
}

}  // namespace

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (char c : bytes) {
    // Without the unsigned step, a byte such as 0xfb could be negative as a char and index before
    // kDigits; as 251 it gives 15 and 11, "fb".
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string hashPassword(std::string_view salt, std::string_view password) {
  std::string input;
  // Reserving the full length keeps append from reallocating, which would leave a copy of the
  // password in freed memory that the cleanse below does not reach.
  input.reserve(salt.size() + 1 + password.size());
  input.append(salt).append(":").append(password);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  // OPENSSL_cleanse, since a plain memset of a buffer about to be destroyed may be optimised away.
  OPENSSL_cleanse(input.data(), input.size());
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::optional<std::string> HashPasswordPBKDF2(std::string_view salt, std::string_view password,
                                              int64_t iterations) {
  // The upper bound also keeps the count within int for the cast below.
  if (iterations < 1 || iterations > kMaxPBKDF2Iterations) return std::nullopt;
  const std::optional<std::string> salt_bytes = HexBytes(salt);
  if (!salt_bytes) return std::nullopt;
  std::array<unsigned char, kDigestHexLength / 2> out{};
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt_bytes->data()),
                        static_cast<int>(salt_bytes->size()), static_cast<int>(iterations),
                        EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1) {
    return std::nullopt;
  }
  return HexLower(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

std::optional<std::string> PasswordDigest(std::string_view salt, std::string_view password,
                                          int64_t iterations) {
  // Only exactly 0 selects the older digest; a negative count goes on to PBKDF2 and yields
  // nullopt.
  if (iterations == 0) return hashPassword(salt, password);
  return HashPasswordPBKDF2(salt, password, iterations);
}

Result<std::string> NewSalt() {
  Result<std::string> bytes = RandomBytes(kSaltBytes);
  if (!bytes) return bytes.error();
  return HexLower(*bytes);
}

Result<std::string> NewSessionToken() {
  Result<std::string> bytes = RandomBytes(kSessionTokenBytes);
  if (!bytes) return bytes.error();
  // 32 bytes make ten groups of three, 40 characters, and the two bytes left over add 3:
  // kSessionTokenLength, 43.
  return encodeBase64URL(*bytes);
}

}  // namespace lumra::auth
