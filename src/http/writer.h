// Writers of 200 responses with a body, and the JSON encoding rules shared
// by every JSON document of the server: compact, map keys in ascending byte
// order (nlohmann::json objects), records in field order
// (nlohmann::ordered_json), "<", ">" and "&" inside strings written as
// \u003c, \u003e and \u0026, invalid UTF-8 replaced by U+FFFD.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lumra::http {

// ResponseSink is where a reply goes: a connection (net::Conn), or a string
// in tests. Write sends both pieces in order, as one stream of bytes; a
// failed write is remembered by the sink and later writes are dropped.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual void Write(std::string_view first, std::string_view second) = 0;
  void Write(std::string_view data) { Write(data, std::string_view()); }

  // SendFile writes count bytes of the open file fd, from offset (64-bit),
  // after what was written before, and returns how many it wrote: fewer
  // than count when the file ended early, a read failed or a write failed
  // (later writes are then dropped). It does not move fd's file position.
  // This version reads through one buffer of kSendFileChunk bytes and calls
  // Write; a socket sink sends straight from the file.
  virtual int64_t SendFile(int fd, off_t offset, int64_t count);
  // True once a write failed.
  virtual bool write_failed() const { return false; }
};

// The read buffer of SendFile's read loop.
inline constexpr size_t kSendFileChunk = 32'768;

// EncodeJSON returns the encoded document, or nullopt when it cannot be
// encoded.
std::optional<std::string> EncodeJSON(const nlohmann::json& value);
std::optional<std::string> EncodeJSON(const nlohmann::ordered_json& value);

// writeJSON writes the JSON response, or the empty 500 response when the
// value cannot be encoded.
void writeJSON(ResponseSink& conn, const nlohmann::json& value);
void writeJSON(ResponseSink& conn, const nlohmann::ordered_json& value);

// AppendJSONString appends text as one JSON string literal, quotes
// included, the way the documents above write strings: with markup
// "<", ">" and "&" as \u003c, \u003e and \u0026, with escape_markup false
// as they stand (a plain compact dump). Returns false when text is not
// valid UTF-8; the appended string then has the invalid bytes replaced by
// U+FFFD exactly as EncodeJSON replaces them. For writers that build a
// large document straight into one buffer instead of through a tree.
bool AppendJSONString(std::string& out, std::string_view text, bool escape_markup = true);

// WriteJSONBody writes the JSON response of a document encoded already (by
// the rules above).
void WriteJSONBody(ResponseSink& conn, std::string_view body);

// writeHTTPText writes a plain-text response; an empty text gives only the
// header block.
void writeHTTPText(ResponseSink& conn, std::string_view text);

// WriteWithHead writes head, the body length in decimal, the closing header
// lines and the body: the shape of every 200 response with a body.
void WriteWithHead(ResponseSink& conn, std::string_view head, std::string_view body);

}  // namespace lumra::http
