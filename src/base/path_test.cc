// Lexical path helpers.
#include "base/path.h"

#include <gtest/gtest.h>

namespace lumra {
namespace {

TEST(PathTest, LastElement) {
  struct Case {
    const char* path;
    const char* last;
  } cases[] = {
      {"/rec/News_20240101_200000.ts", "News_20240101_200000.ts"},
      {"a.ts", "a.ts"},
      {"sub/a.ts", "a.ts"},
      {"/a.ts", "a.ts"},
      {"/rec/", ""},
      {"/", ""},
      {"", ""},
      {"/rec/..", ".."},
      {"x//y", "y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(LastElement(c.path), c.last);
  }
}

}  // namespace
}  // namespace lumra
