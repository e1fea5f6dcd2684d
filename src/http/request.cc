#include "http/request.h"

#include "base/strings.h"

namespace lumra::http {

const std::string& HttpRequest::Header(const std::string& lower_name) const {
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
    if (++count > kMaxHeaderLines) return Status::Error("too many headers");
    size_t colon = piece.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = ToLowerAscii(TrimSpace(piece.substr(0, colon)));
    std::string_view value = TrimSpace(piece.substr(colon + 1));
    if (name.size() > kMaxHeaderNameBytes || value.size() > kMaxHeaderValueBytes) {
      return Status::Error("header too large");
    }
    req.headers[std::move(name)] = std::string(value);
  }
  if (target.size() > kMaxTargetBytes) return Status::Error("path too long");
  req.target = std::string(target);
  if (!ParseRequestURIPath(target, &req.path)) req.path = req.target;
  return req;
}

long long contentLength(const HttpRequest& req) {
  auto it = req.headers.find("content-length");
  if (it == req.headers.end()) return 0;
  long long n = 0;
  if (!ParseInt64(TrimSpace(it->second), &n) || n < 0) return 0;
  return n;
}

namespace {

bool HasControlByte(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A host (optionally with a port) of an absolute URL. Bracketed IPv6
// literals and names made of the usual URL characters are accepted; a port
// must be digits.
bool ValidAuthority(std::string_view authority) {
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    for (char c : host) {
      if (!(IsAlpha(c) || IsDigit(c) || c == '.' || c == '-' || c == '_' || c == '~' ||
            c == '%' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' ||
            c == '*' || c == '+' || c == ',' || c == ';' || c == '=')) {
        return false;
      }
    }
  }
  for (char c : port)
    if (!IsDigit(c)) return false;
  return true;
}

}  // namespace

bool ParseRequestURIPath(std::string_view target, std::string* path) {
  if (target.empty() || HasControlByte(target)) return false;
  std::string_view rest = target;
  bool has_scheme = false;
  // A scheme is a letter followed by letters, digits, "+", "-" or "." and a
  // colon; anything else before the first colon means there is none.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;  // missing protocol scheme
      has_scheme = true;
      rest = rest.substr(i + 1);
    }
    break;
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) rest = rest.substr(0, q);
  if (!has_scheme) {
    if (rest.empty() || rest[0] != '/') return false;
    return PathUnescape(rest, path);
  }
  if (rest.empty() || rest[0] != '/') {  // opaque form such as "mailto:x"
    path->clear();
    return true;
  }
  if (rest.size() >= 2 && rest[1] == '/') {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = slash == std::string_view::npos ? rest : rest.substr(0, slash);
    if (!ValidAuthority(authority)) return false;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return PathUnescape(rest, path);
}

bool QueryValue(std::string_view query, std::string_view name, std::string* value) {
  for (std::string_view pair : Split(query, "&")) {
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view raw_key = eq == std::string_view::npos ? pair : pair.substr(0, eq);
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
