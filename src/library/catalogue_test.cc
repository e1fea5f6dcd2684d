// The catalogue against real files in a temporary recordings directory.
#include "library/catalogue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/writer.h"
#include "library/metadata.h"
#include "library/testing.h"
#include "testing/log_lines.h"

namespace lumra::library {
namespace {

using testing::TempDir;

// The extension starts at the last ".", so "a.ts.jpg" counts as ".jpg" and "a.mp4.ts" as ".ts",
// while "ts" has no extension and "a.ts." ends in a bare dot. The name functions accept ".ts" as a
// video; it is the directory listing that drops names beginning with a dot.
TEST(CatalogueNames, PriorityVideoFilesAndEscaping) {
  // video: listed as a recording; streamed: its download is reported as
  // watching (every recording, and two video types no recording has).
  struct Case {
    const char* name;
    int priority;
    bool video, streamed;
  } cases[] = {
      {"a.ts", 0, true, true},       {"a.TS", 0, true, true},     {"a.mp4", 1, true, true},
      {"a.Mp4", 1, true, true},      {"a.mkv", 2, true, true},    {"a.avi", 2, true, true},
      {"a.MOV", 2, true, true},      {"a.mpg", 2, true, true},    {"a.mpeg", 2, true, true},
      {"a.webm", 2, false, true},    {"a.M4V", 2, false, true},   {"a.ts.jpg", 2, false, false},
      {"a.meta.json", 2, false, false}, {"ts", 2, false, false},  {"a.mp4.ts", 0, true, true},
      {".ts", 0, true, true},        {"a.ts.", 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Priority 2 is shared by the lesser video types and by names that are no video at all, so it
    // ranks files only after isVideoFile has accepted them.
    EXPECT_EQ(recordingFilePriority(c.name), c.priority);
    EXPECT_EQ(isVideoFile(c.name), c.video);
    EXPECT_EQ(IsStreamedVideoFile(c.name), c.streamed);
  }
  // Escaping works on bytes, not characters: "ä" is two bytes in UTF-8 and becomes "%C3%A4". The
  // "&" stays because it has no special meaning inside a path.
  EXPECT_EQ(EscapePathSegment("Film & Talk ä.ts"), "Film%20&%20Talk%20%C3%A4.ts");
  EXPECT_EQ(EscapePathSegment("a-_.~$&+:=@Z9"), "a-_.~$&+:=@Z9");
  // The "/" must be escaped, or a file name could turn into two path segments; "?" and "#" would
  // end the path, and a bare "%" would be read as the start of an escape.
  EXPECT_EQ(EscapePathSegment("a/b;c,d?e#f%g\"h'i\x7f"), "a%2Fb%3Bc%2Cd%3Fe%23f%25g%22h%27i%7F");
  // Since a space is written as "+", a real "+" has to become "%2B" to stay distinct, and "&" and
  // "=" are escaped because they separate query parameters.
  EXPECT_EQ(EscapeQueryComponent("t ok/+=&é~"), "t+ok%2F%2B%3D%26%C3%A9~");
}

// The port is parsed and written back as a number, so "080" returns as "80". An empty, zero or too
// large port, or text after it, rejects the whole value instead of falling back to the address
// alone.
TEST(CatalogueHosts, ExtractHostWithPort) {
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {" 10.0.0.5\t", "10.0.0.5"},
      {"192.168.1.20:8080", "192.168.1.20:8080"},
      {"172.31.255.1:1", "172.31.255.1:1"},
      {"192.168.1.20:65535", "192.168.1.20:65535"},
      {"192.168.1.20:080", "192.168.1.20:80"},
      {"192.168.1.20:", ""},
      {"192.168.1.20:0", ""},
      {"192.168.1.20:65536", ""},
      {"192.168.1.20:123456", ""},
      {"192.168.1.20:80@evil.example", ""},
      {"192.168.1.20:80:81", ""},
      {"192.168.1.20.evil.example", ""},
      {"::ffff:192.168.1.20", ""},
      {"[::ffff:192.168.1.20]:80", ""},
      {"172.32.0.1", ""},
      {"8.8.8.8", ""},
      {"127.0.0.1", ""},
      {"nas.local", ""},
      {"", ""},
  };
  // The table mixes both ends of the valid port range, 1 and 65535, with their neighbours 0 and
  // 65536, which are refused.
  for (const Case& c : cases) EXPECT_EQ(extractHostWithPort(c.host), c.want) << c.host;
}

TEST(CatalogueHosts, PrivateAddressesAndHostIP) {
  struct Case {
    const char* text;
    bool is_private;
  } addresses[] = {
      {"10.0.0.1", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"192.168.0.1", true},
      {"::ffff:192.168.1.20", true},
      {"::ffff:a00:1", true},
      {"172.15.0.1", false},
      {"172.32.0.1", false},
      {"192.169.0.1", false},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      {"fd00::1", false},
      {"::1", false},
      {"::ffff:8.8.8.8", false},
      {"10.0.0", false},
      {" 10.0.0.1", false},
      {"", false},
  };
  for (const Case& c : addresses) EXPECT_EQ(isPrivateIP(c.text), c.is_private) << c.text;

  // extractHostIP cuts at the first ":" and ignores what follows, so an address with an empty port
  // is accepted here although extractHostWithPort refuses it. The same cut leaves nothing of a
  // mapped IPv6 form and leaves the brackets on a bracketed address, so both give "".
  struct HostCase {
    const char* host;
    const char* want;
  } hosts[] = {
      {"192.168.1.20:9090", "192.168.1.20"},
      {" 10.0.0.5 ", "10.0.0.5"},
      {"10.0.0.5:", "10.0.0.5"},
      {"nas.local:9090", ""},
      {"8.8.8.8:9090", ""},
      {"127.0.0.1:9090", ""},
      {"[10.0.0.5]:9090", ""},
      {"::ffff:10.0.0.5", ""},
      {"172.32.0.1", ""},
      {"", ""},
  };
  for (const HostCase& c : hosts) EXPECT_EQ(extractHostIP(c.host), c.want) << c.host;
}

// A NUL byte in a Host value ends no address: the bytes after it would
// otherwise be carried into the recording URLs behind an accepted address.
TEST(CatalogueHosts, NulInsideTheValueIsNoAddress) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of the literal, including the bytes after the NUL; as plain C
  // strings these values would end at the NUL and look like valid addresses. The last one has
  // nothing but the NUL itself after the address. A digit straight after "\0" would be taken into
  // the octal escape, which matters when adding values.
  for (std::string_view v : {"192.168.1.20\0.evil.example"sv, "10.0.0.5\0\xb0:8080"sv,
                             "::ffff:10.0.0.5\0x"sv, "172.16.0.1\0"sv}) {
    // The trace shows only the part before the NUL, which keeps failure messages printable.
    SCOPED_TRACE(std::string(v.substr(0, v.find('\0'))));
    EXPECT_FALSE(isPrivateIP(v));
    EXPECT_EQ(extractHostIP(v), "");
    EXPECT_EQ(extractHostWithPort(v), "");
  }
}

// Lines splits text after each line feed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // start is always the position just past the last line feed found. For "a\nb\n" it goes 0, 2, 4,
  // and the lines are "a" and "b".
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // start equals the size only when the text is empty or ends in a line feed; an unterminated rest
  // is reported here and is not among the returned lines. This is an EXPECT because the ASSERT
  // macros need a function that returns void.
  EXPECT_EQ(start, text.size()) << "no line feed after the last line";
  return lines;
}

