// Feeds arbitrary "range" header values and file sizes to the range
// decision. Input: the file size in decimal, a line feed, the header value
// (an input without a line feed is a header for a file of 1,000 bytes).
// Properties: a partial range lies inside the file with start <= end; the
// whole file is 0 to size - 1; a value that does not begin with "bytes=" in
// any letter case gets the whole file; and the canonical forms "bytes=a-b",
// "bytes=a-" and "bytes=-n" of a range inside the file, with a, b and n
// taken from the input, are decided as exactly that range.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "api/byte_range.h"
#include "fuzz_check.h"

namespace {

using lumra::api::ByteRange;
using lumra::api::DecideRange;

void CheckShape(const ByteRange& r, int64_t size) {
  switch (r.kind) {
    case ByteRange::kWhole:
      FUZZ_CHECK(r.start == 0 && r.end == size - 1);
      break;
    case ByteRange::kPartial:
      FUZZ_CHECK(r.start >= 0 && r.start <= r.end && r.end < size);
      break;
    case ByteRange::kUnsatisfiable:
      break;
    default:
      FUZZ_CHECK(false);
  }
}

bool HasBytesUnit(std::string_view h) {
  constexpr std::string_view kUnit = "bytes=";
  if (h.size() < kUnit.size()) return false;
  for (size_t i = 0; i < kUnit.size(); ++i) {
    char c = h[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUnit[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  int64_t file_size = 1000;
  std::string_view header = input;
  if (const size_t nl = input.find('\n'); nl != std::string_view::npos) {
    int64_t v = 0;
    const std::string_view digits = input.substr(0, nl);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc() && end == digits.data() + digits.size() && v > 0) file_size = v;
    header = input.substr(nl + 1);
  }

  const ByteRange r = DecideRange(header, file_size);
  CheckShape(r, file_size);
  if (!HasBytesUnit(header)) FUZZ_CHECK(r.kind == ByteRange::kWhole);

  // Canonical ranges inside the file, chosen by the input's hash.
  const uint64_t h = std::hash<std::string_view>{}(input);
  const uint64_t usize = static_cast<uint64_t>(file_size);
  const int64_t a = static_cast<int64_t>(h % usize);
  const int64_t b = a + static_cast<int64_t>((h >> 17) % (usize - static_cast<uint64_t>(a)));
  const int64_t n = 1 + static_cast<int64_t>((h >> 33) % usize);
  const ByteRange ab = DecideRange("bytes=" + std::to_string(a) + "-" + std::to_string(b), file_size);
  FUZZ_CHECK(ab.kind == ByteRange::kPartial && ab.start == a && ab.end == b);
  const ByteRange from = DecideRange("Bytes=" + std::to_string(a) + "-", file_size);
  FUZZ_CHECK(from.kind == ByteRange::kPartial && from.start == a && from.end == file_size - 1);
  const ByteRange suffix = DecideRange("bytes=-" + std::to_string(n), file_size);
  FUZZ_CHECK(suffix.kind == ByteRange::kPartial && suffix.end == file_size - 1);
  FUZZ_CHECK(suffix.start == (n < file_size ? file_size - n : 0));
  const ByteRange past = DecideRange("bytes=" + std::to_string(file_size) + "-", file_size);
  FUZZ_CHECK(past.kind == ByteRange::kUnsatisfiable);
  return 0;
}
