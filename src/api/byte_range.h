// The byte range of a recording download, decided from the "range" header
// and the file size.
#pragma once

#include <cstdint>
#include <string_view>

namespace lumra::api {

struct ByteRange {
  enum Kind { kWhole, kPartial, kUnsatisfiable };
  Kind kind = kWhole;
  int64_t start = 0;  // first byte sent
  int64_t end = 0;    // last byte sent
};

// DecideRange: the whole file (200) unless the header, in lower case, begins
// with "bytes=" and the rest splits at "-" into exactly two parts; then one
// range (206) or unsatisfiable (416). Numbers are decimal digits only, with
// no sign, space or other character and no overflow; a part that is not a
// number leaves the default (start 0, end size - 1). size must be above 0.
ByteRange DecideRange(std::string_view header, int64_t size);

}  // namespace lumra::api