// A catalogue over a temporary directory whose hooks read settable values.
class CatalogueTest : public ::testing::Test {
 protected:
  // The hooks capture this and read the members when called, so a test can change the directory,
  // token or addresses after the catalogue is built. The active_output_path hook stays unset,
  // which the catalogue treats as no recording being captured.
  CatalogueTest() {
    CatalogueOptions o;
    // An empty override means the fixture's own directory; a test sets it to point the same
    // catalogue at another one.
    o.recordings_dir = [this] { return dir_override_.empty() ? dir_.path() : dir_override_; };
    o.port = [] { return 9090; };
    o.access_token = [this] { return Get(token_); };
    o.local_ip = [this] { return Get(local_ip_); };
    o.public_ip = [this] { return Get(public_ip_); };
    o.public_settings = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return settings_;
    };
    // The snapshot side as Snapshots answers it for pictures beside the
    // recording: the base name with ".jpg" when that file exists.
    o.snapshot_filename = [](const std::string& path, const std::optional<recordingMetadata>&) {
      const std::string jpg = SidecarBase(path) + ".jpg";
      // The hook answers with a bare file name, not a path, because the catalogue builds the
      // client URL from the name.
      return ::access(jpg.c_str(), F_OK) == 0 ? jpg.substr(jpg.rfind('/') + 1) : std::string();
    };
    // Requests are only recorded and no picture is made, so a recording without one is requested
    // again by each further listing.
    o.schedule_snapshot = [this](const std::string& path) {
      std::lock_guard<std::mutex> lock(mu_);
      scheduled_.push_back(path);
    };
    catalogue_ = std::make_unique<Catalogue>(std::move(o));
  }

  // The parameter is a reference so that the copy is made while mu_ is held; passed by value, the
  // string would be copied before the lock is taken.
  std::string Get(const std::string& v) {
    std::lock_guard<std::mutex> lock(mu_);
    return v;
  }
  void Dir(const std::string& rel) { std::filesystem::create_directories(dir_.Sub(rel)); }
  // The update replaces the whole metadata record, so fields not set in m end up at their
  // defaults. A failed ASSERT here returns from this helper only, and the calling test goes on.
  void Meta(const std::string& recording, const recordingMetadata& m) {
    ASSERT_TRUE(
        UpdateRecordingMetadata(dir_.Sub(recording), [&](recordingMetadata& r) { r = m; }).ok());
  }

  TempDir dir_;
  std::string dir_override_;
  std::mutex mu_;
  // The default public address is a placeholder that does not parse as an IP address, so a client
  // outside the private ranges gets the local address unless a test sets something else.
  std::string token_, local_ip_ = "192.168.1.5", public_ip_ = "Fetching...";
  PublicAddressSettings settings_;
  std::vector<std::string> scheduled_;
  // Declared last and so destroyed first: the hooks inside it refer to the members above.
  std::unique_ptr<Catalogue> catalogue_;
};

