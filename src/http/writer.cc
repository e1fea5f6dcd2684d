#include "http/writer.h"

#include <fmt/format.h>

#include "http/texts.h"

namespace lumra::http {
namespace {

template <typename Json>
std::optional<std::string> Encode(const Json& value) {
  std::string raw;
  try {
    raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // These bytes can only stand inside strings of the encoded document.
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

template <typename Json>
void WriteJSONImpl(ResponseSink& conn, const Json& value) {
  std::optional<std::string> body = Encode(value);
  if (!body) {
    conn.Write(kEmpty500);
    return;
  }
  writeWithHead(conn, kJSONHead, *body);
}

}  // namespace

std::optional<std::string> encodeJSON(const nlohmann::json& value) { return Encode(value); }
std::optional<std::string> encodeJSON(const nlohmann::ordered_json& value) { return Encode(value); }
void writeJSON(ResponseSink& conn, const nlohmann::json& value) { WriteJSONImpl(conn, value); }
void writeJSON(ResponseSink& conn, const nlohmann::ordered_json& value) { WriteJSONImpl(conn, value); }

void writeWithHead(ResponseSink& conn, std::string_view head, std::string_view body) {
  std::string block;
  block.reserve(head.size() + kHeadTail.size() + 20);
  block += head;
  block += fmt::format_int(body.size()).str();
  block += kHeadTail;
  conn.Write(block, body);
}

void writeHTTPText(ResponseSink& conn, std::string_view text) { writeWithHead(conn, kTextHead, text); }

}  // namespace lumra::http
