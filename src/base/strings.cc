/*
 * Trims, splits, changes case, parses and escapes text byte by byte with explicit ASCII ranges, so
 * results do not depend on the locale. The trimming and splitting functions return views into the
 * caller's text, which must outlive them. The parsing and unescaping functions return false on bad
 * input and write *out only on success. Both unescapers share one loop and differ only in how they
 * treat "+".
 */
#include "base/strings.h"

#include <charconv>

namespace lumra {

// Narrows the half-open range [b, e) from both ends: " a b " ends with b = 1 and e = 4, giving "a
// b". Text of white space alone drives b up to e, so the second loop does nothing and the view is
// empty.
std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    // After trailing white space start equals i at the end of the text; without this test an empty
    // field would be added.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      // The remainder is added even when empty, so "a,,b," cut at "," gives "a", "", "b" and "",
      // and empty text gives one empty piece.
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

// Bytes outside A to Z are copied unchanged, so multi-byte UTF-8 characters survive.
std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerAscii(a) == ToLowerAscii(b);
}

bool ParseInt64(std::string_view s, long long* out) {
  if (s.empty()) return false;
  bool neg = false;
  // The sign is taken off here because from_chars accepts no "+", and no "-" for an unsigned type.
  // A second sign, as in "+-5", therefore fails below.
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Stopping before the end means trailing text, as in "12x"; a number too large for v is reported
  // through ec.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (!neg && v > static_cast<unsigned long long>(INT64_MAX)) return false;
  // The negative range reaches one further: 9223372036854775808 is accepted only with a minus. The
  // negation is done on the unsigned value, since that magnitude does not fit in a signed one.
  if (neg && v > static_cast<unsigned long long>(INT64_MAX) + 1) return false;
  *out = neg ? static_cast<long long>(0 - v) : static_cast<long long>(v);
  return true;
}

namespace {
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes into r first, so a malformed escape late in the text leaves *out as it was, and s may
// even view *out.
bool Unescape(std::string_view s, bool plus_is_space, std::string* out) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" fails here, while "%41" passes and gives 4 * 16
      // + 1 = 65, "A".
      if (i + 2 >= s.size()) return false;
      int h = HexVal(s[i + 1]), l = HexVal(s[i + 2]);
      if (h < 0 || l < 0) return false;
      r.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      r.push_back(' ');
    } else {
      r.push_back(c);
    }
  }
  *out = std::move(r);
  return true;
}
}  // namespace

bool QueryUnescape(std::string_view s, std::string* out) { return Unescape(s, true, out); }
bool PathUnescape(std::string_view s, std::string* out) { return Unescape(s, false, out); }

std::string QueryEscape(std::string_view s) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // Unsigned, so that bytes from 0x80 up give a table index of 8 to 15 in the shift below, not a
    // negative one.
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    }
  }
  return out;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // The loop always runs over the longer text so that neither the position
  // of the first difference nor the shorter length shows in the timing.
  size_t n = a.size() > b.size() ? a.size() : b.size();
  // The length difference is recorded up front because missing bytes count as zero in the loop;
  // otherwise a text would equal itself with a zero byte appended.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  // Keep the compiler from turning the accumulation into an early exit.
  volatile unsigned char result = diff;
  return result == 0;
}

}  // namespace lumra
