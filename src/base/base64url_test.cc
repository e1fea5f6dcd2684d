/*
 * Checks base64url encoding and decoding against one table in both directions, then texts that the
 * decoder must refuse.
 */
#include "base/base64url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumra {
namespace {

TEST(Base64URLTest, EncodeAndDecodeTable) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},  // "+/8" in the standard alphabet
      {std::string("\x00\x10\x83", 3), "ABCD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encodeBase64URL(c.bytes), c.text);
    EXPECT_EQ(DecodeBase64URL(c.text), std::optional<std::string>(c.bytes));
  }
  // "Z", "Zm9vY", "Zm 9v" and "Zm9v\n" already fail on their length, 4k+1; the others fail on a
  // character outside the alphabet.
  for (const char* bad : {"Zg==", "Zm8=", "+_8", "-/8", "Z", "Zm9vY", "Zm 9v", "Zm9v\n", "Zm.v"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeBase64URL(bad).has_value());
  }
}

}  // namespace
}  // namespace lumra
