// Routing of the real server: the page and its pictures, the JSON API's
// route table with its methods, the settings endpoint and the log download.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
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

std::string FileText(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  return text ? *text : "<unreadable: " + text.error().message() + ">";
}

std::string SourceFile(const std::string& name) {
  return FileText(std::string(SourceDir()) + "/web/" + name);
}

std::string Head(const std::string& type, size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close";
}

std::string JsonResponse(const std::string& body) {
  return Head("application/json", body.size()) + "\r\n\r\n" + body;
}

// The whole request for one method and target, with a body for POST and PUT.
std::string Request(const std::string& method, const std::string& target,
                    const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: x\r\n";
  if (method != "GET") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

uint32_t BigEndian32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// A PNG starts with its signature and an IHDR chunk of 13 bytes holding a
// width and a height that are not zero.
void ExpectPng(const std::string& bytes) {
  ASSERT_GE(bytes.size(), 33u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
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
  static void SetUpTestSuite() { server_ = new ServerProcess(); }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->Stop(), 0);
    delete server_;
  }
  static std::string Send(const std::string& request) {
    return Exchange(server_->port(), request, false, NextLoopbackSource());
  }
  static std::string StoredToken() {
    const std::string text = FileText(server_->data_dir() + "/access_token.json");
    const std::string prefix = "{\"token\":\"";
    if (!text.starts_with(prefix) || !text.ends_with("\"}")) return "<" + text + ">";
    return text.substr(prefix.size(), text.size() - prefix.size() - 2);
  }
  static inline ServerProcess* server_ = nullptr;
};

TEST_F(RoutesTest, EveryRouteAndMethod) {
  struct Case {
    std::string method, target;
    int status;
    std::string type;  // Content-Type of a 200 answer
  };
  const std::map<int, std::string> kEmpty = {{400, k400}, {404, k404}, {405, k405}};
  const std::string json = "application/json";
  const std::string text = "text/plain; charset=utf-8";
  const std::string html = "text/html; charset=utf-8";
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
    const std::string raw = Send(Request(c.method, c.target));
    if (c.status != 200) {
      EXPECT_EQ(raw, kEmpty.at(c.status));
      continue;
    }
    HttpReply r = ParseReply(raw);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  }
}

TEST_F(RoutesTest, RegenerationAnswersTheNewTokenDocument) {
  const std::string before = StoredToken();
  HttpReply r = ParseReply(Send(Request("POST", "/api/token/regenerate")));
  const std::string after = StoredToken();
  EXPECT_NE(after, before);
  EXPECT_EQ(r.raw, JsonResponse("{\"locked\":false,\"token\":\"" + after + "\"}"));
  EXPECT_EQ(Send(Request("GET", "/api/token")), r.raw);
}

TEST_F(RoutesTest, TokenAndSettingsDocuments) {
  EXPECT_EQ(Send(Request("GET", "/api/token")),
            JsonResponse("{\"locked\":false,\"token\":\"" + StoredToken() + "\"}"));
  EXPECT_EQ(Send(Request("GET", "/api/config")),
            JsonResponse(R"({"publicHost":"","publicPort":0,"recordingsDir":")" +
                         server_->recordings_dir() +
                         R"(","remuxToMP4":false,"requireLocalToken":false,"useFullURL":false})"));
}

TEST_F(RoutesTest, PicturesAreTheSourcePngs) {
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
    EXPECT_EQ(r.head, Head("image/png", r.body.size()));
    EXPECT_EQ(r.body, SourceFile(p.file));
    ExpectPng(r.body);
  }
}

