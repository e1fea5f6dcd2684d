/*
 * Generates access tokens and stores them as a small JSON file. Generation fills a fixed buffer
 * from OpenSSL, or else from the random device, and turns it into hexadecimal digits. Reading and
 * writing go through the decode and encode functions, which do no file access themselves, and
 * failures come back as a Status or Result. Nothing here keeps state between calls.
 */
#include "access/access_token.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "access/access_texts.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "log/log.h"

namespace lumra::access {

namespace internal {

bool OpenSslRandomFill(std::span<unsigned char> out) {
  // RAND_bytes returns 1 only on success; its failure values are 0 and -1, so a test for non-zero
  // would take -1 as success.
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

bool ReadRandomDevice(const char* path, std::span<unsigned char> out) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  size_t got = 0;
  // A read may deliver fewer bytes than asked for, so the loop goes on from got. An interrupted
  // read is repeated, while end of file or another error fails the fill.
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

std::string HexUpper(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    // For example, 0xAF gives 'A' (10) from the high four bits and 'F' (15) from the low four.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string GenerateTokenFrom(RandomFill primary, const char* device_path) {
  std::array<unsigned char, kTokenRandomBytes> bytes{};
  // The device is tried only after the primary source fails, and it fills the buffer from the
  // start, so nothing of a failed first attempt remains.
  if (!primary(bytes) && !ReadRandomDevice(device_path, bytes)) {
    // Zeros or any other stand-in would make a token that can be guessed.
    LogLine(kNoRandomSourceLog);
    std::abort();
  }
  return HexUpper(bytes);
}

}  // namespace internal

std::string generateAccessToken() {
  return internal::GenerateTokenFrom(internal::OpenSslRandomFill, kRandomDevicePath);
}

Result<accessTokenConfig> DecodeAccessTokenConfig(std::string_view bytes) {
  // ordered_json keeps the keys in document order, so that of two keys that
  // differ only in letter case the later one wins.
  nlohmann::ordered_json doc =
      nlohmann::ordered_json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a parse error shows up as a discarded value.
  if (doc.is_discarded()) return Status::Error("invalid JSON");
  accessTokenConfig config;
  if (doc.is_null()) return config;
  if (!doc.is_object()) return Status::Error("not a JSON object");
  for (const auto& [key, value] : doc.items()) {
    // A null is skipped rather than stored, so {"token":"A","Token":null} still gives A.
    if (!EqualsIgnoreCaseAscii(key, kTokenJsonKey) || value.is_null()) continue;
    if (!value.is_string()) return Status::Error("token is not a string");
    config.Token = value.get_ref<const std::string&>();
  }
  return config;
}

std::string EncodeAccessTokenConfig(const accessTokenConfig& config) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc[std::string(kTokenJsonKey)] = config.Token;
  // The replace handler matters because the default one throws on invalid UTF-8.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string AccessTokenPath(std::string_view data_dir) {
  return JoinPath(data_dir, kAccessTokenFileName);
}

Result<accessTokenConfig> ReadAccessTokenFile(std::string_view data_dir) {
  std::string path = AccessTokenPath(data_dir);
  Result<std::string> bytes = ReadFile(path);
  if (!bytes) return bytes.error();
  Result<accessTokenConfig> config = DecodeAccessTokenConfig(*bytes);
  // Only decode errors get the path added here; read errors are passed on as they come.
  if (!config) return Status::Wrap("decode " + path, config.error());
  return config;
}

Status WriteAccessTokenFile(std::string_view data_dir, const accessTokenConfig& config) {
  return WriteFileReplacing(AccessTokenPath(data_dir), EncodeAccessTokenConfig(config),
                            kAccessTokenFileMode);
}

}  // namespace lumra::access
