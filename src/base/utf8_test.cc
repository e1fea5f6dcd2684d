// UTF-8 validation, repair and cutting at character boundaries.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace lumra {
namespace {

TEST(Utf8Test, ReplaceInvalidAndCutPoints) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA5", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA5"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ReplaceInvalidUTF8(c.in), c.out);
    EXPECT_EQ(IsValidUTF8(c.in), c.in == c.out);
  }
  const std::string s = "a\xC3\xA9\xF0\x9F\x8E\xA5z";  // a é 🎥 z
  const size_t want[] = {0, 1, 1, 3, 3, 3, 3, 7, 8, 8};
  for (size_t max = 0; max < std::size(want); ++max) {
    SCOPED_TRACE(max);
    EXPECT_EQ(UTF8CutPoint(s, max), want[max]);
  }
  EXPECT_EQ(UTF8CutPoint("\x80\x80\x80\x80\x80\x80", 5), 5u);  // stray bytes: cut as asked
}

}  // namespace
}  // namespace lumra
