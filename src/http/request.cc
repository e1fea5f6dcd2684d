/*
 * Splits a request line and header block into an HttpRequest and reads single values out of it.
 * Parsing reports a broken or oversized request as an error, while the lookups answer a missing
 * value with an empty string, 0 or false. The parser copies what it keeps, so the text it was
 * given may be released afterwards.
 */
#include "http/request.h"

#include <optional>
#include <utility>

#include "base/strings.h"
#include "base/url.h"

namespace lumra::http {

const std::string& HttpRequest::Header(const std::string& lower_name) const {
  // Static because a reference to it is returned and must outlive the call.
  static const std::string kEmpty;
  auto it = headers.find(lower_name);
  return it == headers.end() ? kEmpty : it->second;
}

Result<HttpRequest> parseHTTPRequest(std::string_view line, std::string_view header_block) {
  if (line.empty()) return Status::Error("empty request");
  std::vector<std::string_view> parts = Split(line, " ");
  if (parts.size() < 2) return Status::Error("invalid request line");
  HttpRequest req;
  req.method = std::string(parts[0]);
  std::string_view target = parts[1];

  size_t count = 0;
  for (std::string_view piece : Split(header_block, "\r\n")) {
    if (piece.empty()) break;
    // Lines without a colon count too, so the 51st line is refused whatever it holds.
    if (++count > kMaxHeaderLines) return Status::Error("too many headers");
    size_t colon = piece.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = ToLowerAscii(TrimSpace(piece.substr(0, colon)));
    std::string_view value = TrimSpace(piece.substr(colon + 1));
    if (name.size() > kMaxHeaderNameBytes || value.size() > kMaxHeaderValueBytes) {
      return Status::Error("header too large");
    }
    // A repeated header overwrites the earlier one: the last value stays.
    req.headers[std::move(name)] = std::string(value);
  }
  if (target.size() > kMaxTargetBytes) return Status::Error("path too long");
  req.target = std::string(target);
  if (std::optional<Url> url = ParseRequestTarget(target)) {
    req.path = std::move(url->path);
  } else {
    req.path = req.target;
  }
  return req;
}

long long contentLength(const HttpRequest& req) {
  auto it = req.headers.find("content-length");
  if (it == req.headers.end()) return 0;
  long long n = 0;
  if (!ParseInt64(TrimSpace(it->second), &n) || n < 0) return 0;
  return n;
}

bool QueryValue(std::string_view query, std::string_view name, std::string* value) {
  for (std::string_view pair : Split(query, "&")) {
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view raw_key = eq == std::string_view::npos ? pair : pair.substr(0, eq);
    // Only the first "=" splits: "a=b=c" gives "a" and "b=c", and a bare "a" has an empty value.
    std::string_view raw_val = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string key, val;
    if (!QueryUnescape(raw_key, &key) || !QueryUnescape(raw_val, &val)) continue;
    if (key == name) {
      *value = std::move(val);
      return true;
    }
  }
  return false;
}

}  // namespace lumra::http
