#include "api/delete_request.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "base/strings.h"

namespace lumra::api {
namespace {

using OrderedJson = nlohmann::ordered_json;

// The string value of the member `key` of doc, matched as DeleteRequestName
// says; nullopt when no member of that name holds a string.
std::optional<std::string> Member(const OrderedJson& doc, std::string_view key) {
  if (const auto exact = doc.find(std::string(key)); exact != doc.end() && exact->is_string()) {
    return exact->get<std::string>();
  }
  std::optional<std::string> value;
  for (const auto& item : doc.items()) {
    if (item.value().is_string() && EqualsIgnoreCaseAscii(item.key(), key)) {
      value = item.value().get<std::string>();
    }
  }
  return value;
}

}  // namespace

std::string DeleteRequestName(std::string_view body) {
  const OrderedJson doc = OrderedJson::parse(body.begin(), body.end(), nullptr, false);
  if (!doc.is_object()) return "";
  for (std::string_view key : {kDeletePathKey, kDeleteURLKey, kDeleteFilenameKey}) {
    const std::optional<std::string> value = Member(doc, key);
    if (!value) continue;
    const std::string_view name = TrimSpace(*value);
    if (!name.empty()) return std::string(name);
  }
  return "";
}

}  // namespace lumra::api
