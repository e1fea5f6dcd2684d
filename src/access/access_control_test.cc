/*
 * Checks the gate for command lines and HTTP requests, where the token in force comes from, and
 * reads that run beside writes. Each test works in its own TempDir, so a token file left by one
 * cannot decide the outcome of another. The gate tests pass a launch token, which fixes the value
 * to compare with, while the others let a token be generated and follow it into the file.
 */
#include "access/access_control.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "access/access_token.h"
#include "testing/temp_dir.h"

namespace lumra::access {
namespace {

using ::lumra::testing::TempDir;

// As long as a generated token, but passed as the launch token, so loadAccessToken puts it in
// force without touching the file.
const std::string kTok(64, 'A');

// Who must present the token on a command line, and what the gate leaves of
// the line.
TEST(AccessControlTest, CommandGateTable) {
  struct Case {
    const char* name;
    bool is_private;
    bool require_local;
    std::string line;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"local peer, no token needed", true, false, "isRecording", "isRecording"},
      {"local peer keeps a token word it need not send", true, false, "token=x isRecording",
       "token=x isRecording"},
      {"public peer with the token", false, false, "token=" + kTok + " isRecording", "isRecording"},
      {"public peer, words after the token joined by single spaces", false, false,
       "token=" + kTok + "   record  a", "record a"},
      {"public peer without a token", false, false, "isRecording", std::nullopt},
      {"public peer with a wrong token", false, false, "token=B isRecording", std::nullopt},
      {"public peer with an empty token", false, false, "token= isRecording", std::nullopt},
      {"local peer when local peers must present it", true, true, "isRecording", std::nullopt},
      {"local peer with the token when required", true, true, "token=" + kTok + " x", "x"},
  };
  TempDir dir;
  AccessControl ac(dir.path(), kTok);
  ac.loadAccessToken();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every case because one AccessControl serves the whole table; otherwise the setting
    // of one case would carry over into the next.
    ac.SetRequireLocalToken(c.require_local);
    EXPECT_EQ(ac.GateCommand(c.is_private, c.line), c.want);
  }
}

// The three requests present no token, a matching one in the query and a wrong one in the header.
// Without a token the answer depends on the peer and the setting; with the matching token neither
// matters.
TEST(AccessControlTest, HttpRuleFollowsPeerSettingAndPresentedToken) {
  TempDir dir;
  AccessControl ac(dir.path(), kTok);
  ac.loadAccessToken();
  http::HttpRequest none, good, bad;
  good.target = "/api/token?token=" + kTok;
  bad.headers["authorization"] = "Bearer nope";
  EXPECT_FALSE(ac.requiresAccessToken(true, none));
  EXPECT_TRUE(ac.requiresAccessToken(false, none));
  EXPECT_TRUE(ac.requiresAccessToken(false, bad));
  EXPECT_FALSE(ac.requiresAccessToken(false, good));
  ac.SetRequireLocalToken(true);
  EXPECT_TRUE(ac.requiresAccessToken(true, none));
  EXPECT_FALSE(ac.requiresAccessToken(true, good));
}

// Three objects on the same folder stand for successive starts. The first has a launch token and
// saves nothing, so the second finds no file and has to generate and save a token, which the third
// then loads.
TEST(AccessControlTest, LoadTakesLaunchTokenThenFileThenANewSavedOne) {
  TempDir dir;
  {
    AccessControl fixed(dir.path(), "launch");
    fixed.loadAccessToken();
    EXPECT_EQ(fixed.accessTokenValue(), "launch");
    EXPECT_TRUE(fixed.locked());
    EXPECT_EQ(fixed.regenerateAccessToken().message(), "token locked by environment");
    EXPECT_EQ(fixed.accessTokenValue(), "launch");
    EXPECT_FALSE(ReadAccessTokenFile(dir.path()).has_value());  // nothing saved
  }
  AccessControl fresh(dir.path(), "");
  fresh.loadAccessToken();
  const std::string made = fresh.accessTokenValue();
  // 32 random bytes, two hexadecimal digits each.
  EXPECT_EQ(made.size(), 64u);
  ASSERT_TRUE(ReadAccessTokenFile(dir.path()).has_value());
  EXPECT_EQ(ReadAccessTokenFile(dir.path())->Token, made);

  AccessControl again(dir.path(), "");
  again.loadAccessToken();
  EXPECT_EQ(again.accessTokenValue(), made);
  ASSERT_TRUE(again.regenerateAccessToken().ok());
  EXPECT_NE(again.accessTokenValue(), made);
  EXPECT_EQ(ReadAccessTokenFile(dir.path())->Token, again.accessTokenValue());
}

// Gates read the policy while writers replace it: every read sees a whole
// policy (a token that was in force), never a torn one. Run under the
// thread sanitizer, this also checks that readers and writers share no
// unguarded state.
TEST(AccessControlTest, ReadersSeeWholePoliciesWhileWritersReplaceThem) {
  TempDir dir;
  AccessControl ac(dir.path(), "");
  ac.loadAccessToken();
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  // Carries a Host but no token, so for a private peer the answer comes down to the local
  // exemption whenever local peers need no token.
  http::HttpRequest named;
  named.headers["host"] = "media.example.org";
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::string t = ac.accessTokenValue();
        if (t.size() != 64) bad.fetch_add(1);
        // The writer may replace t between reading it and presenting it, and the refusal is then
        // correct. A refusal therefore counts as bad only if t is still in force afterwards. A
        // replaced token does not come back, because each new one is random.
        if (ac.GateCommand(false, "token=" + t + " x") != std::optional<std::string>("x") &&
            ac.accessTokenValue() == t) {
          bad.fetch_add(1);  // the token in force refused while still in force
        }
        // Reads the settings' public host of the policy in force.
        (void)ac.requiresAccessToken(true, named);
      }
    });
  }
  // The remainders by 2 and 3 make the two settings change in different rounds: round 0 sets the
  // requirement and the host, round 1 clears both, round 2 sets only the requirement, round 3 only
  // the host.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(ac.regenerateAccessToken().ok());
    ac.SetRequireLocalToken(i % 2 == 0);
    ac.SetPublicHost(i % 3 == 0 ? "media.example.org" : "");
  }
  // The readers loop until this is set, so it must come before the joins, and bad is final only
  // after them.
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(ReadAccessTokenFile(dir.path())->Token, ac.accessTokenValue());
}

}  // namespace
}  // namespace lumra::access
