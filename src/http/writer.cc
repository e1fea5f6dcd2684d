#include "http/writer.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/utf8.h"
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

// AppendMarkupEscaped appends encoded JSON with "<", ">" and "&" written as
// \u003c, \u003e and \u0026 (in encoded JSON they stand only inside
// strings).
void AppendMarkupEscaped(std::string& out, std::string_view encoded) {
  size_t plain = 0;
  for (size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c != '<' && c != '>' && c != '&') continue;
    out.append(encoded.substr(plain, i - plain));
    out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
    plain = i + 1;
  }
  out.append(encoded.substr(plain));
}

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
  AppendMarkupEscaped(out, raw);
  return out;
}

constexpr char kLowerHex[] = "0123456789abcdef";

// AppendEscapedText appends the inside of the string literal of valid
// UTF-8 text; false (with out unchanged) when the text is not valid.
bool AppendEscapedText(std::string& out, std::string_view text, bool escape_markup) {
  const size_t start = out.size();
  size_t plain = 0;  // the start of the run of bytes not yet appended
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t n = ValidUTF8SequenceLength(text.substr(i));
      if (n == 0) {
        out.resize(start);
        return false;
      }
      i += n;
      continue;
    }
    const bool markup = escape_markup && (c == '<' || c == '>' || c == '&');
    if (c >= 0x20 && c != '"' && c != '\\' && !markup) {
      ++i;
      continue;
    }
    out.append(text.substr(plain, i - plain));
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kLowerHex[c >> 4];
        out += kLowerHex[c & 0xF];
    }
    plain = ++i;
  }
  out.append(text.substr(plain));
  return true;
}

template <typename Json>
void WriteJSONImpl(ResponseSink& conn, const Json& value) {
  std::optional<std::string> body = Encode(value);
  if (!body) {
    conn.Write(kEmpty500);
    return;
  }
  WriteWithHead(conn, kJSONHead, *body);
}

}  // namespace

std::optional<std::string> EncodeJSON(const nlohmann::json& value) { return Encode(value); }
std::optional<std::string> EncodeJSON(const nlohmann::ordered_json& value) { return Encode(value); }
void writeJSON(ResponseSink& conn, const nlohmann::json& value) { WriteJSONImpl(conn, value); }
void writeJSON(ResponseSink& conn, const nlohmann::ordered_json& value) {
  WriteJSONImpl(conn, value);
}

bool AppendJSONString(std::string& out, std::string_view text, bool escape_markup) {
  out += '"';
  if (AppendEscapedText(out, text, escape_markup)) {
    out += '"';
    return true;
  }
  // Text that is not UTF-8 is rare: the library's own replacement gives the
  // same bytes as every other document.
  const nlohmann::json value = std::string(text);
  const std::string raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out.pop_back();  // raw brings its own quotes
  if (escape_markup) {
    AppendMarkupEscaped(out, raw);
  } else {
    out += raw;
  }
  return false;
}

void WriteJSONBody(ResponseSink& conn, std::string_view body) {
  WriteWithHead(conn, kJSONHead, body);
}

void WriteWithHead(ResponseSink& conn, std::string_view head, std::string_view body) {
  std::string block;
  block.reserve(head.size() + kHeadTail.size() + 20);
  block += head;
  block += fmt::format_int(body.size()).str();
  block += kHeadTail;
  conn.Write(block, body);
}

void writeHTTPText(ResponseSink& conn, std::string_view text) {
  WriteWithHead(conn, kTextHead, text);
}

}  // namespace lumra::http
