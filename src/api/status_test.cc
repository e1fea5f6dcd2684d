// The status document built from fixed inputs: the exact fresh document,
// the recording window and titles, the Host header override and the
// streaming devices with titles from sidecars.
#include "api/status.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace lumra::api {
namespace {

using namespace std::chrono_literals;

// The inverse of the conversion in the status code, for whole seconds.
WallTime Unix(int64_t seconds) { return WallTime(std::chrono::seconds(seconds)); }

TEST(StatusDocument, FreshServerIsExact) {
  StatusInputs in;
  in.buildVersion = "1.2.3";
  in.port = 9090;
  in.localIP = "192.168.1.5";
  in.publicIP = "unavailable";
  in.recordingsDir = "/srv/rec";
  in.recordings = 3;
  in.uptimeSeconds = 42;
  // Comparing the dumped text checks the set of names and the value types too: an added, renamed
  // or missing member fails, as does a number written as a string. Without a session the texts are
  // empty and the times 0.
  EXPECT_EQ(StatusDocument(in, "").dump(),
            R"({"activeStreams":0,"buildVersion":"1.2.3","currentRecording":"",)"
            R"("isRecording":false,"isRetrying":false,"localIP":"192.168.1.5",)"
            R"("localIPRaw":"192.168.1.5","port":9090,"publicIP":"unavailable",)"
            R"("recordingChannelTitle":"","recordingDuration":0,"recordingEnd":0,)"
            R"("recordingProgramTitle":"","recordingStart":0,"recordings":3,)"
            R"("recordingsDir":"/srv/rec","scheduled":0,"streamClients":[],"uptime":42})");
}

TEST(StatusDocument, RecordingWindowAndTitles) {
  // 2024-03-01 20:00:00 to 21:30:00 UTC, with a fraction on the end.
  const WallTime start = Unix(1709323200);
  // The extra 900 ms must disappear by truncation: the end is 1709323200 + 5400 = 1709328600 and
  // the duration 5400, where rounding would give one more for each.
  StatusSession session{"Das_Erste_Tagesschau_20240301_200000", start, start + 5400s + 900ms, "",
                        ""};
  // In the last row the name is split at its first underscore: "Das" becomes the channel, and the
  // rest, date and time included, becomes the programme with spaces for underscores.
  struct Case {
    const char* what;
    std::string program, channel;
    std::string want_program, want_channel;
  } cases[] = {
      {"both from metadata", "Tagesschau", "Das Erste", "Tagesschau", "Das Erste"},
      {"programme only: no fallback", "Tagesschau", "", "Tagesschau", ""},
      {"channel only: no fallback", "", "Das Erste", "", "Das Erste"},
      {"none: from the name", "", "", "Erste Tagesschau 20240301 200000", "Das"},
  };
  for (const Case& c : cases) {
    StatusInputs in;
    in.isRecording = true;
    in.isRetrying = true;
    // The one session is reused, so both titles are set in every round; otherwise a title from the
    // row before would remain.
    session.programTitle = c.program;
    session.channelTitle = c.channel;
    in.session = session;
    const nlohmann::json doc = StatusDocument(in, "");
    EXPECT_EQ(doc["recordingProgramTitle"], c.want_program) << c.what;
    EXPECT_EQ(doc["recordingChannelTitle"], c.want_channel) << c.what;
    EXPECT_EQ(doc["recordingStart"], 1709323200) << c.what;
    EXPECT_EQ(doc["recordingEnd"], 1709328600) << c.what;
    EXPECT_EQ(doc["recordingDuration"], 5400) << c.what;
    EXPECT_EQ(doc["currentRecording"], "Das_Erste_Tagesschau_20240301_200000") << c.what;
    EXPECT_EQ(doc["isRetrying"], true) << c.what;
  }

  // isRetrying counts only with a session.
  StatusInputs none;
  // The flag is set but there is no session, so the document must still say false.
  none.isRetrying = true;
  EXPECT_EQ(StatusDocument(none, "")["isRetrying"], false);
}

TEST(StatusDocument, HostHeaderOverridesLocalIPOnlyWithAPrivateAddress) {
  StatusInputs in;
  in.localIP = "192.168.1.5";
  // The port is cut off before the address is used. A host name, a public address, the loopback
  // address, a bracketed address and an empty header all leave the server's own address in place.
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"192.168.1.20:9090", "192.168.1.20"},
      {"10.0.0.5", "10.0.0.5"},
      {"nas.local:9090", "192.168.1.5"},
      {"8.8.8.8:9090", "192.168.1.5"},
      {"127.0.0.1:9090", "192.168.1.5"},
      {"[10.0.0.5]:9090", "192.168.1.5"},
      {"", "192.168.1.5"},
  };
  for (const Case& c : cases) {
    const nlohmann::json doc = StatusDocument(in, c.host);
    EXPECT_EQ(doc["localIP"], c.want) << c.host;
    // The raw member ignores the header, so a client can still read the server's own address when
    // localIP was replaced.
    EXPECT_EQ(doc["localIPRaw"], "192.168.1.5") << c.host;
  }
}

TEST(StatusDocument, StreamClientsKeepOrderAndTakeTitlesFromSidecars) {
  // Inside lumra, the name testing finds lumra::testing before the gtest namespace, so this is the
  // project's directory class.
  testing::TempDir dir;
  // The sidecar shares its stem with the .ts file below, which is how the title is found. The
  // temporary stream is closed at the end of the statement, before the document is built.
  std::ofstream(dir.Sub("A_20240101_200000.meta.json"))
      << R"({"programTitle":"News","channelTitle":"One"})";
  StatusInputs in;
  in.recordingsDir = dir.path();
  activity::StreamClient tv{"192.168.1.30", "TV/1.0", {}, {}};
  tv.resources.push_back({"A_20240101_200000.ts", 1, {}});
  // This file has no sidecar, so its title comes from the name: "Sport" is the channel and "Derby"
  // the programme, with date and time left out. Its count of 0 does not hide it.
  tv.resources.push_back({"Sport_Derby_20240102_180000.mkv", 0, {}});
  activity::StreamClient phone{"192.168.1.31", "", {}, {}};
  phone.resources.push_back({"A_20240101_200000.ts", 2, {}});
  // A device without resources is never listed.
  activity::StreamClient empty{"192.168.1.32", "x", {}, {}};
  in.streamClients = {tv, phone, empty};

  const nlohmann::json doc = StatusDocument(in, "");
  // Three devices go in with three resources between them; the two devices that have any are
  // counted.
  EXPECT_EQ(doc["activeStreams"], 2);
  EXPECT_EQ(
      doc["streamClients"].dump(),
      R"j([{"ip":"192.168.1.30","resources":[)j"
      R"j({"count":1,"name":"A_20240101_200000.ts","title":"News (One)"},)j"
      R"j({"count":0,"name":"Sport_Derby_20240102_180000.mkv","title":"Derby (Sport)"}],)j"
      R"j("userAgent":"TV/1.0"},)j"
      R"j({"ip":"192.168.1.31","resources":[)j"
      R"j({"count":2,"name":"A_20240101_200000.ts","title":"News (One)"}],"userAgent":""}])j");
}

}  // namespace
}  // namespace lumra::api