// Priority decides before byte order: "X.mp4" beats "X.mkv", but among equals "X.avi" beats
// "X.mkv". Upper case sorts before lower case, so "X.TS" wins over "X.ts", and "a b.mp4" precedes
// "a.ts" because a space is below ".". "B.ts" and "b.ts" are two recordings, as names are compared
// with their case. The rows need a case-sensitive file system.
TEST_F(CatalogueTest, ListsOneFilePerRecordingInByteOrder) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::vector<std::string> want;
  } cases[] = {
      {{"A_20240101_200000.ts", "A_20240101_200000.mp4", "A_20240101_200000.jpg",
        "A_20240101_200000.meta.json", "A_20240101_200000_logo.png"},
       {"A_20240101_200000_parts", "A_20240101_200000.ts_parts"},
       {"A_20240101_200000.ts"}},
      {{"b.MKV", "a.avi", "c.webm", "notes.txt"}, {}, {"a.avi", "b.MKV"}},
      {{"X.mkv", "X.mp4"}, {}, {"X.mp4"}},
      // Equal priority: the first in byte order.
      {{"X.mkv", "X.avi", "X.mov"}, {}, {"X.avi"}},
      {{"X.ts", "X.TS", "X.mp4"}, {}, {"X.TS"}},
      {{"b.ts", "B.ts", "a.ts", "_.ts", "a b.mp4"},
       {},
       {"B.ts", "_.ts", "a b.mp4", "a.ts", "b.ts"}},
      // Directories are not recordings, whatever their names.
      {{}, {"dir.ts", "dir.mp4"}, {}},
      // Nor are hidden files: a merge being written, a Mac's metadata.
      {{"._X.ts", ".X.merging.ts", "X.mp4", ".ts", "._Y.mp4"}, {}, {"X.mp4"}},
  };
  for (const Case& c : cases) {
    // Each row gets its own directory, so that files of one row cannot show up in the listing of
    // the next.
    TempDir fresh;
    dir_override_ = fresh.path();
    for (const std::string& f : c.files) fresh.Put(f, "x");
    for (const std::string& d : c.dirs) std::filesystem::create_directory(fresh.Sub(d));
    EXPECT_EQ(catalogue_->listRecordingFiles(), c.want) << ::testing::PrintToString(c.files);
  }
}

