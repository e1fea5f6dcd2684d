/*
 * Turns a "range" header and a file size into one inclusive byte span to send, or the verdict that
 * none can be sent. Number reads a bound strictly, and DecideRange starts from the full span and
 * lets each valid bound narrow it.
 */
#include "api/byte_range.h"

#include <charconv>
#include <limits>
#include <optional>

#include "base/strings.h"

namespace lumra::api {
namespace {

// Decimal digits only, at most the largest int64_t.
std::optional<int64_t> Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // 9223372036854775808 still fits uint64_t, so the int64_t limit needs its own test after
  // from_chars.
  if (ec != std::errc() || ptr != s.data() + s.size() ||
      v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<int64_t>(v);
}

}  // namespace

ByteRange DecideRange(std::string_view header, int64_t size) {
  const ByteRange whole{ByteRange::kWhole, 0, size - 1};
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() ||
      !EqualsIgnoreCaseAscii(header.substr(0, kUnit.size()), kUnit)) {
    return whole;
  }
  const std::vector<std::string_view> parts = Split(header.substr(kUnit.size()), "-");
  if (parts.size() != 2) return whole;
  int64_t start = 0, end = size - 1;
  if (!parts[0].empty()) {
    if (std::optional<int64_t> first = Number(parts[0])) {
      start = *first;
      std::optional<int64_t> last = Number(parts[1]);
      if (last && *last < size - 1) end = *last;
    }
  } else if (!parts[1].empty()) {
    std::optional<int64_t> suffix = Number(parts[1]);
    // For 1,000 bytes, "-100" gives start 900; "-5000" and "-0" leave start at 0, hence a partial
    // reply covering everything.
    if (suffix && *suffix > 0 && *suffix < size) start = size - *suffix;
  }
  if (start >= 0 && end >= start && start < size) return {ByteRange::kPartial, start, end};
  return {ByteRange::kUnsatisfiable, 0, 0};
}

}  // namespace lumra::api
