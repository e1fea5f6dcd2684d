// Small text helpers shared by every subsystem. White space means the ASCII
// white space characters (space, tab, line feed, vertical tab, form feed,
// carriage return).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumra {

inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
std::string_view TrimSpace(std::string_view s);
// Fields splits at runs of white space; no empty fields.
std::vector<std::string_view> Fields(std::string_view s);
// Split cuts at every occurrence of sep (empty pieces kept).
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);
bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b);
// ParseInt64 parses an optional sign and decimal digits, the whole text; false
// on anything else or on overflow.
bool ParseInt64(std::string_view s, long long* out);
// QueryUnescape decodes "+" as space and %XX escapes; false on a malformed
// escape.
bool QueryUnescape(std::string_view s, std::string* out);
// PathUnescape decodes %XX escapes only; false on a malformed escape.
bool PathUnescape(std::string_view s, std::string* out);
// QueryEscape makes s safe as a query value: every byte other than the
// unreserved ASCII letters, digits, "-", ".", "_" and "~" becomes %XX
// (upper-case hexadecimal), so a value holding "&", "=", "#" or "+" cannot
// split or end its query.
std::string QueryEscape(std::string_view s);
// ConstantTimeEquals compares two texts without revealing where they first
// differ; texts of different lengths are unequal.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace lumra
