// base64url (RFC 4648, section 5) without "=" padding: the metadata string
// of a recording and the session tokens of the account. Stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumra {

// encodeBase64URL returns the base64url text of bytes (alphabet A-Z a-z 0-9
// "-" "_"), without "=" padding.
std::string encodeBase64URL(std::string_view bytes);
// DecodeBase64URL is its strict inverse: only the base64url alphabet, no
// padding, no white space, no length of the form 4k+1. Bits left over in
// the last character are ignored.
std::optional<std::string> DecodeBase64URL(std::string_view text);

}  // namespace lumra
