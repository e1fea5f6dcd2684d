// The local exemption of the access token against requests that a foreign
// web page can make a browser on the local network send: cross-site
// requests and requests to a rebound host name.
#include "access/local_exemption.h"

#include <gtest/gtest.h>

#include <string>

#include "access/access_control.h"
#include "testing/temp_dir.h"

namespace lumra::access {
namespace {

using ::lumra::testing::TempDir;

const std::string kExemptionToken = "T0KEN";

struct ExemptionCase {
  const char* name;
  const char* origin;   // nullptr: no header
  const char* referer;  // nullptr: no header
  const char* host;     // nullptr: no header
  bool token;           // presents the token
  bool allowed;
};

http::HttpRequest ExemptionRequest(const ExemptionCase& c) {
  http::HttpRequest req;
  req.method = "POST";
  req.path = "/api/recordings/delete-all";
  req.target = c.token ? req.path + "?token=" + kExemptionToken : req.path;
  if (c.origin != nullptr) req.headers["origin"] = c.origin;
  if (c.referer != nullptr) req.headers["referer"] = c.referer;
  if (c.host != nullptr) req.headers["host"] = c.host;
  return req;
}

// A local peer while local peers need not present the token. The launch
// configuration names "nas.example.com" as the public host, the runtime
// settings "media.example.org:8443".
TEST(LocalExemptionTest, CrossSiteAndRebindingTable) {
  const ExemptionCase cases[] = {
      // The player app, and other clients that are no browser.
      {"no origin, no referer, address host", nullptr, nullptr, "192.168.1.5:9090", false, true},
      {"no host header at all", nullptr, nullptr, nullptr, false, true},
      // The page itself.
      {"same origin", "http://192.168.1.5:9090", nullptr, "192.168.1.5:9090", false, true},
      {"same origin, other letter case", "http://NAS.local:9090", nullptr, "nas.LOCAL:9090", false,
       true},
      {"same origin, default http port written on one side only", "http://nas", nullptr, "nas:80",
       false, true},
      {"same origin, https default port behind a proxy", "https://nas.lan", nullptr, "nas.lan",
       false, true},
      {"same-origin referer", nullptr, "http://192.168.1.5:9090/ui?x=1", "192.168.1.5:9090", false,
       true},
      {"same origin wins over a foreign referer", "http://nas:9090", "http://evil.example/",
       "nas:9090", false, true},
      {"IPv6 page", "http://[fd00::5]:9090", nullptr, "[FD00::5]:9090", false, true},
      // Cross-site requests.
      {"foreign origin", "http://evil.example", nullptr, "192.168.1.5:9090", false, false},
      {"origin null", "null", nullptr, "192.168.1.5:9090", false, false},
      {"same host, other port", "http://192.168.1.5:8080", nullptr, "192.168.1.5:9090", false,
       false},
      {"http origin on its default port, host on 443", "http://192.168.1.5", nullptr,
       "192.168.1.5:443", false, false},
      {"origin of another scheme", "file://", nullptr, "192.168.1.5:9090", false, false},
      {"origin that does not parse", "http://[bad", nullptr, "192.168.1.5:9090", false, false},
      {"host that is a suffix of the origin's", "http://x192.168.1.5:9090", nullptr,
       "192.168.1.5:9090", false, false},
      {"foreign referer without origin", nullptr, "http://evil.example/page", "192.168.1.5:9090",
       false, false},
      {"foreign origin, same-origin referer", "http://evil.example", "http://192.168.1.5:9090/",
       "192.168.1.5:9090", false, false},
      {"origin but no host", "http://192.168.1.5:9090", nullptr, nullptr, false, false},
      // Host names: what a rebinding page would send.
      {"localhost", nullptr, nullptr, "localhost:9090", false, true},
      {"single label", nullptr, nullptr, "diskstation:9090", false, true},
      {".local name", nullptr, nullptr, "diskstation.local", false, true},
      {".lan name", nullptr, nullptr, "nas.lan:9090", false, true},
      {".home.arpa name", nullptr, nullptr, "nas.home.arpa:9090", false, true},
      {".internal name", nullptr, nullptr, "nas.internal", false, true},
      {"IPv6 literal", nullptr, nullptr, "[::1]:9090", false, true},
      {"launch public host", nullptr, nullptr, "NAS.example.com:9090", false, true},
      {"settings public host, port not compared", nullptr, nullptr, "media.example.org", false,
       true},
      {"rebound name", nullptr, nullptr, "evil.example:9090", false, false},
      {"rebound name, same origin", "http://evil.example:9090", nullptr, "evil.example:9090", false,
       false},
      {"public host as a suffix", nullptr, nullptr, "xnas.example.com", false, false},
      {"name ending in local without a dot", nullptr, nullptr, "evil-local.example", false, false},
      {"only the suffix", nullptr, nullptr, ".local", false, false},
      {"dotted digits that are no address", nullptr, nullptr, "1.2.3", false, false},
      {"IPv6 without brackets", nullptr, nullptr, "::1", false, false},
      {"port that is no number", nullptr, nullptr, "nas:http", false, false},
      {"port out of range", nullptr, nullptr, "nas:65536", false, false},
      {"user info in the host", nullptr, nullptr, "nas@evil.example", false, false},
      // The token is presented: no exemption is needed.
      {"foreign origin with the token", "http://evil.example", nullptr, "192.168.1.5:9090", true,
       true},
      {"rebound name with the token", nullptr, nullptr, "evil.example", true, true},
      {"origin null with the token", "null", nullptr, "x", true, true},
  };
  TempDir dir;
  AccessControl ac(dir.path(), kExemptionToken, "nas.example.com");
  ac.loadAccessToken();
  ac.SetPublicHost("media.example.org:8443");
  for (const ExemptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const http::HttpRequest req = ExemptionRequest(c);
    EXPECT_EQ(!ac.requiresAccessToken(true, req), c.allowed);
    // The recording download applies the same rule.
    EXPECT_EQ(!ac.requiresToken(true, req), c.allowed);
  }
}

// What a browser says of the request's maker in "sec-fetch-site" decides
// before "origin" and "referer": a foreign page's image that asks for no
// referrer sends a GET with neither of those.
TEST(LocalExemptionTest, FetchSiteHeaderOfBrowsers) {
  TempDir dir;
  AccessControl ac(dir.path(), kExemptionToken);
  ac.loadAccessToken();
  const struct {
    const char* fetch_site;
    const char* origin;  // nullptr: no header
    bool allowed;
  } cases[] = {
      {"same-origin", "http://192.168.1.5:9090", true},
      {"none", nullptr, true},  // an address typed by the user, a bookmark
      {"", nullptr, true},      // empty counts as absent
      {"cross-site", nullptr, false},
      {"same-site", nullptr, false},  // another port of the same machine
      {"cross-site", "http://192.168.1.5:9090", false},
      {"Same-Origin", nullptr, false},  // no browser's value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fetch_site) + " / " + (c.origin ? c.origin : "no origin"));
    http::HttpRequest req;
    req.method = "GET";
    req.path = "/api/command";
    req.target = "/api/command?cmd=deleteAllRecordings";
    req.headers["host"] = "192.168.1.5:9090";
    req.headers["sec-fetch-site"] = c.fetch_site;
    if (c.origin != nullptr) req.headers["origin"] = c.origin;
    EXPECT_EQ(!ac.requiresAccessToken(true, req), c.allowed);
    EXPECT_EQ(!ac.requiresToken(true, req), c.allowed);
    // The token needs no exemption.
    req.target += "&token=" + kExemptionToken;
    EXPECT_FALSE(ac.requiresAccessToken(true, req));
  }
}

// The rule only narrows the exemption: a public peer and a local peer that
// must present the token are refused without it whatever the headers say,
// and an empty settings host names nothing.
TEST(LocalExemptionTest, OnlyTheExemptionIsNarrowed) {
  TempDir dir;
  AccessControl ac(dir.path(), kExemptionToken);
  ac.loadAccessToken();
  const ExemptionCase same_origin{"", "http://nas:9090", nullptr, "nas:9090", false, true};
  EXPECT_FALSE(ac.requiresAccessToken(true, ExemptionRequest(same_origin)));
  EXPECT_TRUE(ac.requiresAccessToken(false, ExemptionRequest(same_origin)));

  const ExemptionCase named{"", nullptr, nullptr, "media.example.org", false, false};
  EXPECT_TRUE(ac.requiresAccessToken(true, ExemptionRequest(named)));
  ac.SetPublicHost(" media.example.org ");
  EXPECT_FALSE(ac.requiresAccessToken(true, ExemptionRequest(named)));
  ac.SetPublicHost("");
  EXPECT_TRUE(ac.requiresAccessToken(true, ExemptionRequest(named)));

  ac.SetRequireLocalToken(true);
  EXPECT_TRUE(ac.requiresAccessToken(true, ExemptionRequest(same_origin)));
}

TEST(LocalExemptionTest, HostAndPortForms) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    bool ip_literal;
    int port;  // -1: none
  };
  const Case cases[] = {
      {"Nas", true, "nas", false, -1},
      {"nas:9090", true, "nas", false, 9090},
      {"10.0.0.5:80", true, "10.0.0.5", true, 80},
      {"[FE80::1]", true, "fe80::1", true, -1},
      {"[::1]:65535", true, "::1", true, 65535},
      {"", false, "", false, -1},
      {":9090", false, "", false, -1},
      {"nas:", false, "", false, -1},
      {"nas:123456", false, "", false, -1},
      {"[10.0.0.5]", true, "10.0.0.5", true, -1},
      {"[nas.example]", false, "", false, -1},
      {"[::1]x", false, "", false, -1},
      {"[::1", false, "", false, -1},
      {"a b", false, "", false, -1},
      {"nas/x", false, "", false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<HostAndPort> hp = ParseHostAndPort(c.text);
    ASSERT_EQ(hp.has_value(), c.ok);
    if (!hp) continue;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->ip_literal, c.ip_literal);
    EXPECT_EQ(hp->port.value_or(-1), c.port);
  }
}

}  // namespace
}  // namespace lumra::access
