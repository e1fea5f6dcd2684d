// Every command of the line protocol against the real binary, sent over a
// TCP connection and through the JSON API's command endpoint: both carry
// the same replies, byte for byte. Also the scheduled listings of both
// kinds and the status line over a socket.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/files.h"
#include "e2e/client.h"
#include "e2e/expected.h"
#include "e2e/netns.h"
#include "e2e/server_process.h"
#include "library/metadata.h"

namespace lumra::e2e {
namespace {

// Percent-escapes every byte but ASCII letters and digits, as a query
// value.
std::string QueryEscape(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char shifted right by 4 would index before the start of
  // kHex. As an example, "|" is 0x7C and becomes "%7C".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Builds the status reply expected while nothing records. The hash is 64-bit FNV-1a over the
// entries, each followed by a newline, so `entries` must be in the order the server lists them.
// Without entries the hash is just the starting value, cbf29ce484222325.
std::string StatusLine(size_t count, int64_t next, const std::vector<std::string>& entries) {
  uint64_t h = 14695981039346656037ull;
  for (const std::string& e : entries) {
    // The cast keeps bytes above 127 from being sign-extended, which would flip the upper bits of
    // the hash as well.
    for (char c : e + "\n") h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  // Sixteen hex digits and the terminating NUL; the format pads with zeros, so the length is the
  // same for every hash.
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(h));
  return "{\"isRecording\":false,\"nextScheduledStart\":" + std::to_string(next) +
         ",\"recordingEnd\":0,\"recordingName\":\"\",\"recordingStart\":0,\"scheduledCount\":" +
         std::to_string(count) + ",\"scheduledHash\":\"" + hash + "\"}\n";
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// All tests here share one server process, and with it one schedule. Each test that schedules
// something must delete it again, since another test may begin by expecting an empty list.
class CommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ServerProcess(); }
  static void TearDownTestSuite() {
    // Stopping the server is itself a check: it has to exit with 0 after all the commands the
    // suite sent.
    EXPECT_EQ(server_->Stop(), 0);
    delete server_;
  }
  static int port() { return server_->port(); }
  // The newline ends the command. Exchange reads until the server closes, so the result is the
  // complete reply, including its own final newline.
  static std::string OverTCP(const std::string& line) {
    return Exchange(port(), line + "\n", false, NextLoopbackSource());
  }
  // The reply body through "/api/command"; a failure when the answer is
  // not a plain-text 200 of the body's length.
  static std::string OverAPI(const std::string& line) {
    // Escaping carries spaces and the "|" of schedule entries through the query unchanged. The
    // checks below do not stop the test, so the body is returned and compared by the caller even
    // when one fails.
    const HttpReply r =
        Get(port(), "/api/command?cmd=" + QueryEscape(line), "", NextLoopbackSource());
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    return r.body;
  }
  static inline ServerProcess* server_ = nullptr;
};

// Runs the same ordered script twice, first over TCP and then through the API, against the same
// server. The script ends by clearing the schedule, so the second pass starts from the state the
// first one did.
TEST_F(CommandsTest, EveryReplyOverTheSocketAndThroughTheAPI) {
  const std::string invalid = "ERROR: Invalid arguments\n";
  const std::string unknown = "ERROR: Unknown command\n";
  library::recordingMetadata m;
  m.ChannelTitle = "Ch";
  m.ProgramTitle = "Prog";
  // The encoded metadata goes as the last word of a record command and comes back unchanged as the
  // last field of the listed entry.
  const std::string meta = library::encodeRecordingMetadata(m);
  ASSERT_FALSE(meta.empty());
  library::recordingMetadata later;
  later.ChannelTitle = "Later";
  const std::string later_meta = library::encodeRecordingMetadata(later);

  for (const bool api : {false, true}) {
    SCOPED_TRACE(api ? "through /api/command" : "over TCP");
    const auto send = [api](const std::string& line) {
      return api ? OverAPI(line) : OverTCP(line);
    };
    // Each pass schedules at other times, so that no line repeats one of
    // the pass before within the repeat filter's window.
    const int64_t base = UnixNow() + (api ? 7200 : 3600);
    const std::string b = std::to_string(base);
    // An entry is url, name, start, duration and metadata joined by "|". That is the form the
    // listing prints, the hash covers and deleteScheduledRecording takes as its argument.
    const std::string a_entry = "http://127.0.0.1:9/a.ts|News|" + b + "|60|" + meta;
    // Stored and listed normalized: a name without "_" is the channel.
    const std::string b_entry =
        "http://127.0.0.1:9/b.ts|Later|" + std::to_string(base + 60) + "|30|" + later_meta;
    // With nothing scheduled, both the count and the next start are 0. The same text is expected
    // near the start of the script and again after everything is deleted.
    const std::string empty_status = StatusLine(0, 0, {});
    struct Step {
      std::string line, reply;
    } steps[] = {
        {"isRecording", "FALSE\n"},
        {"isRecording extra words", "FALSE\n"},
        {"IsRecording", unknown},
        {"RECORD http://127.0.0.1:9/a.ts N now 10", unknown},
        {"stopRecording", "SUCCESS\n"},
        {"listRecordings", "\n"},
        {"recordingStatus", empty_status},
        {"deleteRecording", invalid},
        {"deleteRecording a.ts b.ts", invalid},
        {"deleteRecording ..", "ERROR: Failed to delete file\n"},
        {"deleteRecording Gone.ts", "SUCCESS\n"},
        {"deleteAllRecordings", "SUCCESS\n"},
        {"record http://127.0.0.1:9/a.ts N now", invalid},
        {"record http://127.0.0.1:9/a.ts N now ten", invalid},
        {"record http://127.0.0.1:9/a.ts N " + std::to_string(UnixNow() - 20) + " 60", invalid},
        {"record http://127.0.0.1:9/a.ts N " + b + " NaN", invalid},
        {"record http://127.0.0.1:9/a|b.ts N " + b + " 60", invalid},
        {"listScheduledRecordings", "\n"},
        {"record http://127.0.0.1:9/b.ts Later " + std::to_string(base + 60) + " 30", "SUCCESS\n"},
        {"record http://127.0.0.1:9/a.ts News " + b + ".9 60.9 " + meta, "SUCCESS\n"},
        {"listScheduledRecordings extra", a_entry + "\n" + b_entry + "\n"},
        {"recordingStatus", StatusLine(2, base, {a_entry, b_entry})},
        {"deleteScheduledRecording " + b_entry, "SUCCESS\n"},
        {"deleteScheduledRecording " + b_entry, "ERROR: Scheduled recording not found\n"},
        {"deleteScheduledRecording", invalid},
        {"deleteScheduledRecording " + b_entry + " x", invalid},
        {"recordingStatus", StatusLine(1, base, {a_entry})},
        {"deleteAllScheduledRecordings now", "SUCCESS\n"},
        {"listScheduledRecordings", "\n"},
        {"recordingStatus", empty_status},
    };
    // The order of the steps matters, because each reply depends on the schedule left by those
    // before. The entry for b.ts is recorded first but listed second, as it starts 60 seconds
    // after a.ts. Fractions are cut off, not rounded: a duration of 60.9 is listed as 60. Deleting
    // the b.ts entry a second time finds nothing, and the status then counts 1 entry with a new
    // hash.
    for (const Step& s : steps) EXPECT_EQ(send(s.line), s.reply) << s.line;
  }
  // A blank line gets no reply on the socket.
  EXPECT_EQ(OverTCP(" \t"), "");
}

// Follows two scheduled recordings through the JSON listing, the schedule file and the metadata
// sidecar, then checks what clearing the schedule leaves on disk. It needs an empty schedule at
// the start.
TEST_F(CommandsTest, TheScheduledListingsAndTheFile) {
  library::recordingMetadata m;
  m.ChannelTitle = "Ch";
  m.ProgramTitle = "Prog";
  const std::string meta = library::encodeRecordingMetadata(m);
  library::recordingMetadata later;
  later.ChannelTitle = "Later";
  const std::string later_meta = library::encodeRecordingMetadata(later);
  // Three hours ahead, apart from the one and two hours used by the other scheduling test, so the
  // record lines differ from those sent there.
  const int64_t base = UnixNow() + 10800;
  const std::string b = std::to_string(base);
  EXPECT_EQ(Get(port(), "/api/scheduled", "", NextLoopbackSource()).raw,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n[]");
  // The later recording is sent first, so the listing and the file can only match if the server
  // sorts by start. A failure ends the test here, as everything below needs both entries.
  ASSERT_EQ(OverTCP("record http://127.0.0.1:9/b.ts Later " + std::to_string(base + 60) + " 30"),
            "SUCCESS\n");
  ASSERT_EQ(OverTCP("record http://127.0.0.1:9/a.ts News " + b + " 60 " + meta), "SUCCESS\n");

  // The API shows the metadata decoded into titles. The second recording was sent without any: its
  // channel title comes from its name, and the programTitle key is left out altogether.
  const std::string body =
      "[{\"url\":\"http://127.0.0.1:9/a.ts\",\"name\":\"News\",\"start\":" + b +
      ",\"duration\":60,\"channelTitle\":\"Ch\",\"programTitle\":\"Prog\"},"
      "{\"url\":\"http://127.0.0.1:9/b.ts\",\"name\":\"Later\",\"start\":" +
      std::to_string(base + 60) + ",\"duration\":30,\"channelTitle\":\"Later\"}]";
  const HttpReply listed = Get(port(), "/api/scheduled", "", NextLoopbackSource());
  EXPECT_EQ(listed.raw, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);

  // The file holds the entries in order of their start; the first one's
  // metadata sidecar is beside the recordings.
  const Result<std::string> file = ReadFile(server_->data_dir() + "/scheduled_programs.json");
  // Reading through the result is valid only when it holds a value, so a missing file has to end
  // the test here.
  ASSERT_TRUE(file.has_value());
  // On disk the schedule is a JSON array of strings, each in the same "|" form as the line
  // protocol's listing, with the metadata still encoded.
  EXPECT_EQ(*file, "[\"http://127.0.0.1:9/a.ts|News|" + b + "|60|" + meta +
                       "\",\"http://127.0.0.1:9/b.ts|Later|" + std::to_string(base + 60) + "|30|" +
                       later_meta + "\"]");
  // The sidecar is named after the recording's name and start, joined by "_".
  const Result<std::string> sidecar =
      ReadFile(server_->recordings_dir() + "/News_" + b + ".meta.json");
  ASSERT_TRUE(sidecar.has_value());
  EXPECT_NE(sidecar->find("\"programTitle\":\"Prog\""), std::string::npos) << *sidecar;

  ASSERT_EQ(OverTCP("deleteAllScheduledRecordings"), "SUCCESS\n");
  // Clearing the schedule must remove the sidecar too, not just the entry.
  EXPECT_FALSE(ReadFile(server_->recordings_dir() + "/News_" + b + ".meta.json").has_value());
  const Result<std::string> cleared = ReadFile(server_->data_dir() + "/scheduled_programs.json");
  ASSERT_TRUE(cleared.has_value());
  // A cleared schedule is stored as "null", not as an empty array.
  EXPECT_EQ(*cleared, "null");
}

TEST_F(CommandsTest, TheCommandEndpointsOwnCases) {
  // A command that is blank once decoded and trimmed counts as missing: "+%09+" is a space, a tab
  // and a space, so it gets the 400 answer. A parameter that cannot be decoded, such as "cmd=%zz",
  // is passed over and the next "cmd" is used. An unknown command is still a 200, with the error
  // in the body.
  struct Case {
    std::string method, target;
    std::string raw;  // the whole answer; "" to check only the body below
    std::string body;
  } cases[] = {
      {"GET", "/api/command", k400, ""},
      {"GET", "/api/command?cmd=", k400, ""},
      {"GET", "/api/command?cmd=%20%20", k400, ""},
      {"GET", "/api/command?cmd=+%09+", k400, ""},
      {"GET", "/api/command?other=isRecording", k400, ""},
      {"POST", "/api/command?cmd=isRecording", k405, ""},
      {"PUT", "/api/command?cmd=isRecording", k405, ""},
      {"POST", "/api/scheduled", k405, ""},
      // The first "cmd" counts; the value is trimmed and decoded.
      {"GET", "/api/command?cmd=isRecording&cmd=bogus", "", "FALSE\n"},
      {"GET", "/api/command?x;y=1&cmd=%20isRecording%0D%0A", "", "FALSE\n"},
      {"GET", "/api/command?cmd=%zz&cmd=isRecording", "", "FALSE\n"},
      // The line protocol's token word is not taken off here.
      {"GET", "/api/command?cmd=token%3Dabc+isRecording", "", "ERROR: Unknown command\n"},
      {"GET", "/api/command?cmd=nothing", "", "ERROR: Unknown command\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    std::string request = c.method + " " + c.target + " HTTP/1.1\r\nHost: x\r\n";
    // Declares an empty body for POST and PUT, so the server has no body to wait for.
    if (c.method != "GET") request += "Content-Length: 0\r\n";
    const std::string raw = Exchange(port(), request + "\r\n", false, NextLoopbackSource());
    // Error answers are compared whole, headers included; for the others just the status and the
    // body are checked.
    if (!c.raw.empty()) {
      EXPECT_EQ(raw, c.raw);
      continue;
    }
    const HttpReply r = ParseReply(raw);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
  }
}

}  // namespace
}  // namespace lumra::e2e
