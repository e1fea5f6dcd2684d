// UTF-8 helpers: validation, repair and cutting at character boundaries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumra {

// ValidUTF8SequenceLength returns the length (1 to 4) of the valid UTF-8
// sequence that starts s, or 0 when s is empty or starts with none (no
// overlong forms, no surrogates, nothing above U+10FFFF).
size_t ValidUTF8SequenceLength(std::string_view s);

// ReplaceInvalidUTF8 returns s with every byte that does not start a
// complete, valid UTF-8 sequence (no overlong forms, no surrogates, nothing
// above U+10FFFF) replaced by U+FFFD.
std::string ReplaceInvalidUTF8(std::string_view s);
// IsValidUTF8: ReplaceInvalidUTF8 would leave s as it is.
bool IsValidUTF8(std::string_view s);

// UTF8CutPoint returns the largest n <= max_bytes (and <= s.size()) such
// that s[n] does not continue a multi-byte sequence, so that s.substr(0, n)
// ends with a whole character when s is valid UTF-8.
size_t UTF8CutPoint(std::string_view s, size_t max_bytes);

}  // namespace lumra
