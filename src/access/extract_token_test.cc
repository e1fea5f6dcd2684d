#include "access/extract_token.h"

#include <gtest/gtest.h>

#include <string>

namespace lumra::access {
namespace {

http::HttpRequest Request(const std::string& target, const char* authorization) {
  http::HttpRequest req;
  req.method = "GET";
  req.target = target;
  req.path = target.substr(0, target.find('?'));
  if (authorization != nullptr) req.headers["authorization"] = authorization;
  req.headers["host"] = "nas:9090";
  return req;
}

TEST(ExtractTokenTest, Table) {
  struct Case {
    const char* authorization;  // nullptr: no header
    std::string target;
    std::string want;
  };
  const Case cases[] = {
      // Bearer header, any letter case, trimmed.
      {"Bearer x", "/api/status", "x"},
      {"bearer x", "/api/status", "x"},
      {"BEARER  x ", "/api/status", "x"},
      {"bEaReR \tAbC123\t", "/api/status", "AbC123"},
      // The header wins over the query, also when it is wrong.
      {"Bearer wrong", "/recordings/a.ts?token=right", "wrong"},
      // Only spaces after the word: the header still wins, with no token.
      {"Bearer    ", "/recordings/a.ts?token=right", ""},
      // Not a usable bearer header: the query decides.
      {"Bearer ", "/a?token=q", "q"},
      {"Bearer", "/a?token=q", "q"},
      {"Basic dXNlcjpwdw==", "/a?token=q", "q"},
      {"Bearerx", "/a?token=q", "q"},
      {"", "/a?token=q", "q"},
      // Query: first value, may be empty.
      {nullptr, "/a?token=abc", "abc"},
      {nullptr, "/a?x=1&token=first&token=second", "first"},
      {nullptr, "/a?token=&token=abc", ""},
      {nullptr, "/a?token", ""},
      {nullptr, "/a?token=AbC", "AbC"},
      // Decoding of "+" and %XX, in values and names.
      {nullptr, "/a?token=a+b%2Fc%3d", "a b/c="},
      {nullptr, "/a?%74oken=t", "t"},
      {nullptr, "/a?to+ken=t", ""},
      // Pairs with a malformed escape or a ";" are skipped.
      {nullptr, "/a?token=%zz&token=good", "good"},
      {nullptr, "/a?token=%4&token=good", "good"},
      {nullptr, "/a?x=%zz&token=t", "t"},
      {nullptr, "/a?token=a;b&token=c", "c"},
      {nullptr, "/a?token;x=a&token=c", "c"},
      // Only the first "?" starts the query.
      {nullptr, "/a?b=1?token=x", ""},
      {nullptr, "/a?token=x?y", "x?y"},
      // Empty pairs are passed over.
      {nullptr, "/a?&&token=t&", "t"},
      // A fragment is not part of the query.
      {nullptr, "/a/b%20c?token=T#frag", "T"},
      {nullptr, "/a#x?token=T", ""},
      // A target that is not a URL presents no token.
      {nullptr, "/a%zz?token=T", ""},
      {nullptr, "/a\x01?token=T", ""},
      {nullptr, "http://host:port/?token=T", ""},
      {nullptr, "http://host:9090/x?token=T", "T"},
      // Any URL reference, also one that is no request target.
      {nullptr, "a/b?token=T", "T"},
      {nullptr, "mailto:x?token=T", "T"},
      {nullptr, "1a:b?token=T", ""},
      // No query, or no token parameter.
      {nullptr, "/a", ""},
      {nullptr, "/a?", ""},
      {nullptr, "/a?tok=abc&tokens=x", ""},
      {nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("authorization=") + (c.authorization ? c.authorization : "(none)") +
                 " target=" + c.target);
    EXPECT_EQ(extractToken(Request(c.target, c.authorization)), c.want);
  }
}

TEST(ExtractTokenTest, OtherHeadersAreNotConsulted) {
  http::HttpRequest req = Request("/a", nullptr);
  req.headers["x-token"] = "Bearer x";
  req.headers["proxy-authorization"] = "Bearer x";
  EXPECT_EQ(extractToken(req), "");
}

TEST(TokenMatchesTest, ExactBytesOnly) {
  struct Case {
    std::string presented, current;
    bool want;
  };
  const std::string token = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  const Case cases[] = {
      {token, token, true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", token, false},
      {token.substr(0, 63), token, false},
      {token + "0", token, false},
      {" " + token, token, false},
      {"", token, false},
      {token.substr(0, 63) + "E", token, false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.presented);
    EXPECT_EQ(TokenMatches(c.presented, c.current), c.want);
  }
}

}  // namespace
}  // namespace lumra::access
