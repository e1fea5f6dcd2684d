/*
 * Checks how a request line and a header block become an HttpRequest, and how a body length and
 * query values are read. One table covers errors and size limits, pairing an input at each limit
 * with one just past it. The other tests fix how text is split, decoded, trimmed and overwritten.
 * Parsing runs directly on strings, with no connection involved.
 */
#include "http/request.h"

#include <gtest/gtest.h>

#include <string>

namespace lumra::http {
namespace {

// Names are distinct, so storing headers by name cannot hide how many lines there were; the block
// ends with the empty line.
std::string Headers(int n) {
  std::string block;
  for (int i = 0; i < n; ++i) block += "X-H" + std::to_string(i) + ": v\r\n";
  return block + "\r\n";
}

TEST(ParseHTTPRequest, ErrorsAndLimits) {
  struct Case {
    std::string line, block, error;
  };
  // A line without a colon is no error but counts towards the limit of 50: with 49 headers after
  // it the block passes, with 50 it fails. The path limit of 2048 includes the slash, so 2047
  // letters still fit.
  const Case cases[] = {
      {"", "\r\n", "empty request"},
      {"GET", "\r\n", "invalid request line"},
      {"GET / HTTP/1.1", Headers(50), ""},
      {"GET / HTTP/1.1", Headers(51), "too many headers"},
      {"GET / HTTP/1.1", "no colon here\r\n" + Headers(49), ""},
      {"GET / HTTP/1.1", "no colon here\r\n" + Headers(50), "too many headers"},
      {"GET / HTTP/1.1", std::string(64, 'n') + ": v\r\n\r\n", ""},
      {"GET / HTTP/1.1", std::string(65, 'n') + ": v\r\n\r\n", "header too large"},
      {"GET / HTTP/1.1", "A: " + std::string(1024, 'v') + "\r\n\r\n", ""},
      {"GET / HTTP/1.1", "A: " + std::string(1025, 'v') + "\r\n\r\n", "header too large"},
      {"GET /" + std::string(2047, 'p') + " HTTP/1.1", "\r\n", ""},
      {"GET /" + std::string(2048, 'p') + " HTTP/1.1", "\r\n", "path too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 20) + " / " + c.block.substr(0, 20));
    Result<HttpRequest> r = parseHTTPRequest(c.line, c.block);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.status().message();
    } else {
      // ASSERT leaves the test when parsing succeeded, so error() is not called on a result
      // holding a request.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ParseHTTPRequest, FieldsAndHeaders) {
  Result<HttpRequest> r = parseHTTPRequest(
      "GET /a%20b/c?x=1&y=2 HTTP/1.1",
      "Host: Example\r\nContent-Length: 5\r\ncontent-length:  7 \r\nX-Case: MiXeD\r\n\r\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->path, "/a b/c");
  EXPECT_EQ(r->target, "/a%20b/c?x=1&y=2");
  EXPECT_EQ(r->Header("host"), "Example");
  EXPECT_EQ(r->Header("content-length"), "7");  // the later line wins
  EXPECT_EQ(r->Header("x-case"), "MiXeD");
  EXPECT_EQ(r->Header("missing"), "");
  EXPECT_TRUE(r->body.empty());
}

TEST(ParseHTTPRequest, TwoSpacesGiveAnEmptyTarget) {
  // Each space separates, so the second field is the empty text between the two spaces.
  Result<HttpRequest> r = parseHTTPRequest("GET  /x", "\r\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->target, "");
  EXPECT_EQ(r->path, "");
}

TEST(ParseHTTPRequest, TargetThatIsNoRequestURIIsKeptAsThePath) {
  for (const char* target : {"api/status", "/bad%zz?x", "*"}) {
    SCOPED_TRACE(target);
    Result<HttpRequest> r = parseHTTPRequest(std::string("GET ") + target, "\r\n");
    ASSERT_TRUE(r.has_value());
    // The text is neither decoded nor cut at "?" here, unlike a valid target.
    EXPECT_EQ(r->path, target);
    EXPECT_EQ(r->target, target);
  }
  Result<HttpRequest> r = parseHTTPRequest("GET http://nas:9090/api/status?token=x", "\r\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->path, "/api/status");
}

TEST(ContentLength, Table) {
  // Text that is not a plain non-negative number, or overflows long long, counts as 0.
  const std::pair<const char*, long long> cases[] = {
      {" 12 ", 12}, {"-5", 0}, {"abc", 0}, {"", 0}, {"65537", 65537}, {"1e3", 0},
      {"99999999999999999999", 0},
  };
  for (auto [value, want] : cases) {
    SCOPED_TRACE(value);
    HttpRequest req;
    req.headers["content-length"] = value;
    EXPECT_EQ(contentLength(req), want);
  }
  EXPECT_EQ(contentLength(HttpRequest{}), 0);
}

TEST(QueryValue, FirstValueDecodedAndBadPairsSkipped) {
  std::string v;
  EXPECT_TRUE(QueryValue("cmd=a+b%21&cmd=second", "cmd", &v));
  EXPECT_EQ(v, "a b!");
  EXPECT_TRUE(QueryValue("x;y=1&cmd=%zz&cmd=ok", "cmd", &v));
  EXPECT_EQ(v, "ok");
  // A key without "=" is found with an empty value, which must replace the "ok" left in v.
  EXPECT_TRUE(QueryValue("cmd", "cmd", &v));
  EXPECT_EQ(v, "");
  EXPECT_FALSE(QueryValue("other=1", "cmd", &v));
}

}  // namespace
}  // namespace lumra::http
