// What the two metadata targets check of a record that was read: it encodes
// to compact JSON that is valid UTF-8, with only the record's keys in field
// order and no empty value, and that JSON reads back as the same record.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "library/metadata.h"

namespace lumra::fuzz {

// NoSpaceOutsideStrings: the JSON text has no white space between its
// tokens (its strings are skipped with their escapes).
inline bool NoSpaceOutsideStrings(std::string_view json) {
  bool in_string = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    }
  }
  return !in_string;
}

// CheckEncodedRecord checks the sidecar JSON of m and returns it.
inline std::string CheckEncodedRecord(const library::recordingMetadata& m) {
  const std::optional<std::string> json = library::EncodeMetadataJSON(m);
  FUZZ_CHECK(json.has_value());  // a record that was read holds valid text only
  FUZZ_CHECK(NoSpaceOutsideStrings(*json));
  // The JSON library's reader refuses invalid UTF-8 anywhere in the text.
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(*json, nullptr, false);
  FUZZ_CHECK(!doc.is_discarded() && doc.is_object());
  static constexpr std::string_view kKeys[] = {"logo",         "overview",     "snapshotFilename",
                                               "channelTitle", "programTitle", "durationSeconds"};
  size_t next = 0;
  for (const auto& item : doc.items()) {
    while (next < std::size(kKeys) && kKeys[next] != item.key()) ++next;
    FUZZ_CHECK(next < std::size(kKeys));  // a known key, after the ones before it
    if (kKeys[next] == "durationSeconds") {
      FUZZ_CHECK(item.value().is_number_integer() && item.value().get<int64_t>() != 0);
    } else {
      FUZZ_CHECK(item.value().is_string() && !item.value().get<std::string>().empty());
    }
  }
  const std::optional<library::recordingMetadata> again = library::DecodeMetadataJSON(*json);
  FUZZ_CHECK(again.has_value() && *again == m);
  return *json;
}

}  // namespace lumra::fuzz
