// IP address text forms and the address ranges the server's rules use.
#include "base/ip.h"

#include <gtest/gtest.h>

#include <string>

namespace lumra {
namespace {

TEST(IPTest, ParseAndRanges) {
  // v4: the IPv4 form ("" when none); then the three range tests.
  struct Case {
    std::string text;
    bool parses;
    const char* v4;
    bool private4, loopback, unique_local;
  } cases[] = {
      {"10.0.0.1", true, "10.0.0.1", true, false, false},
      {"10.255.255.255", true, "10.255.255.255", true, false, false},
      {"172.16.0.1", true, "172.16.0.1", true, false, false},
      {"172.31.255.255", true, "172.31.255.255", true, false, false},
      {"172.15.255.255", true, "172.15.255.255", false, false, false},
      {"172.32.0.0", true, "172.32.0.0", false, false, false},
      {"192.168.0.1", true, "192.168.0.1", true, false, false},
      {"192.169.0.1", true, "192.169.0.1", false, false, false},
      {"11.0.0.1", true, "11.0.0.1", false, false, false},
      {"169.254.1.1", true, "169.254.1.1", false, false, false},
      {"0.0.0.0", true, "0.0.0.0", false, false, false},
      {"127.0.0.1", true, "127.0.0.1", false, true, false},
      {"127.255.0.9", true, "127.255.0.9", false, true, false},
      // IPv4-mapped IPv6: the IPv4 address inside counts.
      {"::ffff:192.168.1.20", true, "192.168.1.20", true, false, false},
      {"::ffff:a00:1", true, "10.0.0.1", true, false, false},
      {"::ffff:127.0.0.1", true, "127.0.0.1", false, true, false},
      {"::ffff:8.8.8.8", true, "8.8.8.8", false, false, false},
      // Other IPv6: never an IPv4 range; the IPv4-compatible form is not
      // mapped.
      {"::10.0.0.1", true, "", false, false, false},
      {"::1", true, "", false, true, false},
      {"::", true, "", false, false, false},
      {"fc00::1", true, "", false, false, true},
      {"fdff:ffff::1", true, "", false, false, true},
      {"fe00::1", true, "", false, false, false},
      {"fe80::1", true, "", false, false, false},
      {"2001:db8::1", true, "", false, false, false},
      // Not an address.
      {"", false, "", false, false, false},
      {"10.0.0", false, "", false, false, false},
      {"10.0.0.256", false, "", false, false, false},
      {" 10.0.0.1", false, "", false, false, false},
      {"10.0.0.1:80", false, "", false, false, false},
      {"[::1]", false, "", false, false, false},
      {"fe80::1%eth0", false, "", false, false, false},
      {std::string("10.0.0.1\0x", 10), false, "", false, false, false},
      {"nas.local", false, "", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<IPAddress> ip = ParseIP(c.text);
    ASSERT_EQ(ip.has_value(), c.parses);
    if (!ip) continue;
    const std::optional<std::array<uint8_t, 4>> v4 = IPv4Of(*ip);
    std::string v4_text;
    if (v4) {
      v4_text = std::to_string((*v4)[0]) + "." + std::to_string((*v4)[1]) + "." +
                std::to_string((*v4)[2]) + "." + std::to_string((*v4)[3]);
    }
    EXPECT_EQ(v4_text, c.v4);
    EXPECT_EQ(v4 && IsPrivateIPv4(*v4), c.private4);
    EXPECT_EQ(IsLoopbackIP(*ip), c.loopback);
    EXPECT_EQ(IsUniqueLocalIPv6(*ip), c.unique_local);
  }
}

}  // namespace
}  // namespace lumra