TEST_F(CatalogueTest, ReadsTheDirectoryAfreshAndLogsAnUnreadableOne) {
  dir_.Put("a.ts", "x");
  EXPECT_EQ(catalogue_->listRecordingFiles(), std::vector<std::string>{"a.ts"});
  dir_.Put("a.mp4", "x");
  dir_.Put("b.mp4", "x");
  // "a.mp4" exists but is hidden behind "a.ts", which has the lower priority number; it appears
  // once "a.ts" is removed.
  EXPECT_EQ(catalogue_->listRecordingFiles(), (std::vector<std::string>{"a.ts", "b.mp4"}));
  std::filesystem::remove(dir_.Sub("a.ts"));
  EXPECT_EQ(catalogue_->listRecordingFiles(), (std::vector<std::string>{"a.mp4", "b.mp4"}));

  // A symbolic link named like a recording is not one.
  std::filesystem::create_symlink(dir_.Sub("b.mp4"), dir_.Sub("c.ts"));
  // The link's target is a regular video file, so "c.ts" would be listed if the type check
  // followed links.
  EXPECT_EQ(catalogue_->listRecordingFiles(), (std::vector<std::string>{"a.mp4", "b.mp4"}));

  ::lumra::testing::LogLines logs;
  dir_override_ = dir_.Sub("missing");
  EXPECT_TRUE(catalogue_->listRecordingFiles().empty());
  // With nothing to list the two formats differ: the line protocol gives an empty string, the API
  // the JSON text "null" rather than an empty array.
  EXPECT_EQ(catalogue_->ListRecordingsTextForTCP({}), "");
  EXPECT_EQ(catalogue_->ListRecordingsTextForAPI({}, ""), "null");
  const std::string line =
      "listRecordingFiles: cannot read dir " + dir_.Sub("missing") + ": No such file or directory";
  std::vector<std::string> lines = logs.lines();
  // The three listings above each read the directory and log once. The check is an ASSERT, so a
  // wrong count ends the test here.
  ASSERT_EQ(lines.size(), 3u);  // once per listing
  for (const std::string& l : lines) EXPECT_EQ(l, line);
}

// An accepted Host value wins for either kind of peer. A private peer never gets the public host
// or port: the first row has 8443 configured and still yields 9090. For another peer the public
// port is added even when the host fell back to the local address, but a port already in
// PublicHost is kept, as with 7000 against 8443. A PublicHost of spaces counts as empty after
// trimming.
TEST_F(CatalogueTest, HostForURLs) {
  const ClientConn kPrivate{true}, kPublic{false};
  struct Case {
    const char* what;
    ClientConn conn;
    const char* host_header;
    const char* local;
    const char* public_ip;
    const char* public_host;
    int32_t public_port;
    const char* want;
  } cases[] = {
      {"private peer: local address", kPrivate, "", "192.168.1.5", "203.0.113.7", "nas.example.org",
       8443, "192.168.1.5:9090"},
      {"private peer without local address", kPrivate, "", "", "203.0.113.7", "", 0,
       "127.0.0.1:9090"},
      {"Host private ip", kPublic, "192.168.1.20", "192.168.1.5", "", "", 0, "192.168.1.20:9090"},
      {"Host ip:port", kPrivate, "192.168.1.20:8080", "192.168.1.5", "", "", 0,
       "192.168.1.20:8080"},
      {"Host ip: ignored", kPrivate, "192.168.1.20:", "192.168.1.5", "", "", 0, "192.168.1.5:9090"},
      {"Host ip:80@x ignored", kPublic, "192.168.1.20:80@evil.example", "192.168.1.5",
       "203.0.113.7", "", 0, "203.0.113.7:9090"},
      {"Host name ignored", kPrivate, "evil.example", "192.168.1.5", "", "", 0, "192.168.1.5:9090"},
      {"Host loopback ignored", kPrivate, "127.0.0.1:9090", "10.1.2.3", "", "", 0, "10.1.2.3:9090"},
      {"public host and port", kPublic, "", "192.168.1.5", "203.0.113.7", " nas.example.org ", 8443,
       "nas.example.org:8443"},
      {"public host with its own port", kPublic, "", "192.168.1.5", "", "nas.example.org:7000",
       8443, "nas.example.org:7000"},
      {"public ip", kPublic, "", "192.168.1.5", "203.0.113.7", "", 0, "203.0.113.7:9090"},
      {"public ip with public port", kPublic, "", "192.168.1.5", " 203.0.113.7\n", "", 8443,
       "203.0.113.7:8443"},
      {"public ip v4-mapped", kPublic, "", "192.168.1.5", "::ffff:203.0.113.7", "", 0,
       "203.0.113.7:9090"},
      {"public ip v6", kPublic, "", "192.168.1.5", "2001:db8::1", "", 0, "[2001:db8::1]:9090"},
      {"public ip v6 with public port", kPublic, "", "", "2001:db8::1", "", 8443,
       "[2001:db8::1]:8443"},
      {"still fetching", kPublic, "", "192.168.1.5", "Fetching...", "", 0, "192.168.1.5:9090"},
      {"still fetching, public port", kPublic, "", "192.168.1.5", "Fetching...", "", 8443,
       "192.168.1.5:8443"},
      {"garbage public address", kPublic, "", "192.168.1.5", "<html>502 Bad Gateway</html>", "", 0,
       "192.168.1.5:9090"},
      {"public address with a path", kPublic, "", "192.168.1.5", "evil.example/x?", "", 0,
       "192.168.1.5:9090"},
      {"nothing known", kPublic, "", "", "Unavailable", "  ", 0, "127.0.0.1:9090"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The inner block releases mu_ before preferredHostForConn runs. The hooks lock the same
      // mutex, which is not recursive, so calling with it held would deadlock.
      std::lock_guard<std::mutex> lock(mu_);
      local_ip_ = c.local;
      public_ip_ = c.public_ip;
      settings_ = {c.public_host, c.public_port};
    }
    EXPECT_EQ(catalogue_->preferredHostForConn(c.conn, c.host_header), c.want);
  }
}

