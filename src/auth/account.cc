/*
 * Converts the account record to and from the JSON of its file, and reads the user name and
 * password out of a request body. Both readers parse through ParseDocument, walk the members in
 * document order and match names without regard to ASCII letter case. Input that does not fit
 * comes back as a Status, not as an exception.
 */
#include "auth/account.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "auth/password.h"
#include "auth/texts.h"
#include "base/path.h"
#include "base/strings.h"
#include "http/writer.h"

namespace lumra::auth {
namespace {

using Json = nlohmann::ordered_json;

// ParseDocument parses bytes as JSON; nullopt for invalid JSON. ordered_json
// keeps the members in document order, so that of two names that differ
// only in letter case the later one wins.
std::optional<Json> ParseDocument(std::string_view bytes) {
  Json doc = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  // A discarded value marks a syntax error and differs from a JSON null: the text "null" parses
  // well and is left to the callers.
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// The message carries the member's name but not its value, so a salt, hash or password does not
// end up in the error text.
Status WrongType(std::string_view key, std::string_view want) {
  return Status::InvalidArgument(fmt::format("{} is not {}", key, want));
}

}  // namespace

Result<std::string> EncodeAuthConfig(const authConfig& config) {
  Json doc = Json::object();
  doc[std::string(kKeyEnabled)] = config.Enabled;
  doc[std::string(kKeyUsername)] = config.Username;
  doc[std::string(kKeySalt)] = config.Salt;
  doc[std::string(kKeyHash)] = config.Hash;
  // Zero is left out because DecodeAuthConfig refuses it as out of range; a missing member leaves
  // the default of authConfig in place when the file is read back.
  if (config.Iterations != 0) doc[std::string(kKeyIterations)] = config.Iterations;
  std::optional<std::string> bytes = http::EncodeJSON(doc);
  if (!bytes) return Status::Internal("encode account");
  return std::move(*bytes);
}

// A null document gives a default config, and unknown members are ignored. A wrong type or range
// fails the whole decode, so no partly filled config is returned.
Result<authConfig> DecodeAuthConfig(std::string_view bytes) {
  std::optional<Json> doc = ParseDocument(bytes);
  if (!doc) return Status::InvalidArgument("invalid JSON");
  authConfig config;
  if (doc->is_null()) return config;
  if (!doc->is_object()) return Status::InvalidArgument("not a JSON object");
  for (const auto& [key, value] : doc->items()) {
    // A null leaves the field as it is, even when an earlier member of the same name has set it.
    if (value.is_null()) continue;
    if (EqualsIgnoreCaseAscii(key, kKeyEnabled)) {
      if (!value.is_boolean()) return WrongType(kKeyEnabled, "a boolean");
      config.Enabled = value.get<bool>();
    } else if (EqualsIgnoreCaseAscii(key, kKeyUsername)) {
      if (!value.is_string()) return WrongType(kKeyUsername, "a string");
      config.Username = value.get<std::string>();
    } else if (EqualsIgnoreCaseAscii(key, kKeySalt)) {
      if (!value.is_string()) return WrongType(kKeySalt, "a string");
      config.Salt = value.get<std::string>();
    } else if (EqualsIgnoreCaseAscii(key, kKeyHash)) {
      if (!value.is_string()) return WrongType(kKeyHash, "a string");
      config.Hash = value.get<std::string>();
    } else if (EqualsIgnoreCaseAscii(key, kKeyIterations)) {
      // A negative integer passes this check and is refused by the range check, while 1000.0 or
      // 1e5 is parsed as floating point and refused here. The range is compared as unsigned before
      // the cast, so a huge count cannot wrap to a negative one.
      if (!value.is_number_integer()) return WrongType(kKeyIterations, "an integer");
      // Counts from 0 up are read as unsigned, negative ones as signed.
      const bool in_range = value.is_number_unsigned() && value.get<uint64_t>() >= 1 &&
                            value.get<uint64_t>() <= uint64_t{kMaxPBKDF2Iterations};
      if (!in_range) return Status::InvalidArgument(fmt::format("{} out of range", kKeyIterations));
      config.Iterations = static_cast<int64_t>(value.get<uint64_t>());
    }
  }
  return config;
}

std::string AuthConfigPath(std::string_view data_dir) { return JoinPath(data_dir, kAuthFileName); }

// An empty body has its own error. A null document or an object without the two members parses,
// but then fails as missing fields.
Result<authPayload> parseAuthPayload(std::string_view body) {
  if (body.empty()) return Status::InvalidArgument(std::string(kEmptyBodyError));
  std::optional<Json> doc = ParseDocument(body);
  if (!doc) return Status::InvalidArgument("invalid JSON");
  authPayload payload;
  if (doc->is_object()) {
    for (const auto& [key, value] : doc->items()) {
      if (value.is_null()) continue;
      std::string* field = EqualsIgnoreCaseAscii(key, kKeyUsername)   ? &payload.Username
                           : EqualsIgnoreCaseAscii(key, kKeyPassword) ? &payload.Password
                                                                      : nullptr;
      // Other members are skipped before the type check, so they may hold a value of any type.
      if (field == nullptr) continue;
      if (!value.is_string()) return WrongType(key, "a string");
      *field = value.get<std::string>();
    }
  } else if (!doc->is_null()) {
    return Status::InvalidArgument("not a JSON object");
  }
  // Trimming comes before the empty check, so a value of spaces counts as missing. The password is
  // trimmed too: " pw " is returned as "pw".
  payload.Username = std::string(TrimSpace(payload.Username));
  payload.Password = std::string(TrimSpace(payload.Password));
  if (payload.Username.empty() || payload.Password.empty()) {
    return Status::InvalidArgument(std::string(kMissingFieldsError));
  }
  return payload;
}

}  // namespace lumra::auth
