// The reference a delete body names: which member counts, letter case of
// member names, exact matches, members that are no strings, trimming.
#include "api/delete_request.h"

#include <gtest/gtest.h>

namespace lumra::api {
namespace {

TEST(DeleteRequestTest, BodyTable) {
  const struct {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"path":"/rec/A.ts"})", "/rec/A.ts"},
      {R"({"url":"  A.ts \t"})", "A.ts"},
      {R"({"filename":"A.ts"})", "A.ts"},
      // "path" before "url" before "filename"; the first not empty once trimmed.
      {R"({"filename":"C.ts","url":"B.ts","path":"A.ts"})", "A.ts"},
      {R"({"path":"   ","filename":"C.ts"})", "C.ts"},
      {R"({"path":"","url":"","filename":" C.ts"})", "C.ts"},
      // Member names in any letter case; an exact name wins, wherever it is.
      {R"({"PATH":"A.ts"})", "A.ts"},
      {R"({"Url":"B.ts","FileName":"C.ts"})", "B.ts"},
      {R"({"path":"exact.ts","Path":"other.ts"})", "exact.ts"},
      {R"({"Path":"other.ts","path":"exact.ts"})", "exact.ts"},
      {R"({"pAth":"first.ts","PaTh":"last.ts"})", "last.ts"},
      // An exact name with an empty value still wins over its other spellings.
      {R"({"path":"","PATH":"other.ts","url":"B.ts"})", "B.ts"},
      // Members that are no strings are ignored; the others still count.
      {R"({"path":5,"url":"B.ts"})", "B.ts"},
      {R"({"path":null,"Path":"other.ts"})", "other.ts"},
      {R"({"path":["A.ts"],"url":{"x":"B.ts"},"filename":true})", ""},
      // Nothing named.
      {R"({})", ""},
      {R"({"name":"A.ts"})", ""},
      {"", ""},
      {"A.ts", ""},
      {R"(["A.ts"])", ""},
      {R"("A.ts")", ""},
      {R"({"path":"A.ts")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(DeleteRequestName(c.body), c.want);
  }
}

}  // namespace
}  // namespace lumra::api
