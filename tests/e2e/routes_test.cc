// Routing of the real server: the page and its pictures, the JSON API's
// route table with its methods, the settings endpoint and the log download.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "e2e/client.h"
#include "e2e/expected.h"
#include "e2e/netns.h"
#include "e2e/paths.h"
#include "e2e/server_process.h"

namespace lumra::e2e {
namespace {

// lstat looks at the name itself, so a dangling symbolic link still counts as present, while any
// failure of the call reads as absent.
bool OnDisk(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The expected bytes come straight from the web directory of the source tree, so the tests need no
// copy of their own to keep in step.
std::string SourceFile(const std::string& name) {
  return FileText(std::string(SourceDir()) + "/web/" + name);
}

// The headers stand in the exact order the server sends them, since replies are compared as text.
// The blank line that ends them is left out: this form matches HttpReply::head, and a comparison
// with a whole reply has to add "\r\n\r\n" and the body.
std::string Head(const std::string& type, size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close";
}

// The whole request for one method and target, with a body for POST and PUT.
std::string Request(const std::string& method, const std::string& target,
                    const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: x\r\n";
  // A POST or PUT without a body still announces "Content-Length: 0", so the server sees a
  // complete, empty body instead of a missing length.
  if (method != "GET") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// Needs at + 4 <= s.size(), as the indexing is unchecked. Each byte goes through unsigned char
// because a plain char of 0x80 or more may be negative, and its sign bits would overwrite the
// bytes already shifted in. The bytes 00 00 00 0D give 13.
uint32_t BigEndian32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// A PNG starts with its signature and an IHDR chunk of 13 bytes holding a
// width and a height that are not zero.
void ExpectPng(const std::string& bytes) {
  // 33 bytes are the 8 of the signature, 4 of chunk length, 4 of chunk type, 13 of IHDR data and 4
  // of checksum. The assertion returns from this function before a shorter text is indexed; the
  // calling test goes on.
  ASSERT_GE(bytes.size(), 33u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // After the signature the chunk length lies at offset 8, its type at 12, and the data at 16 with
  // the width first and the height at 20.
  EXPECT_EQ(BigEndian32(bytes, 8), 13u);
  EXPECT_EQ(bytes.substr(12, 4), "IHDR");
  EXPECT_GT(BigEndian32(bytes, 16), 0u);
  EXPECT_GT(BigEndian32(bytes, 20), 0u);
}

// One server with the page on, asked from loopback (no token needed while
// requireLocalToken is off). Each request comes from a fresh loopback
// address so the table stays within the per-address admission limits.
class RoutesTest : public ::testing::Test {
 protected:
  // All tests of the suite share this server, so a regenerated token or a deleted recording stays
  // that way for the tests after it. None of them may change the settings, because others expect
  // the defaults.
  static void SetUpTestSuite() { server_ = new ServerProcess(); }
  static void TearDownTestSuite() {
    // A clean exit on SIGTERM is part of the test. The check does not return on failure, so the
    // server object is deleted either way.
    EXPECT_EQ(server_->Stop(), 0);
    delete server_;
  }
  static std::string Send(const std::string& request) {
    return Exchange(server_->port(), request, false, NextLoopbackSource());
  }
  // Reads the token from the server's own file, independent of the API. For {"token":"abc"}, 15
  // characters less the prefix of 10 and the 2 closing ones leave the 3 of abc. Text of another
  // shape comes back whole in angle brackets, so that a comparison fails and shows what the file
  // held.
  static std::string StoredToken() {
    const std::string text = FileText(server_->data_dir() + "/access_token.json");
    const std::string prefix = "{\"token\":\"";
    if (!text.starts_with(prefix) || !text.ends_with("\"}")) return "<" + text + ">";
    return text.substr(prefix.size(), text.size() - prefix.size() - 2);
  }
  static inline ServerProcess* server_ = nullptr;
};

// The rows run in order against the shared server, so none may change what a later one expects.
// That is why a successful POST to /api/token/regenerate is absent here and has a test of its own.
TEST_F(RoutesTest, EveryRouteAndMethod) {
  struct Case {
    std::string method, target;
    int status;
    std::string type;  // Content-Type of a 200 answer
  };
  // A refusal must match one of these replies in full. A row with a status that is neither 200 nor
  // a key here makes at() throw, so a new status needs its entry first.
  const std::map<int, std::string> kEmpty = {{400, k400}, {404, k404}, {405, k405}};
  const std::string json = "application/json";
  const std::string text = "text/plain; charset=utf-8";
  const std::string html = "text/html; charset=utf-8";
  // Among these rows a known API path with the wrong method gives 405 and an unknown path gives
  // 404 for each method. Paths are case-sensitive and a trailing slash makes another path, while a
  // query is cut off before the lookup. In the encoded row %74 is the letter t, which gives
  // /api/token.
  const Case cases[] = {
      {"GET", "/api/logs", 200, text},
      {"POST", "/api/logs", 405, ""},
      {"PUT", "/api/logs", 405, ""},
      {"GET", "/api/token", 200, json},
      {"POST", "/api/token", 405, ""},
      {"PUT", "/api/token", 405, ""},
      {"GET", "/api/token/regenerate", 405, ""},
      {"PUT", "/api/token/regenerate", 405, ""},
      {"GET", "/api/config", 200, json},
      {"POST", "/api/config", 400, ""},  // empty body
      {"PUT", "/api/config", 405, ""},
      {"GET", "/api/status", 200, json},
      {"POST", "/api/status", 200, json},
      {"PUT", "/api/status", 200, json},
      {"GET", "/api/command?cmd=isRecording", 200, text},
      {"GET", "/api/command", 400, ""},
      {"POST", "/api/command?cmd=isRecording", 405, ""},
      {"PUT", "/api/command?cmd=isRecording", 405, ""},
      {"GET", "/api/scheduled", 200, json},
      {"POST", "/api/scheduled", 405, ""},
      {"PUT", "/api/scheduled", 405, ""},
      {"GET", "/api/recordings", 200, json},
      {"POST", "/api/recordings", 405, ""},
      {"PUT", "/api/recordings", 405, ""},
      {"POST", "/api/record/stop", 200, json},
      {"GET", "/api/record/stop", 405, ""},
      {"PUT", "/api/record/stop", 405, ""},
      {"POST", "/api/recordings/delete", 400, ""},  // empty body
      {"GET", "/api/recordings/delete", 405, ""},
      {"PUT", "/api/recordings/delete", 405, ""},
      {"POST", "/api/recordings/delete-all", 200, json},
      {"GET", "/api/recordings/delete-all", 405, ""},
      {"PUT", "/api/recordings/delete-all", 405, ""},
      {"POST", "/api/Record/stop", 404, ""},
      {"POST", "/api/recordings/delete/", 404, ""},
      {"GET", "/api/playlists", 404, ""},
      {"POST", "/api/playlists", 404, ""},
      {"PUT", "/api/playlists", 404, ""},
      {"GET", "/api/playlists/delete", 404, ""},
      {"POST", "/api/playlists/delete", 404, ""},
      {"PUT", "/api/playlists/delete", 404, ""},
      {"GET", "/api/", 404, ""},
      {"GET", "/api/nothing", 404, ""},
      {"POST", "/api/nothing", 404, ""},
      {"PUT", "/api/nothing", 404, ""},
      {"GET", "/api/Token", 404, ""},
      {"GET", "/api/token/", 404, ""},
      {"GET", "/api/auth/status", 200, json},
      {"POST", "/api/auth/login", 400, ""},  // no account set up
      {"GET", "/api/config?x=1", 200, json},
      {"GET", "/api/%74oken", 200, json},  // the path is compared decoded
      // Other GETs go to the recording server.
      {"GET", "/api", 404, ""},
      {"GET", "/ui/", 404, ""},
      {"GET", "/UI", 404, ""},
      {"GET", "/index.html", 404, ""},
      {"GET", "/recordings/x.ts", 404, ""},
      // POST and PUT go to the API whatever the path.
      {"POST", "/", 404, ""},
      {"PUT", "/", 404, ""},
      {"POST", "/ui", 404, ""},
      {"PUT", "/favicon.png", 404, ""},
      {"GET", "/", 200, html},
      {"GET", "/?x=1", 200, html},
      {"GET", "/ui", 200, html},
      {"GET", "/ui?x=1&y", 200, html},
      {"GET", "/favicon.png", 200, "image/png"},
      {"GET", "/favicon.ico", 200, "image/png"},
      {"GET", "/lumra_logo.png", 200, "image/png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // No body is passed, so the POST rows for /api/config and /api/recordings/delete reach their
    // handlers with nothing to parse and expect 400.
    const std::string raw = Send(Request(c.method, c.target));
    // The comparison covers the headers too, so there is nothing left to parse for a refusal.
    if (c.status != 200) {
      EXPECT_EQ(raw, kEmpty.at(c.status));
      continue;
    }
    HttpReply r = ParseReply(raw);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    // The announced length is held against the bytes that arrived, which catches a reply cut short
    // or one with trailing bytes.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  }
}

TEST_F(RoutesTest, RegenerationAnswersTheNewTokenDocument) {
  const std::string before = StoredToken();
  HttpReply r = ParseReply(Send(Request("POST", "/api/token/regenerate")));
  // The file is read as soon as the reply is in, without waiting, so the server must have stored
  // the new token before it answers.
  const std::string after = StoredToken();
  EXPECT_NE(after, before);
  EXPECT_EQ(r.raw, JsonResponse("{\"locked\":false,\"token\":\"" + after + "\"}"));
  // The same bytes from a later GET show that the running server uses the new token as well as
  // having written it.
  EXPECT_EQ(Send(Request("GET", "/api/token")), r.raw);
}

TEST_F(RoutesTest, TokenAndSettingsDocuments) {
  EXPECT_EQ(Send(Request("GET", "/api/token")),
            JsonResponse("{\"locked\":false,\"token\":\"" + StoredToken() + "\"}"));
  // The document is compared as text, so the order of the members counts: it is alphabetical here,
  // unlike in the saved config.json.
  EXPECT_EQ(Send(Request("GET", "/api/config")),
            JsonResponse(R"({"publicHost":"","publicPort":0,"recordingsDir":")" +
                         server_->recordings_dir() +
                         R"(","remuxToMP4":false,"requireLocalToken":false,"useFullURL":false})"));
}

TEST_F(RoutesTest, StopAndDeleteAllAcknowledge) {
  const std::string ack = JsonResponse("{\"ok\":true}");
  // Nothing records: the stop is acknowledged all the same.
  EXPECT_EQ(Send(Request("POST", "/api/record/stop")), ack);
  // An empty directory; the body is not read.
  EXPECT_EQ(Send(Request("POST", "/api/recordings/delete-all", "not JSON")), ack);
  // Each stream is a temporary that is flushed and closed at the end of its statement, so the
  // files are complete before the request goes out.
  std::ofstream(server_->recordings_dir() + "/A_20240101_200000.ts") << "ts";
  std::ofstream(server_->recordings_dir() + "/A_20240101_200000.meta.json") << "{}";
  std::ofstream(server_->recordings_dir() + "/notes.txt") << "kept";
  EXPECT_EQ(Send(Request("POST", "/api/recordings/delete-all")), ack);
  // An empty list is the JSON value null, not []. This also shows that the .ts file is gone and
  // that notes.txt was never taken for a recording.
  EXPECT_EQ(Send(Request("GET", "/api/recordings")), JsonResponse("null"));
  // The list would not reveal a sidecar left behind, so this one is looked up on disk.
  EXPECT_FALSE(OnDisk(server_->recordings_dir() + "/A_20240101_200000.meta.json"));
  EXPECT_TRUE(OnDisk(server_->recordings_dir() + "/notes.txt"));
}

TEST_F(RoutesTest, PicturesAreTheSourcePngs) {
  // Both favicon paths answer with the same PNG; the .ico name changes neither the bytes nor the
  // content type.
  const struct {
    const char* path;
    const char* file;
  } pictures[] = {
      {"/favicon.png", "favicon.png"},
      {"/favicon.ico", "favicon.png"},
      {"/lumra_logo.png", "lumra_logo.png"},
  };
  for (const auto& p : pictures) {
    SCOPED_TRACE(p.path);
    HttpReply r = ParseReply(Send(Request("GET", p.path)));
    // The length is taken from the received body, so this line alone proves only that the reply
    // agrees with itself. The next one ties the body to the source file.
    EXPECT_EQ(r.head, Head("image/png", r.body.size()));
    EXPECT_EQ(r.body, SourceFile(p.file));
    // Two empty texts would be equal as well; checking the format makes sure that a real picture
    // was compared.
    ExpectPng(r.body);
  }
}

TEST_F(RoutesTest, PageIsTheSourceFile) {
  const std::string page = SourceFile("index.html");
  // With an empty source the comparisons below could pass without a page being served.
  ASSERT_FALSE(page.empty());
  for (const char* target : {"/", "/ui", "/?x=1"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Send(Request("GET", target)),
              Head("text/html; charset=utf-8", page.size()) + "\r\n\r\n" + page);
  }
}

TEST_F(RoutesTest, LogDownloadIsTheLogFile) {
  // A line reaches standard output (where the harness saw it) just before
  // the log file: wait until the file holds the listening line too.
  const std::string listening =
      "LUMRA NAS server listening on 127.0.0.1:" + std::to_string(server_->port());
  // Waits at most about 5 s, 500 rounds of 10 ms. Running out is not reported here: the last check
  // of the test then fails for want of the listening line.
  for (int i = 0; i < 500; ++i) {
    if (FileText(server_->data_dir() + "/logs/lumra-server.log").find(listening) !=
        std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The download has to come before the reading of the file. The log only grows, so the download
  // is then a prefix of the file; in the other order it could be the longer of the two.
  HttpReply r = ParseReply(Send(Request("GET", "/api/logs")));
  const std::string file = FileText(server_->data_dir() + "/logs/lumra-server.log");
  EXPECT_EQ(r.head,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Disposition: "
            "attachment; filename=\"lumra-server-logs.txt\"\r\nContent-Length: " +
                std::to_string(r.body.size()) + "\r\nConnection: close");
  // Lines may have been appended since the download.
  EXPECT_TRUE(file.starts_with(r.body)) << "download:\n" << r.body << "\nfile:\n" << file;
  // An empty download would be a prefix of any file, so the text must also hold a line known to
  // have been logged.
  EXPECT_NE(
      r.body.find("LUMRA NAS server listening on 127.0.0.1:" + std::to_string(server_->port())),
      std::string::npos);
}

// Either switch alone must turn the page off, so each gets a server of its own.
TEST(RoutesUiOffTest, PageAndPicturesGoToTheRecordingServer) {
  ServerOptions by_env;
  by_env.env["ENABLE_UI"] = "no";
  ServerOptions by_flag;
  by_flag.args = {"-ui=false"};
  for (const ServerOptions* o : {&by_env, &by_flag}) {
    SCOPED_TRACE(o == &by_env ? "ENABLE_UI=no" : "-ui=false");
    // Declared inside the loop, the server is stopped by its destructor before the next one
    // starts.
    ServerProcess server(*o);
    for (const char* path : {"/", "/ui", "/favicon.png", "/favicon.ico", "/lumra_logo.png"}) {
      SCOPED_TRACE(path);
      EXPECT_EQ(Exchange(server.port(), Request("GET", path), false, NextLoopbackSource()), k404);
    }
    // The API still answers, so the 404s above come from the missing page and not from a server
    // that refuses everything.
    EXPECT_EQ(ParseReply(Exchange(server.port(), Request("GET", "/api/token"), false,
                                  NextLoopbackSource()))
                  .status,
              200);
  }
}

// Here the server is a plain member, a new one for each test, because these tests save settings
// and switch on the token requirement.
class ConfigEndpointTest : public ::testing::Test {
 protected:
  std::string Send(const std::string& request) {
    return Exchange(server_.port(), request, false, NextLoopbackSource());
  }
  // Builds the document as GET /api/config answers it. remuxToMP4 is fixed at false, since the
  // server keeps it so even when asked for true. dir and host are inserted without JSON escaping
  // and must not hold quotes or backslashes.
  std::string Settings(const std::string& dir, const std::string& host, int port, bool full,
                       bool local) {
    return std::string("{\"publicHost\":\"") + host + "\",\"publicPort\":" + std::to_string(port) +
           ",\"recordingsDir\":\"" + dir +
           "\",\"remuxToMP4\":false,\"requireLocalToken\":" + (local ? "true" : "false") +
           ",\"useFullURL\":" + (full ? "true" : "false") + "}";
  }
  std::string ConfigFile() { return server_.data_dir() + "/config.json"; }

  ServerProcess server_;
};

// n JSON escapes of the NUL character.
std::string NulEscapes(int n) {
  // The doubled backslash puts a literal escape of six characters into the JSON text, so 1000 of
  // them make a body part of 6000 bytes that decodes to 1000 NULs.
  std::string out;
  for (int i = 0; i < n; ++i) out += "\\u0000";
  return out;
}

TEST_F(ConfigEndpointTest, RefusedUpdatesAnswer400AndSaveNothing) {
  const std::string defaults =
      JsonResponse(Settings(server_.recordings_dir(), "", 0, false, false));
  // In the raw strings \n stays two characters, so the line feed case is valid JSON and is refused
  // for its decoded value. The cases thus cover bodies that do not parse, members of the wrong
  // type and values out of range.
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"port above 65535", R"({"publicPort":70000})"},
      {"negative port", R"({"publicPort":-1})"},
      {"relative directory", R"({"recordingsDir":"recordings/new"})"},
      {"empty body", ""},
      {"not JSON", "publicPort=80"},
      {"port as text", R"({"publicPort":"80"})"},
      {"host of NUL characters", R"({"publicHost":")" + NulEscapes(1000) + R"("})"},
      {"host with a line feed", R"({"publicHost":"nas\nlan"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Send(Request("POST", "/api/config", c.body)), k400);
    // Asking after each refusal pins a setting that slipped through to the case that caused it.
    EXPECT_EQ(Send(Request("GET", "/api/config")), defaults);
  }
  struct stat st;
  EXPECT_NE(::stat(ConfigFile().c_str(), &st), 0) << "config.json written";
}

TEST_F(ConfigEndpointTest, UpdateAnswersAndSavesTheSettings) {
  const std::string dir = server_.dir().Sub("new-recordings");
  // The padding is deliberate: blanks around the directory and the host must go, and so must the
  // slash after the directory. The unknown member has to be ignored without spoiling the update.
  const std::string body = R"({"recordingsDir":"  )" + dir + R"(/ ","useFullURL":true,)" +
                           R"("publicHost":" nas.example ","publicPort":8443,)" +
                           R"("remuxToMP4":true,"unknown":[1]})";
  const std::string updated = Settings(dir, "nas.example", 8443, true, false);
  EXPECT_EQ(Send(Request("POST", "/api/config", body)), JsonResponse(updated));
  EXPECT_EQ(Send(Request("GET", "/api/config")), JsonResponse(updated));
  // The saved file holds the same cleaned values as the answer but in its own member order and
  // with no line feed at the end.
  EXPECT_EQ(FileText(ConfigFile()),
            R"({"recordingsDir":")" + dir +
                R"(","useFullURL":true,"publicHost":"nas.example","publicPort":8443,)"
                R"("remuxToMP4":false,"requireLocalToken":false})");
  struct stat st;
  ASSERT_EQ(::stat(ConfigFile().c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits together with setuid, setgid and
  // sticky, so the mode must be exactly read and write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(::stat(dir.c_str(), &st), 0) << "recordings directory not created";
  EXPECT_TRUE(server_.WaitForOutput("ignoring remuxToMP4=true on NAS build (TS output enforced)"));

  // Once local peers must present the token, the API refuses this loopback
  // peer, POST / included, while the page is still served.
  const std::string on = R"({"requireLocalToken":true})";
  // An update that names one member leaves the others as they were. This request itself still
  // passes, because the requirement is off when it arrives.
  EXPECT_EQ(Send(Request("POST", "/api/config", on)),
            JsonResponse(Settings(dir, "nas.example", 8443, true, true)));
  // Without the requirement these first two targets answer 404, as the route table shows. Getting
  // 401 now means that the token is checked before the route is looked up.
  EXPECT_EQ(Send(Request("POST", "/")), k401);
  EXPECT_EQ(Send(Request("GET", "/api/")), k401);
  EXPECT_EQ(Send(Request("GET", "/api/config")), k401);
  EXPECT_EQ(ParseReply(Send(Request("GET", "/"))).status, 200);
}

// Keeps the server from removing one file for as long as it lives: the
// immutable attribute, which even root cannot get past. nullopt when the
// attribute cannot be set here (not root, or a file system without it):
// nullptr, with the reason.
class ImmutableFile {
 public:
  // An object exists only when the attribute was really set, so the destructor never clears one it
  // did not set. *why is written only on failure.
  static std::unique_ptr<ImmutableFile> Make(const std::string& path, std::string* why) {
    if (Status st = RunProgram({"/usr/bin/chattr", "+i", path}); !st.ok()) {
      *why = st.message();
      return nullptr;
    }
    // The constructor is private, which std::make_unique could not call.
    return std::unique_ptr<ImmutableFile>(new ImmutableFile(path));
  }
  // Until the attribute is cleared neither the server nor the removal of the temporary directory
  // can delete the file. A local object in a test body goes before the fixture's server, so the
  // order holds on an early return too.
  ~ImmutableFile() { EXPECT_TRUE(RunProgram({"/usr/bin/chattr", "-i", path_}).ok()); }
  // A copy would clear the attribute while the other object still counts on it.
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;

 private:
  explicit ImmutableFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

class DeleteEndpointTest : public ::testing::Test {
 protected:
  std::string Delete(const std::string& body) {
    return Exchange(server_.port(), Request("POST", "/api/recordings/delete", body), false,
                    NextLoopbackSource());
  }
  std::string DeleteAll() {
    return Exchange(server_.port(), Request("POST", "/api/recordings/delete-all"), false,
                    NextLoopbackSource());
  }
  std::string Rec(const std::string& name) { return server_.recordings_dir() + "/" + name; }
  // The file's content is its own name; the temporary stream closes it before the function
  // returns.
  void Make(const std::string& name) { std::ofstream(Rec(name)) << name; }

  const std::string ack_ = JsonResponse("{\"ok\":true}");
  ServerProcess server_;
};

// How the body names the recording, over the real endpoint: each case
// deletes its own recording, or none.
TEST_F(DeleteEndpointTest, BodyNamesTheRecording) {
  struct Case {
    std::string name;
    std::string body;
    std::string reply;
    std::string deleted;  // the recording that must be gone; "" when none
  };
  // The directory differs from run to run, so the body with a full path has to be put together
  // here.
  const std::string full_path = Rec("C_20240101_200000.ts");
  // Several cases name keep.ts as the wrong choice. A handler that reduced /etc/keep.ts to its
  // last part, or preferred Path to path, would delete it and be caught by the checks after each
  // request. A recording that does not exist is acknowledged like a deleted one.
  const Case cases[] = {
      {"url trimmed", R"({"url":"  A_20240101_200000.ts  "})", ack_, "A_20240101_200000.ts"},
      {"filename after an empty path", R"({"path":"","filename":"B_20240101_200000.ts"})", ack_,
       "B_20240101_200000.ts"},
      {"full path, member name in capitals", R"({"PATH":")" + full_path + R"("})", ack_,
       "C_20240101_200000.ts"},
      {"client URL with its token",
       R"({"url":"http://192.168.1.5:9090/recordings/D_20240101_200000.ts?token=x"})", ack_,
       "D_20240101_200000.ts"},
      {"exact member name wins", R"({"Path":"keep.ts","path":"E_20240101_200000.ts"})", ack_,
       "E_20240101_200000.ts"},
      {"member that is no string ignored", R"({"path":7,"Filename":"F_20240101_200000.ts"})", ack_,
       "F_20240101_200000.ts"},
      {"recording that does not exist", R"({"filename":"missing.ts"})", ack_, ""},
      {"empty object", "{}", k400, ""},
      {"only white space", R"({"path":" \t ","url":""})", k400, ""},
      {"not JSON", "keep.ts", k400, ""},
      {"outside the recordings directory", R"({"path":"/etc/keep.ts"})", k404, ""},
      {"the directory's parent", R"({"path":".."})", k404, ""},
      {"a sidecar is no recording", R"({"path":"keep.meta.json"})", k404, ""},
  };
  for (const Case& c : cases) {
    if (!c.deleted.empty()) Make(c.deleted);
  }
  // These two must outlive every case.
  Make("keep.ts");
  Make("keep.meta.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Delete(c.body), c.reply);
    if (!c.deleted.empty()) {
      EXPECT_FALSE(OnDisk(Rec(c.deleted)));
    }
    EXPECT_TRUE(OnDisk(Rec("keep.ts")));
    EXPECT_TRUE(OnDisk(Rec("keep.meta.json")));
  }
}

// A recording file that cannot be removed: its own deletion answers the
// empty 404 response, and deleting everything goes on past it, removes the
// rest and answers the empty 500 response.
TEST_F(DeleteEndpointTest, FileThatCannotBeRemoved) {
  Make("A_20240101_200000.ts");
  Make("A_20240101_200000.meta.json");
  Make("B_20240101_200000.ts");
  // C comes after the stuck file by name, so a walk in name order that gave up at B would leave it
  // behind.
  Make("C_20240101_200000.ts");
  std::string why;
  std::unique_ptr<ImmutableFile> stuck = ImmutableFile::Make(Rec("B_20240101_200000.ts"), &why);
  if (stuck == nullptr) {
    // On a CI machine the missing attribute is a failure, so the test cannot drop out there
    // unnoticed; elsewhere it is skipped. Both macros return from the test.
    if (std::getenv("CI") != nullptr) FAIL() << "no immutable files here: " << why;
    GTEST_SKIP() << "no immutable files here: " << why;
  }
  EXPECT_EQ(Delete(R"({"filename":"B_20240101_200000.ts"})"), k404);
  EXPECT_EQ(DeleteAll(), k500);
  EXPECT_TRUE(OnDisk(Rec("B_20240101_200000.ts")));
  for (const char* gone :
       {"A_20240101_200000.ts", "A_20240101_200000.meta.json", "C_20240101_200000.ts"}) {
    EXPECT_FALSE(OnDisk(Rec(gone))) << gone;
  }
  // Clearing the attribute first lets the second deletion remove B, which shows that the earlier
  // failure left nothing blocked in the server.
  stuck.reset();
  EXPECT_EQ(DeleteAll(), ack_);
  EXPECT_FALSE(OnDisk(Rec("B_20240101_200000.ts")));
}

}  // namespace
}  // namespace lumra::e2e
