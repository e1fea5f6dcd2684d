// Feeds arbitrary metadata strings (the base64url text of a record command)
// to their decoder. An input that begins with "json:" is the JSON itself:
// the target encodes the rest as base64url first, so that the fuzzer reaches
// the JSON reader through the string. Properties: base64url decoding is
// strict (alphabet only, no padding, no length 4k+1) and encoding any bytes
// decodes back to them; a text that is blank or longer than 65,536
// characters decodes as nothing; a record that decodes encodes to a string
// that decodes to the same record, and to valid compact JSON.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "library/metadata.h"
#include "metadata_check.h"

namespace {

bool InAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace lib = lumra::library;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The encoder's output is in the alphabet, unpadded, and decodes back.
  const std::string encoded = lib::encodeBase64URL(input);
  FUZZ_CHECK(encoded.size() == (input.size() * 4 + 2) / 3);
  for (char c : encoded) FUZZ_CHECK(InAlphabet(c));
  const std::optional<std::string> round = lib::DecodeBase64URL(encoded);
  FUZZ_CHECK(round.has_value() && *round == input);

  constexpr std::string_view kJSONPrefix = "json:";
  const std::string text = input.starts_with(kJSONPrefix)
                               ? lib::encodeBase64URL(input.substr(kJSONPrefix.size()))
                               : std::string(input);

  // The decoder accepts exactly the unpadded alphabet.
  if (const std::optional<std::string> bytes = lib::DecodeBase64URL(text)) {
    FUZZ_CHECK(text.size() % 4 != 1);
    for (char c : text) FUZZ_CHECK(InAlphabet(c));
    FUZZ_CHECK(bytes->size() == text.size() * 3 / 4);
    const std::string again = lib::encodeBase64URL(*bytes);
    FUZZ_CHECK(again.size() == text.size());
    FUZZ_CHECK(lib::DecodeBase64URL(again) == bytes);
  }

  const std::optional<lib::recordingMetadata> m = lib::decodeRecordingMetadata(text);
  if (!m) return 0;
  FUZZ_CHECK(text.size() <= 65536);
  FUZZ_CHECK(text.find_first_not_of(" \t\n\v\f\r") != std::string::npos);
  lumra::fuzz::CheckEncodedRecord(*m);
  const std::string metadata_string = lib::encodeRecordingMetadata(*m);
  FUZZ_CHECK(!metadata_string.empty());
  FUZZ_CHECK(lib::decodeRecordingMetadata(metadata_string) == m);
  return 0;
}
