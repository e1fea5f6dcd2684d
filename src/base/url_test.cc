// The URL parser: the parts its callers read (scheme, host, decoded path,
// query) and where it refuses, as a reference and as a request target.
#include "base/url.h"

#include <gtest/gtest.h>

#include <string>

namespace lumra {
namespace {

// The parts of a parsed URL as one line, so that a table row reads at a
// glance: "scheme|userinfo|host|hostname|port|path|?query|#fragment", the
// last two only when present, "opaque:<text>" for an opaque URL, and a
// trailing " strict" when the text keeps to RFC 3986.
std::string Describe(const std::optional<Url>& u) {
  if (!u) return "error";
  std::string s = u->scheme + "|";
  if (!u->opaque.empty() || (!u->scheme.empty() && !u->has_authority && u->raw_path.empty())) {
    s += "opaque:" + u->opaque;
  } else {
    if (u->has_authority) s += u->userinfo + "|" + u->host + "|" + u->hostname + "|" + u->port;
    s += "|" + u->path;
  }
  if (u->has_query) s += "|?" + u->raw_query;
  if (u->has_fragment) s += "|#" + u->fragment;
  if (u->rfc3986) s += " strict";
  return s;
}

TEST(UrlTest, ParseUrl) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      // Schemes: lower-cased; none before a digit or another byte.
      {"http://h/a.ts", "http||h|h||/a.ts strict"},
      {"HtTpS://Host/x", "https||Host|Host||/x strict"},
      {"svn+ssh.v-2://h/", "svn+ssh.v-2||h|h||/ strict"},
      {"1http://h/", "error"},  // no scheme, ":" in the first segment
      {"://h/a", "error"},      // empty scheme
      {":foo", "error"},
      {"a b:c", "error"},
      // User info, ports, IPv6 literals.
      {"http://u:p@h:81/a", "http|u:p|h:81|h|81|/a strict"},
      {"http://u@x@h/a", "http|u@x|h|h||/a"},
      {"http://u%41@h/", "http|u%41|h|h||/ strict"},
      {"http://u%zz@h/", "error"},
      {"http://u ser@h/", "error"},
      {"http://h:/a", "http||h:|h||/a strict"},
      {"http://h:80x/a", "error"},
      {"http://h:port/x", "error"},
      {"http://[::1]:8080/a", "http||[::1]:8080|::1|8080|/a strict"},
      {"http://[fe80::1]/", "http||[fe80::1]|fe80::1||/ strict"},
      {"http://[v1.x]/", "http||[v1.x]|v1.x||/ strict"},
      {"http://[zz]/a", "http||[zz]|zz||/a"},  // parses, not strict
      {"http://[::1/a", "error"},
      {"http://[::1]x/a", "error"},
      // Host bytes: a space or "/" never; bytes outside ASCII and a few
      // marks only leniently.
      {"http://exa mple.com/a", "error"},
      {"http://h\\x/a", "error"},
      {"http://h%zz/a", "error"},
      {"http://caf\xC3\xA9.example/a", "http||caf\xC3\xA9.example|caf\xC3\xA9.example||/a"},
      {"http://h<x>/a", "http||h<x>|h<x>||/a"},
      {"http:///a.ts", "http|||||/a.ts strict"},  // empty host
      {"http://h", "http||h|h|| strict"},
      // Query and fragment: the fragment goes first, then the query.
      {"http://h/a.ts?t=1&x#top", "http||h|h||/a.ts|?t=1&x|#top strict"},
      {"http://h/a?b?c", "http||h|h||/a|?b?c strict"},
      {"http://h/a#b?c", "http||h|h||/a|#b?c strict"},
      {"http://h?x=a.ts", "http||h|h|||?x=a.ts strict"},
      {"http://h/a?x y", "http||h|h||/a|?x y"},
      // The path is percent-decoded; a malformed escape fails it.
      {"http://h/a%20b%2Fc.ts", "http||h|h||/a b/c.ts strict"},
      {"http://h/a+b", "http||h|h||/a+b strict"},
      {"http://h/%4", "error"},
      {"http://h/bad%zz.ts", "error"},
      {"http://h/a b.png", "http||h|h||/a b.png"},
      {"http://h/caf\xC3\xA9.png", "http||h|h||/caf\xC3\xA9.png"},
      {"http://h/a.ts#%zz", "http||h|h||/a.ts|#%zz"},
      // Opaque URLs: a scheme not followed by "/".
      {"mailto:a@b", "mailto|opaque:a@b strict"},
      {"http:a.png", "http|opaque:a.png strict"},
      {"http:", "http|opaque: strict"},
      // Without a scheme: paths, and "//" starts an authority.
      {"/rec/a.ts", "||/rec/a.ts strict"},
      {"a.ts", "||a.ts strict"},
      {"sub/a:b", "||sub/a:b strict"},
      {"//h/a", "||h|h||/a strict"},
      {"///a", "||///a strict"},
      {"", "|| strict"},
      // Control bytes anywhere.
      {"http://h/a\x01.ts", "error"},
      {"http://h/a.png\n", "error"},
      {"http://h/a\x7f", "error"},
      {std::string("http://h/a\0b", 12), "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Describe(ParseUrl(c.text)), c.want);
  }
}

TEST(UrlTest, ParseRequestTarget) {
  struct Case {
    std::string text;
    const char* path;  // nullptr: does not parse
  } cases[] = {
      {"/", "/"},
      {"/ui?x=1", "/ui"},
      {"/a%2Fb", "/a/b"},
      {"/a+b", "/a+b"},
      {"/a%20b?q=%zz", "/a b"},  // the query is not decoded here
      {"/a#b", "/a#b"},          // no fragment in a request target
      {"//h/a", "//h/a"},        // a path, not an authority
      {"http://host:9090/api/status?token=x", "/api/status"},
      {"http://[::1]:9090/x", "/x"},
      {"http://host", ""},
      {"mailto:someone", ""},
      {"/bad%zz", nullptr},
      {"/bad%4", nullptr},
      {"api/status", nullptr},
      {"*", nullptr},
      {"", nullptr},
      {"http://host:port/x", nullptr},
      {":nope", nullptr},
      {"/tab\there", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Url> u = ParseRequestTarget(c.text);
    ASSERT_EQ(u.has_value(), c.path != nullptr);
    if (u) {
      EXPECT_EQ(u->path, c.path);
    }
  }
}

}  // namespace
}  // namespace lumra
