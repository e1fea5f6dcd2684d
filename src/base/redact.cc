#include "base/redact.h"

namespace lumra {
namespace {

// Where an authority ends: the start of the path, query or fragment, or a
// character that no URL in a log line runs on through.
bool EndsAuthority(char c) {
  switch (c) {
    case '/':
    case '?':
    case '#':
    case '"':
    case '\'':
    case '<':
    case '>':
      return true;
    default:
      return static_cast<unsigned char>(c) <= ' ' || c == '\x7f';
  }
}

}  // namespace

std::string RedactURLPasswords(std::string_view text) {
  constexpr std::string_view kSchemeEnd = "://";
  std::string out;
  size_t copied = 0;  // text before this offset is in out already
  size_t from = 0;
  while (true) {
    const size_t mark = text.find(kSchemeEnd, from);
    if (mark == std::string_view::npos) break;
    const size_t authority = mark + kSchemeEnd.size();
    size_t end = authority;
    while (end < text.size() && !EndsAuthority(text[end])) ++end;
    from = end;
    const size_t at = text.substr(authority, end - authority).rfind('@');
    if (at == std::string_view::npos) continue;
    const size_t colon = text.substr(authority, at).find(':');
    if (colon == std::string_view::npos) continue;
    const size_t password = authority + colon + 1;
    out.append(text.substr(copied, password - copied));
    out.append(kRedactedPassword);
    copied = authority + at;  // from the '@' on
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace lumra