TEST_F(RoutesTest, PageIsTheSourceFile) {
  const std::string page = SourceFile("index.html");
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
  for (int i = 0; i < 500; ++i) {
    if (FileText(server_->data_dir() + "/logs/lumra-server.log").find(listening) !=
        std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  HttpReply r = ParseReply(Send(Request("GET", "/api/logs")));
  const std::string file = FileText(server_->data_dir() + "/logs/lumra-server.log");
  EXPECT_EQ(r.head,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Disposition: "
            "attachment; filename=\"lumra-server-logs.txt\"\r\nContent-Length: " +
                std::to_string(r.body.size()) + "\r\nConnection: close");
  // Lines may have been appended since the download.
  EXPECT_TRUE(file.starts_with(r.body)) << "download:\n" << r.body << "\nfile:\n" << file;
  EXPECT_NE(
      r.body.find("LUMRA NAS server listening on 127.0.0.1:" + std::to_string(server_->port())),
      std::string::npos);
}

TEST(RoutesUiOffTest, PageAndPicturesGoToTheRecordingServer) {
  ServerOptions by_env;
  by_env.env["ENABLE_UI"] = "no";
  ServerOptions by_flag;
  by_flag.args = {"-ui=false"};
  for (const ServerOptions* o : {&by_env, &by_flag}) {
    SCOPED_TRACE(o == &by_env ? "ENABLE_UI=no" : "-ui=false");
    ServerProcess server(*o);
    for (const char* path : {"/", "/ui", "/favicon.png", "/favicon.ico", "/lumra_logo.png"}) {
      SCOPED_TRACE(path);
      EXPECT_EQ(Exchange(server.port(), Request("GET", path), false, NextLoopbackSource()), k404);
    }
    EXPECT_EQ(ParseReply(Exchange(server.port(), Request("GET", "/api/token"), false,
                                  NextLoopbackSource()))
                  .status,
              200);
  }
}

class ConfigEndpointTest : public ::testing::Test {
 protected:
  std::string Send(const std::string& request) {
    return Exchange(server_.port(), request, false, NextLoopbackSource());
  }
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
  std::string out;
  for (int i = 0; i < n; ++i) out += "\\u0000";
  return out;
}

TEST_F(ConfigEndpointTest, RefusedUpdatesAnswer400AndSaveNothing) {
  const std::string defaults =
      JsonResponse(Settings(server_.recordings_dir(), "", 0, false, false));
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
    EXPECT_EQ(Send(Request("GET", "/api/config")), defaults);
  }
  struct stat st;
  EXPECT_NE(::stat(ConfigFile().c_str(), &st), 0) << "config.json written";
}

TEST_F(ConfigEndpointTest, UpdateAnswersAndSavesTheSettings) {
  const std::string dir = server_.dir().Sub("new-recordings");
  const std::string body = R"({"recordingsDir":"  )" + dir + R"(/ ","useFullURL":true,)" +
                           R"("publicHost":" nas.example ","publicPort":8443,)" +
                           R"("remuxToMP4":true,"unknown":[1]})";
  const std::string updated = Settings(dir, "nas.example", 8443, true, false);
  EXPECT_EQ(Send(Request("POST", "/api/config", body)), JsonResponse(updated));
  EXPECT_EQ(Send(Request("GET", "/api/config")), JsonResponse(updated));
  EXPECT_EQ(FileText(ConfigFile()),
            R"({"recordingsDir":")" + dir +
                R"(","useFullURL":true,"publicHost":"nas.example","publicPort":8443,)"
                R"("remuxToMP4":false,"requireLocalToken":false})");
  struct stat st;
  ASSERT_EQ(::stat(ConfigFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(::stat(dir.c_str(), &st), 0) << "recordings directory not created";
  EXPECT_TRUE(server_.WaitForOutput("ignoring remuxToMP4=true on NAS build (TS output enforced)"));

  // Once local peers must present the token, the API refuses this loopback
  // peer, POST / included, while the page is still served.
  const std::string on = R"({"requireLocalToken":true})";
  EXPECT_EQ(Send(Request("POST", "/api/config", on)),
            JsonResponse(Settings(dir, "nas.example", 8443, true, true)));
  EXPECT_EQ(Send(Request("POST", "/")), k401);
  EXPECT_EQ(Send(Request("GET", "/api/")), k401);
  EXPECT_EQ(Send(Request("GET", "/api/config")), k401);
  EXPECT_EQ(ParseReply(Send(Request("GET", "/"))).status, 200);
}

}  // namespace
}  // namespace lumra::e2e