TEST_F(CatalogueTest, DescriptorsAndListings) {
  // The token holds a space, "/" and "+", so the expected query shows that it is escaped as a
  // query component and not as a path segment.
  token_ = "t ok/+";
  const std::string q = "?token=t+ok%2F%2B";
  const std::string base = "http://192.168.1.5:9090/recordings/";
  const ClientConn lan{true};

  // A: every field, a remote logo not yet downloaded, a picture beside it.
  dir_.Put("A.ts", "x");
  dir_.Put("A.jpg", "jpg");
  recordingMetadata a;
  a.Logo = "http://logos.example/a.png";
  a.Overview = "Über \"uns\"";
  a.ChannelTitle = "Chan";
  a.ProgramTitle = "Prog";
  // A duration of 0 counts as unknown, so the expected line for A has no "duration" key.
  a.DurationSeconds = 0;
  Meta("A.ts", a);
  // B: no sidecar, no picture.
  dir_.Put("B.ts", "x");
  // C: a duration and a logo given as an absolute path elsewhere.
  dir_.Put("C d.mp4", "x");
  recordingMetadata c;
  c.DurationSeconds = 42;
  // Only the last element, "C logo.png", goes into the URL. No such file exists in the directory,
  // so the URL is given without checking for it.
  c.Logo = "/elsewhere/x/C logo.png";
  Meta("C d.mp4", c);
  // D: a relative logo with a "/" inside.
  dir_.Put("D.mkv", "x");
  recordingMetadata d;
  // A relative logo is taken as a single name, so its "/" comes out as "%2F" rather than as a path
  // separator.
  d.Logo = "sub/d.png";
  Meta("D.mkv", d);
  // E: a sidecar that cannot be read gives the URL alone.
  dir_.Put("E.ts", "x");
  dir_.Put("E.meta.json", "not json");
  dir_.Put("E.jpg", "jpg");
  // Hidden files are neither listed nor pictured.
  dir_.Put("._B.ts", "x");
  dir_.Put(".B.merging.ts", "x");

  // The lines are compared as exact text, which fixes the key order and the absence of spaces as
  // well as the values.
  const std::vector<std::string> want = {
      R"({"url":")" + base + "A.ts" + q + R"(","snapshotURL":")" + base + "A.jpg" + q +
          R"(","logo":"http://logos.example/a.png","overview":"Über \"uns\"","channelTitle":"Chan","programTitle":"Prog"})",
      R"({"url":")" + base + "B.ts" + q + R"("})",
      R"({"url":")" + base + "C%20d.mp4" + q + R"(","duration":42,"logo":")" + base +
          "C%20logo.png" + q + R"("})",
      R"({"url":")" + base + "D.mkv" + q + R"(","logo":")" + base + "sub%2Fd.png" + q + R"("})",
      R"({"url":")" + base + "E.ts" + q + R"(","snapshotURL":")" + base + "E.jpg" + q + R"("})",
  };
  EXPECT_EQ(Lines(catalogue_->ListRecordingsTextForTCP(lan)), want);
  // Pictures are asked for the recordings without one; the listing does not
  // wait for them.
  EXPECT_EQ(scheduled_,
            (std::vector<std::string>{dir_.Sub("B.ts"), dir_.Sub("C d.mp4"), dir_.Sub("D.mkv")}));

  // Once the logo file is there, the logo is its client URL.
  dir_.Put("A_logo.png", "png");
  const std::string again = catalogue_->ListRecordingsTextForTCP(lan);
  // Only the first line is compared, the one for A, since the new logo file affects no other
  // recording.
  EXPECT_EQ(again.substr(0, again.find('\n')),
            R"({"url":")" + base + "A.ts" + q + R"(","snapshotURL":")" + base + "A.jpg" + q +
                R"(","logo":")" + base + "A_logo.png" + q +
                R"(","overview":"Über \"uns\"","channelTitle":"Chan","programTitle":"Prog"})");

  // Without a token no query; the API's Host value decides the host.
  token_.clear();
  const nlohmann::json api =
      nlohmann::json::parse(catalogue_->ListRecordingsTextForAPI(lan, "192.168.1.20:8080"));
  ASSERT_EQ(api.size(), 5u);
  EXPECT_EQ(api[0]["url"], "http://192.168.1.20:8080/recordings/A.ts");
  // Comparing the whole object shows that a recording without sidecar or picture has no key but
  // "url".
  EXPECT_EQ(api[1], nlohmann::json::parse(R"({"url":"http://192.168.1.20:8080/recordings/B.ts"})"));
  EXPECT_EQ(api[2]["duration"], 42);
  EXPECT_FALSE(api[0].contains("duration"));
  // The search covers the entire reply, so it also catches a token query left on a logo or
  // snapshot URL.
  EXPECT_EQ(catalogue_->ListRecordingsTextForAPI(lan, "192.168.1.20").find("token"),
            std::string::npos);
}

// The reference encoder of a descriptor: a JSON tree with the keys in
// field order, left out as the descriptor's comment says.
nlohmann::ordered_json Tree(const recordingDescriptor& d) {
  // ordered_json keeps keys in the order they are inserted; the plain json type sorts them and
  // could not match the descriptor's field order.
  nlohmann::ordered_json j;
  // "url" is written without a condition, so it appears even when it is empty.
  j["url"] = d.URL;
  if (d.Duration) j["duration"] = *d.Duration;
  if (!d.SnapshotURL.empty()) j["snapshotURL"] = d.SnapshotURL;
  if (!d.Logo.empty()) j["logo"] = d.Logo;
  if (!d.Overview.empty()) j["overview"] = d.Overview;
  if (!d.ChannelTitle.empty()) j["channelTitle"] = d.ChannelTitle;
  if (!d.ProgramTitle.empty()) j["programTitle"] = d.ProgramTitle;
  if (d.Converting) j["converting"] = true;
  return j;
}

// The listings written straight into one reply carry the same bytes as the
// JSON writer gives for trees of the descriptors: the API's array with its
// markup escapes, the line protocol's compact lines without them.
TEST_F(CatalogueTest, OneBufferListingsMatchTheJSONWriter) {
  EXPECT_EQ(catalogue_->ListRecordingsTextForTCP({}), "");
  EXPECT_EQ(catalogue_->ListRecordingsTextForAPI({}, ""), "null");

  token_ = "t&k <1>";
  // The "&" stays unescaped in a path segment, so it reaches the JSON text of the URLs as well and
  // has to be escaped there by the API form.
  dir_.Put("A <&>.ts", "x");
  dir_.Put("A <&>.jpg", "jpg");
  recordingMetadata a;
  a.Logo = "/logos/A&B.png";
  // The quotes, the line feed and the control byte must be escaped in both formats; "<", ">" and
  // "&" only in the API's.
  a.Overview = "<b>Tom & Jerry</b> \"quoted\"\n\x01";
  a.ChannelTitle = "Kanal \xC3\x9C";
  a.DurationSeconds = 3600;
  Meta("A <&>.ts", a);
  dir_.Put("B.mp4", "x");
  // The sidecar is written as raw bytes to get invalid UTF-8 into it: \xff can never occur in
  // UTF-8, and \xE2\x82 is a three-byte character cut short.
  dir_.Put("B.meta.json", "{\"programTitle\":\"bad \xff\xE2\x82 bytes\"}");
  // C exists twice, and only "C.ts" is expected because of its lower priority number.
  dir_.Put("C.mkv", "x");
  dir_.Put("C.ts", "x");
  for (const ClientConn conn : {ClientConn{true}, ClientConn{false}}) {
    // The three Host values are an absent one, one that is accepted with its port, and a name that
    // is ignored.
    for (const std::string_view host : {"", "192.168.1.20:8080", "example.org"}) {
      SCOPED_TRACE(std::string(host) + (conn.is_private ? " private" : " public"));
      // The host comes from preferredHostForConn itself, so this test checks how URLs are put
      // together and encoded, while the choice of host is covered by HostForURLs.
      const auto url = [&](std::string_view name) {
        return "http://" + catalogue_->preferredHostForConn(conn, host) + "/recordings/" +
               EscapePathSegment(name) + "?token=" + EscapeQueryComponent(token_);
      };
      recordingDescriptor da;
      da.URL = url("A <&>.ts");
      da.Duration = 3600;
      da.SnapshotURL = url("A <&>.jpg");
      da.Logo = url("A&B.png");
      da.Overview = a.Overview;
      da.ChannelTitle = a.ChannelTitle;
      // The sidecar is read with its invalid bytes replaced.
      recordingDescriptor db;
      db.URL = url("B.mp4");
      // The expected title is read through the same loader the listing depends on, so the test
      // does not fix how many replacement characters the bad bytes turn into.
      db.ProgramTitle = loadRecordingMetadata(dir_.Sub("B.mp4")).value().ProgramTitle;
      recordingDescriptor dc;
      dc.URL = url("C.ts");
      nlohmann::ordered_json tree = nlohmann::ordered_json::array();
      for (const recordingDescriptor& d : {da, db, dc}) tree.push_back(Tree(d));

      const std::string api = catalogue_->ListRecordingsTextForAPI(conn, host);
      EXPECT_EQ(api, http::EncodeJSON(tree));
      // Equality alone would also hold if both sides left the markup as it is; this checks that
      // the escapes are really there.
      EXPECT_NE(api.find("\\u003cb\\u003eTom \\u0026 Jerry"), std::string::npos) << api;
      // The line listing takes no Host value, so it can only be compared with descriptors built
      // for an empty one.
      if (host.empty()) {
        std::string lines;
        // dump() throws on text that is not UTF-8, so this relies on the title of B having been
        // repaired when it was loaded.
        for (const auto& d : tree) lines += d.dump() + "\n";
        const std::string tcp = catalogue_->ListRecordingsTextForTCP(conn);
        EXPECT_EQ(tcp, lines);
        EXPECT_NE(tcp.find("<b>Tom & Jerry</b>"), std::string::npos) << tcp;
      }
    }
  }
}

TEST(CatalogueJSON, KeysInFieldOrderAndEncodingFailures) {
  recordingDescriptor d;
  d.URL = "u";
  d.Duration = 7;
  d.SnapshotURL = "s";
  d.Logo = "l";
  d.Overview = "o";
  d.ChannelTitle = "c";
  d.ProgramTitle = "p";
  d.Converting = true;
  // The "[" already in the buffer must survive, which shows that the function appends and does not
  // overwrite.
  std::string out = "[";
  EXPECT_TRUE(AppendRecordingDescriptorJSON(out, d, false));
  EXPECT_EQ(out, R"([{"url":"u","duration":7,"snapshotURL":"s","logo":"l","overview":"o",)"
                 R"("channelTitle":"c","programTitle":"p","converting":true})");
  out.clear();
  // A default descriptor still gives "url" with an empty value, while all other keys are left out.
  EXPECT_TRUE(AppendRecordingDescriptorJSON(out, recordingDescriptor{}, true));
  EXPECT_EQ(out, R"({"url":""})");
  // Text that is not UTF-8 fails in both modes; the API's writer puts
  // replacement characters in its place.
  recordingDescriptor bad;
  bad.Overview = "<\xff";
  out.clear();
  EXPECT_FALSE(AppendRecordingDescriptorJSON(out, bad, false));
  out.clear();
  EXPECT_FALSE(AppendRecordingDescriptorJSON(out, bad, true));
  EXPECT_EQ(out, "{\"url\":\"\",\"overview\":\"\\u003c\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace lumra::library
