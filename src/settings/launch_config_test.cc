/*
 * Checks how environment variables and flags combine into a Config, when the launch is refused
 * instead, and the exact wording of warnings, errors and usage. Most tests feed a map in place of
 * the process environment, so they do not depend on the machine they run on; one sets and clears a
 * real variable to cover the production lookup. Several expectations are literal texts and
 * defaults, so changing a default or a message means changing them here too.
 */
#include "settings/launch_config.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>

namespace lumra::settings {

// GoogleTest finds this by argument-dependent lookup, so it must stay in Config's own namespace,
// outside the anonymous one. A field added to Config needs adding here too, or a mismatch in that
// field alone would print two identical texts.
void PrintTo(const Config& c, std::ostream* os) {
  *os << "{bind=" << c.BindAddr << " port=" << c.Port << " rec=" << c.RecordingsDir
      << " data=" << c.DataDir << " iid=" << c.InstallationIDPath << " token=" << c.Token
      << " ffmpeg=" << c.FFmpegPath << " host=" << c.PublicHost << " ui=" << c.EnableUI
      << " build=" << c.BuildVersion << " ga4id=" << c.GA4MeasurementID
      << " ga4secret=" << c.GA4APISecret << " ipurl=" << c.PublicIPURL
      << " ga4endpoint=" << c.GA4Endpoint << "}";
}

namespace {

using Env = std::map<std::string, std::string>;
using Args = std::vector<std::string>;

// The lambda keeps its own copy of the map, so the lookup remains valid after a temporary map
// passed to Build is gone. A missing name gives nullopt, while a name mapped to "" gives an empty
// string, which lets the cases tell unset from empty.
EnvLookup FromMap(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Passes no warnings vector, which also exercises the null default of that parameter: ignored
// values are then dropped silently.
std::variant<Config, LaunchExit> Build(const Env& env, const Args& args) {
  return BuildLaunchConfig(FromMap(env), args);
}

// The expected values are written out instead of taken from the default constants, so a changed
// constant fails here.
TEST(LaunchConfig, DefaultsWithNothingSet) {
  auto out = Build({}, {});
  ASSERT_TRUE(std::holds_alternative<Config>(out));
  const Config& c = std::get<Config>(out);
  EXPECT_EQ(c.BindAddr, "0.0.0.0");
  EXPECT_EQ(c.Port, 9090);
  EXPECT_EQ(c.RecordingsDir, "/recordings");
  EXPECT_EQ(c.DataDir, "/data");
  EXPECT_EQ(c.InstallationIDPath, "");
  EXPECT_EQ(c.Token, "");
  EXPECT_EQ(c.FFmpegPath, "ffmpeg");
  EXPECT_EQ(c.PublicHost, "");
  EXPECT_TRUE(c.EnableUI);
  EXPECT_EQ(c.BuildVersion, "VERSION 1.0 (Build: 30)");
  EXPECT_EQ(c.GA4MeasurementID, "");
  EXPECT_EQ(c.GA4APISecret, "");
  EXPECT_EQ(c.PublicIPURL, "https://api.ipify.org");
  EXPECT_EQ(c.GA4Endpoint, "https://www.google-analytics.com");
}

// Each of the two passes gives all fourteen settings values that differ from what was in force
// before: first from the defaults, then from the environment. A table row wired to the wrong
// field, or left out, shows up as an unequal Config.
TEST(LaunchConfig, EveryVariableAndEveryFlagReachesItsField) {
  const Env env = {{"BIND_ADDR", " 127.0.0.1 "},
                   {"PORT", "8081"},
                   {"RECORDINGS_DIR", "/r "},
                   {"DATA_DIR", "/d"},
                   {"INSTALLATION_ID_PATH", "/iid"},
                   {"TOKEN", "tok"},
                   {"FFMPEG_PATH", "/bin/ff"},
                   {"PUBLIC_HOST", "nas.lan"},
                   {"ENABLE_UI", "NO"},
                   {"BUILD_VERSION", "v2"},
                   {"GA4_MEASUREMENT_ID", "G-1"},
                   {"GA4_API_SECRET", "sec"},
                   {"PUBLIC_IP_URL", "http://127.0.0.1:1/"},
                   {"GA4_ENDPOINT", "http://127.0.0.1:2"}};
  Config want;
  want.BindAddr = " 127.0.0.1 ";  // taken as it is, not trimmed
  want.Port = 8081;
  want.RecordingsDir = "/r ";
  want.DataDir = "/d";
  want.InstallationIDPath = "/iid";
  want.Token = "tok";
  want.FFmpegPath = "/bin/ff";
  want.PublicHost = "nas.lan";
  want.EnableUI = false;
  want.BuildVersion = "v2";
  want.GA4MeasurementID = "G-1";
  want.GA4APISecret = "sec";
  want.PublicIPURL = "http://127.0.0.1:1/";
  want.GA4Endpoint = "http://127.0.0.1:2";
  auto from_env = Build(env, {});
  ASSERT_TRUE(std::holds_alternative<Config>(from_env));
  EXPECT_EQ(std::get<Config>(from_env), want);

  Config flags_want;
  flags_want.BindAddr = "::1";
  flags_want.Port = 7;
  flags_want.RecordingsDir = "/fr";
  flags_want.DataDir = "/fd";
  flags_want.InstallationIDPath = "/fiid";
  flags_want.Token = "ftok";
  flags_want.FFmpegPath = "/fff";
  flags_want.PublicHost = "fh";
  flags_want.EnableUI = true;
  flags_want.BuildVersion = "fv";
  flags_want.GA4MeasurementID = "fG";
  flags_want.GA4APISecret = "fs";
  flags_want.PublicIPURL = "https://x.test/";
  flags_want.GA4Endpoint = "http://127.0.0.1:3";
  // The same environment stays set underneath, so this also proves that each flag beats its
  // variable. The list mixes one and two dashes, joined and separate values, and a bare "-ui" that
  // must turn the environment's "NO" back to true without swallowing "-build-version".
  auto from_flags = Build(env, {"-bind",
                                "::1",
                                "--port=7",
                                "-recordings=/fr",
                                "--data",
                                "/fd",
                                "-installation-id-path",
                                "/fiid",
                                "-token",
                                "ftok",
                                "-ffmpeg",
                                "/fff",
                                "-public-host",
                                "fh",
                                "-ui",
                                "-build-version",
                                "fv",
                                "-ga4-measurement-id",
                                "fG",
                                "-ga4-api-secret=fs",
                                "-public-ip-url",
                                "https://x.test/",
                                "--ga4-endpoint=http://127.0.0.1:3"});
  ASSERT_TRUE(std::holds_alternative<Config>(from_flags));
  EXPECT_EQ(std::get<Config>(from_flags), flags_want);
}

struct Case {
  const char* name;
  Env env;
  Args args;
  int32_t port;
  bool ui;
  std::string bind;
};

TEST(LaunchConfig, PortUIAndFlagGrammar) {
  const Case cases[] = {
      {"port from env", {{"PORT", "8080"}}, {}, 8080, true, "0.0.0.0"},
      {"empty port", {{"PORT", ""}}, {}, 9090, true, "0.0.0.0"},
      {"port not decimal", {{"PORT", "80a"}}, {}, 9090, true, "0.0.0.0"},
      {"port with spaces", {{"PORT", " 8080"}}, {}, 9090, true, "0.0.0.0"},
      {"port hex", {{"PORT", "0x50"}}, {}, 9090, true, "0.0.0.0"},
      {"port max int32", {{"PORT", "2147483647"}}, {}, 2147483647, true, "0.0.0.0"},
      {"port beyond int32", {{"PORT", "2147483648"}}, {}, 9090, true, "0.0.0.0"},
      {"port beyond int64", {{"PORT", "99999999999999999999"}}, {}, 9090, true, "0.0.0.0"},
      {"port flag beats env", {{"PORT", "8080"}}, {"-port", "7070"}, 7070, true, "0.0.0.0"},
      {"port flag joined two dashes", {}, {"--port=7071"}, 7071, true, "0.0.0.0"},
      {"last flag wins", {}, {"-port", "1", "-port", "2"}, 2, true, "0.0.0.0"},
      {"ui no", {{"ENABLE_UI", "no"}}, {}, 9090, false, "0.0.0.0"},
      {"ui No is unrecognised", {{"ENABLE_UI", "No"}}, {}, 9090, true, "0.0.0.0"},
      {"ui False is unrecognised", {{"ENABLE_UI", "False"}}, {}, 9090, true, "0.0.0.0"},
      {"ui 0", {{"ENABLE_UI", "0"}}, {}, 9090, false, "0.0.0.0"},
      {"ui FALSE", {{"ENABLE_UI", "FALSE"}}, {}, 9090, false, "0.0.0.0"},
      {"ui yes", {{"ENABLE_UI", "yes"}}, {}, 9090, true, "0.0.0.0"},
      {"ui flag false beats env yes",
       {{"ENABLE_UI", "yes"}},
       {"-ui=false"},
       9090,
       false,
       "0.0.0.0"},
      {"ui flag F", {}, {"--ui=F"}, 9090, false, "0.0.0.0"},
      {"bare ui beats env no", {{"ENABLE_UI", "no"}}, {"-ui"}, 9090, true, "0.0.0.0"},
      {"double dash at the end", {}, {"-port", "3", "--"}, 3, true, "0.0.0.0"},
      {"negative port value is taken", {}, {"-port", "-5"}, -5, true, "0.0.0.0"},
      {"value may look like a flag", {}, {"-bind", "-port"}, 9090, true, "-port"},
      {"empty joined string value", {{"BIND_ADDR", "1.2.3.4"}}, {"-bind="}, 9090, true, ""},
      {"value with equals", {}, {"-bind=a=b"}, 9090, true, "a=b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Build(c.env, c.args);
    // A refused launch ends the whole test here, because the checks below need the Config.
    ASSERT_TRUE(std::holds_alternative<Config>(out));
    const Config& cfg = std::get<Config>(out);
    EXPECT_EQ(cfg.Port, c.port);
    EXPECT_EQ(cfg.EnableUI, c.ui);
    EXPECT_EQ(cfg.BindAddr, c.bind);
  }
}

// A value that cannot be used keeps the default, and says so: otherwise
// PORT=abc shows up only as "9090 already in use".
TEST(LaunchConfig, UnusableVariablesAreNamedInAWarning) {
  // The first two rows fail at different points in the port parser: "abc" is not a number, while
  // "99999999999" parses in 64 bits and then fails the 32-bit check. With two unusable variables
  // PORT is reported first, following the order of the settings table. The last two rows expect no
  // warnings at all: usable values and empty ones are both silent.
  const struct {
    Env env;
    Args args;
    std::vector<std::string> warnings;
  } cases[] = {
      {{{"PORT", "abc"}}, {}, {"warning: ignoring PORT=\"abc\" (parse error); using 9090"}},
      {{{"PORT", "99999999999"}},
       {},
       {"warning: ignoring PORT=\"99999999999\" (value out of range); using 9090"}},
      {{{"ENABLE_UI", "off"}},
       {},
       {"warning: ignoring ENABLE_UI=\"off\" (not one of 1, true, TRUE, yes, YES, 0, false, "
        "FALSE, no, NO); using true"}},
      // The value used is the one in force after the flags.
      {{{"PORT", " 80"}, {"ENABLE_UI", "No"}},
       {"-port", "8080", "-ui=false"},
       {"warning: ignoring PORT=\" 80\" (parse error); using 8080",
        "warning: ignoring ENABLE_UI=\"No\" (not one of 1, true, TRUE, yes, YES, 0, false, "
        "FALSE, no, NO); using false"}},
      // Control characters are shown escaped, not written into the log.
      {{{"PORT", "1\n2"}}, {}, {"warning: ignoring PORT=\"1\\n2\" (parse error); using 9090"}},
      {{{"PORT", "8080"}, {"ENABLE_UI", "no"}, {"TOKEN", "t"}}, {}, {}},
      {{{"PORT", ""}, {"ENABLE_UI", ""}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    std::vector<std::string> warnings;
    // Called directly because Build has no way to hand back warnings.
    auto out = BuildLaunchConfig(FromMap(c.env), c.args, &warnings);
    ASSERT_TRUE(std::holds_alternative<Config>(out));
    EXPECT_EQ(warnings, c.warnings);
  }
}

// Messages about a known or unknown flag name it with one dash however it was typed, so "--nope=1"
// reports "-nope"; the syntax and left-over errors quote the argument as given.
TEST(LaunchConfig, MalformedCommandLineExitsWithStatusTwoAndUsage) {
  // "-ui=yes" is refused although ENABLE_UI accepts "yes", because flags have their own list of
  // spellings. In "-port 3 -- -port 1" the argument reported is the second "-port", the first one
  // after "--".
  const struct {
    Args args;
    std::string first_line;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope\n"},
      {{"--nope=1"}, "flag provided but not defined: -nope\n"},
      {{"-port"}, "flag needs an argument: -port\n"},
      {{"-bind", "x", "-token"}, "flag needs an argument: -token\n"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error\n"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error\n"},
      {{"-port=2147483648"}, "invalid value \"2147483648\" for flag -port: value out of range\n"},
      {{"-ui=maybe"}, "invalid boolean value \"maybe\" for -ui: parse error\n"},
      {{"-ui=yes"}, "invalid boolean value \"yes\" for -ui: parse error\n"},
      {{"-ui="}, "invalid boolean value \"\" for -ui: parse error\n"},
      {{"---port=1"}, "bad flag syntax: ---port=1\n"},
      {{"-=1"}, "bad flag syntax: -=1\n"},
      // An argument left over would end the flags and drop every later one.
      {{"-ui", "false", "-data", "/x"},
       "argument provided but not a flag: false\n"
       "a boolean flag takes its value after \"=\": -ui=false\n"},
      {{"serve", "-port", "1"}, "argument provided but not a flag: serve\n"},
      {{"-", "-port", "1"}, "argument provided but not a flag: -\n"},
      {{"-port", "3", "--", "-port", "1"}, "argument provided but not a flag: -port\n"},
      {{"-data", "/x", "extra"}, "argument provided but not a flag: extra\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    auto out = Build({}, c.args);
    ASSERT_TRUE(std::holds_alternative<LaunchExit>(out));
    const LaunchExit& exit = std::get<LaunchExit>(out);
    EXPECT_EQ(exit.status, 2);
    // The message, which takes two lines in the "-ui false" row, must be followed directly by the
    // usage with nothing between.
    EXPECT_EQ(exit.text, c.first_line + LaunchUsage());
  }
}

TEST(LaunchConfig, HelpPrintsUsageAndExitsZero) {
  // The last row puts a valid flag before "-h", to show that help need not come first and that a
  // port already read does not alter the text.
  for (const Args& args : {Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"-port", "1", "-h"}}) {
    SCOPED_TRACE(args.back());
    auto out = Build({{"TOKEN", "s3cret-token"}}, args);
    ASSERT_TRUE(std::holds_alternative<LaunchExit>(out));
    EXPECT_EQ(std::get<LaunchExit>(out).status, 0);
    EXPECT_EQ(std::get<LaunchExit>(out).text, LaunchUsage());
    // The usage lists built-in defaults, never a secret from the environment.
    EXPECT_EQ(std::get<LaunchExit>(out).text.find("s3cret"), std::string::npos);
  }
}

TEST(LaunchConfig, UsageListsEveryFlagSortedWithHelpAndDefault) {
  // Every line is spelled out, so a new setting, a reworded help text or a changed default must be
  // entered here at its sorted place. Settings with an empty default, such as the token, show
  // none, and "-ui" has no type word because it may stand alone.
  const std::string want =
      "Usage of lumra-server (each flag may also be set by the environment\n"
      "variable named beside it; a flag given here wins):\n"
      "  -bind string  $BIND_ADDR\n"
      "    \tbind address (default \"0.0.0.0\")\n"
      "  -build-version string  $BUILD_VERSION\n"
      "    \tserver build version (default \"VERSION 1.0 (Build: 30)\")\n"
      "  -data string  $DATA_DIR\n"
      "    \tdata directory (default \"/data\")\n"
      "  -ffmpeg string  $FFMPEG_PATH\n"
      "    \tffmpeg path (default \"ffmpeg\")\n"
      "  -ga4-api-secret string  $GA4_API_SECRET\n"
      "    \tGA4 API secret\n"
      "  -ga4-endpoint string  $GA4_ENDPOINT\n"
      "    \tGA4 collection service base URL (default \"https://www.google-analytics.com\")\n"
      "  -ga4-measurement-id string  $GA4_MEASUREMENT_ID\n"
      "    \tGA4 measurement ID\n"
      "  -installation-id-path string  $INSTALLATION_ID_PATH\n"
      "    \tpersistent installation id path\n"
      "  -port int  $PORT\n"
      "    \tserver port (default 9090)\n"
      "  -public-host string  $PUBLIC_HOST\n"
      "    \tpublic host for listRecordings URLs\n"
      "  -public-ip-url string  $PUBLIC_IP_URL\n"
      "    \tpublic address echo service URL (default \"https://api.ipify.org\")\n"
      "  -recordings string  $RECORDINGS_DIR\n"
      "    \trecordings directory (default \"/recordings\")\n"
      "  -token string  $TOKEN\n"
      "    \taccess token\n"
      "  -ui  $ENABLE_UI\n"
      "    \tenable web UI (default true)\n";
  EXPECT_EQ(LaunchUsage(), want);
}

TEST(LaunchConfig, ProcessEnvReadsTheRealEnvironment) {
  // The last argument makes setenv overwrite a value inherited from outside, so the result does
  // not depend on the caller's environment.
  ASSERT_EQ(::setenv("LUMRA_LAUNCH_TEST_VAR", "v 1", 1), 0);
  EnvLookup env = ProcessEnv();
  EXPECT_EQ(env("LUMRA_LAUNCH_TEST_VAR"), std::optional<std::string>("v 1"));
  ::unsetenv("LUMRA_LAUNCH_TEST_VAR");
  // The same lookup object is asked again after the variable is removed; nullopt shows that it
  // reads the environment at each call and keeps no snapshot.
  EXPECT_EQ(env("LUMRA_LAUNCH_TEST_VAR"), std::nullopt);
}

}  // namespace
}  // namespace lumra::settings
