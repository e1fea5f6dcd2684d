#include "http/writer.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "http/texts.h"

namespace lumra::http {

int64_t ResponseSink::SendFile(int fd, off_t offset, int64_t count) {
  std::vector<char> buf(kSendFileChunk);
  int64_t done = 0;
  while (done < count && !write_failed()) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(count - done, kSendFileChunk));
    const ssize_t n = ::pread(fd, buf.data(), want, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (write_failed()) break;
    done += n;
  }
  return done;
}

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
