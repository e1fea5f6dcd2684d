#include "base/base64url.h"

#include <cstdint>

namespace lumra {
namespace {

constexpr std::string_view kBase64URLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Base64URLValue returns the 6-bit value of c, or -1 outside the alphabet.
int Base64URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string encodeBase64URL(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto byte = [&bytes](size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kBase64URLAlphabet[(v >> 18) & 63];
    out += kBase64URLAlphabet[(v >> 12) & 63];
    out += kBase64URLAlphabet[(v >> 6) & 63];
    out += kBase64URLAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t v = byte(i) << 16;
    out += kBase64URLAlphabet[(v >> 18) & 63];
    out += kBase64URLAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kBase64URLAlphabet[(v >> 18) & 63];
    out += kBase64URLAlphabet[(v >> 12) & 63];
    out += kBase64URLAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> DecodeBase64URL(std::string_view text) {
  // Groups of four characters give three bytes; a last group of two or
  // three characters gives one or two; a last group of one cannot stand.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = Base64URLValue(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace lumra
