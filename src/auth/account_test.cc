// The account file's bytes and its decoding, and the login and setup body.
#include "auth/account.h"

#include <gtest/gtest.h>

namespace lumra::auth {
namespace {

// The account values have the lengths setup produces, 32 and 64 characters. The decoding cases
// further down use "s" and "h" instead and still pass, so DecodeAuthConfig does not enforce these
// lengths.
const std::string kAccountSalt = "00112233445566778899aabbccddeeff";
const std::string kAccountHash = std::string(64, 'a');

TEST(AuthConfigFileTest, EncodesMembersInOrderWithMarkupEscaped) {
  authConfig pbkdf2{true, "a&b<c>", kAccountSalt, kAccountHash, 200000};
  EXPECT_EQ(*EncodeAuthConfig(pbkdf2),
            R"({"enabled":true,"username":"a\u0026b\u003cc\u003e","salt":")" + kAccountSalt +
                R"(","hash":")" + kAccountHash + R"(","iterations":200000})");
  // An older record keeps its form: no iteration count.
  authConfig legacy{true, "admin", "s", "h", 0};
  EXPECT_EQ(*EncodeAuthConfig(legacy),
            R"({"enabled":true,"username":"admin","salt":"s","hash":"h"})");
  EXPECT_EQ(*EncodeAuthConfig(authConfig{}),
            R"({"enabled":false,"username":"","salt":"","hash":""})");
  // What is written is read back unchanged.
  for (const authConfig& c : {pbkdf2, legacy, authConfig{}}) {
    // A count of 0 is left out when writing and comes back as the field's default, so the legacy
    // and zero records also survive the round trip.
    Result<authConfig> back = DecodeAuthConfig(*EncodeAuthConfig(c));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c);
  }
}

TEST(AuthConfigFileTest, Decodes) {
  // Rows with ok false never have want compared, so theirs is left as {}. An explicit count of 0
  // is refused, although a missing or null one yields 0: a file cannot spell out the older form,
  // only omit the member.
  const struct {
    const char* name;
    std::string bytes;
    bool ok;
    authConfig want;
  } cases[] = {
      {"older record",
       R"({"enabled":true,"username":"u","salt":"s","hash":"h"})",
       true,
       {true, "u", "s", "h", 0}},
      {"names in any case, unknown members ignored",
       R"({"ENABLED":true,"UserName":"u","Salt":"s","HASH":"h","Iterations":7,"x":[1]})",
       true,
       {true, "u", "s", "h", 7}},
      {"the later of two spellings wins",
       R"({"username":"a","USERNAME":"b"})",
       true,
       {false, "b", "", "", 0}},
      {"null values leave fields alone",
       R"({"enabled":null,"username":null,"iterations":null})",
       true,
       {}},
      {"null document", "null", true, {}},
      {"empty object", "{}", true, {}},
      {"empty file", "", false, {}},
      {"invalid JSON", "{", false, {}},
      {"array", "[]", false, {}},
      {"enabled as text", R"({"enabled":"true"})", false, {}},
      {"name as number", R"({"username":5})", false, {}},
      {"iterations as text", R"({"iterations":"1000"})", false, {}},
      {"iterations fractional", R"({"iterations":1000.5})", false, {}},
      {"iterations zero", R"({"iterations":0})", false, {}},
      {"iterations negative", R"({"iterations":-1})", false, {}},
      {"iterations too many", R"({"iterations":100000001})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<authConfig> got = DecodeAuthConfig(c.bytes);
    // The conditional keeps error() from being called on a result that holds a value.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Cuts the document at every length from 0 to one byte short of the whole. The closing brace is
// the last byte, so each prefix lacks it; a decoder that accepted one could put half an account in
// force.
TEST(AuthConfigFileTest, EveryTruncationDecodesOrFailsCleanly) {
  const std::string whole = *EncodeAuthConfig({true, "admin", kAccountSalt, kAccountHash, 1000});
  for (size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    Result<authConfig> got = DecodeAuthConfig(whole.substr(0, n));
    // Only the whole document is a complete JSON value.
    EXPECT_FALSE(got.has_value());
  }
  EXPECT_TRUE(DecodeAuthConfig(whole).has_value());
}

// Trimming works on the decoded text and only at the ends: the password "  p w \n" becomes "p w",
// its inner space kept. A null document passes as an object without members and so fails later,
// with "missing fields".
TEST(AuthPayloadTest, Parses) {
  const struct {
    const char* name;
    std::string body;
    std::string error;  // "" when it parses
    std::string user, password;
  } cases[] = {
      {"plain", R"({"username":"admin","password":"pw"})", "", "admin", "pw"},
      {"trimmed", "{\"username\":\" admin\\t\",\"password\":\"  p w \\n\"}", "", "admin", "p w"},
      {"names in any case, other members ignored",
       R"({"USERNAME":"a&b","Password":"a&b","remember":true})", "", "a&b", "a&b"},
      {"empty body", "", "empty body", "", ""},
      {"not JSON", "username=admin", "invalid JSON", "", ""},
      {"name only spaces", R"({"username":"   ","password":"pw"})", "missing fields", "", ""},
      {"password missing", R"({"username":"admin"})", "missing fields", "", ""},
      {"null document", "null", "missing fields", "", ""},
      {"password not a string", R"({"username":"admin","password":123})",
       "password is not a string", "", ""},
      {"array", R"(["admin","pw"])", "not a JSON object", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<authPayload> got = parseAuthPayload(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      // The exact text is compared because it tells which check refused the body.
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Username, c.user);
    EXPECT_EQ(got->Password, c.password);
  }
}

}  // namespace
}  // namespace lumra::auth
