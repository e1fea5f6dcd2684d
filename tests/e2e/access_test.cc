// The access token of the real server: its file across starts, the token
// fixed at launch, regeneration, and which requests and command lines must
// present it, from loopback, private and public peers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "e2e/client.h"
#include "e2e/expected.h"
#include "e2e/netns.h"
#include "e2e/paths.h"
#include "e2e/server_process.h"

namespace lumra::e2e {
namespace {

// Relative to the server's data directory; the tests read the file there and also plant their own.
const std::string kTokenFile = "access_token.json";

// The whole reply expected from the token endpoint, for comparison byte for byte. locked is true
// while the token is fixed at launch. The token is inserted unescaped, so it must hold no quote or
// backslash.
std::string TokenResponse(bool locked, const std::string& token) {
  return JsonResponse(std::string("{\"locked\":") + (locked ? "true" : "false") + ",\"token\":\"" +
                      token + "\"}");
}

// Every stat failure counts as absent, not just a missing file.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Gives -1 when stat fails, which equals no real mode, so a comparison with 0600 then fails. The
// mask drops the file type: 0100600 becomes 0600.
int Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// The token a generated token file holds; empty (and a failure) when the
// file is not exactly {"token":"<64 upper-case hex digits>"}.
std::string GeneratedTokenIn(const std::string& path) {
  const std::string text = FileText(path);
  const std::string prefix = "{\"token\":\"", suffix = "\"}";
  // 10 + 64 + 2 = 76 bytes. The exact length rules out a trailing newline or a second field, which
  // the prefix and suffix checks alone would let through.
  const size_t size = prefix.size() + 64 + suffix.size();
  if (text.size() == size && text.starts_with(prefix) && text.ends_with(suffix)) {
    const std::string token = text.substr(prefix.size(), 64);
    if (token.find_first_not_of("0123456789ABCDEF") == std::string::npos) return token;
  }
  // ADD_FAILURE does not end the test, so the caller goes on with an empty token.
  ADD_FAILURE() << path << " holds " << text;
  return "";
}

// Writes the first byte as %XX and keeps the rest: "A1" becomes "%411", since 'A' is 0x41. s must
// not be empty, as substr(1) would throw.
std::string PercentEncodeFirst(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned, so that a byte of 0x80 or more cannot give a negative index into kHex.
  const auto c = static_cast<unsigned char>(s[0]);
  return std::string("%") + kHex[c >> 4] + kHex[c & 15] + s.substr(1);
}

// A data and a recordings directory that outlive one server run.
struct Dirs {
  // Deleted together with this struct, so a Dirs must outlive the servers that use it; the tests
  // declare it before them.
  TempDir tmp;
  std::string data() const { return tmp.Sub("data"); }
  std::string token_file() const { return data() + "/" + kTokenFile; }
  ServerOptions Options(std::vector<std::string> extra = {}) const {
    ServerOptions o;
    // The directories are named in args instead, so that successive servers find the same files.
    o.default_dirs = false;
    o.args = {"-data", data(), "-recordings", tmp.Sub("recordings")};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    return o;
  }
  // Plants a file before the server's first start, hence the MakeDirs. A failed ASSERT leaves just
  // this function; the calling test carries on.
  void WriteDataFile(const std::string& name, const std::string& content) const {
    ASSERT_TRUE(MakeDirs(data()).ok());
    ASSERT_TRUE(WriteFileReplacing(data() + "/" + name, content, 0600).ok());
  }
};

// GET /api/token from a fresh loopback address (local peers need no token
// while requireLocalToken is off).
std::string LocalTokenRequest(int port) {
  return Exchange(port, "GET /api/token HTTP/1.1\r\n\r\n", false, NextLoopbackSource());
}

// The four starts share one data directory and build on each other: the first needs it without a
// token file, the second generates the file, and the last two compare with what the second left.
// Each server's block closes before the next start.
TEST(AccessTokenFileTest, GeneratedOnceKeptAcrossStartsAndUntouchedWhileFixedAtLaunch) {
  Dirs dirs;
  {
    SCOPED_TRACE("TOKEN in the environment on a fresh data directory");
    ServerOptions o = dirs.Options();
    o.env["TOKEN"] = "env-secret";
    ServerProcess server(o);
    EXPECT_EQ(LocalTokenRequest(server.port()), TokenResponse(true, "env-secret"));
    // A fixed token cannot be regenerated: the request gets 400, and the next line checks that the
    // token in force is still the same.
    EXPECT_EQ(
        Exchange(server.port(), "POST /api/token/regenerate HTTP/1.1\r\nContent-Length: 0\r\n\r\n"),
        k400);
    EXPECT_EQ(LocalTokenRequest(server.port()), TokenResponse(true, "env-secret"));
    EXPECT_EQ(server.Stop(), 0);
    // Checked after Stop, so a file written during shutdown would be noticed too.
    EXPECT_FALSE(Exists(dirs.token_file()));
  }
  // Outlives its block because the last start must answer with this same token.
  std::string generated;
  {
    SCOPED_TRACE("first start without a configured token");
    ServerProcess server(dirs.Options());
    // Read before any request is sent: the file has to be there once the ServerProcess constructor
    // returns, not just after the first use of the token.
    generated = GeneratedTokenIn(dirs.token_file());
    EXPECT_EQ(Mode(dirs.token_file()), 0600);
    EXPECT_EQ(LocalTokenRequest(server.port()), TokenResponse(false, generated));
  }
  // The whole text rather than the token alone, so the later comparisons also notice a rewrite
  // that keeps the token but changes the form.
  const std::string file_after_first = FileText(dirs.token_file());
  {
    SCOPED_TRACE("-token flag: fixed token, the file is left as it is");
    ServerProcess server(dirs.Options({"-token", "flag-secret"}));
    EXPECT_EQ(LocalTokenRequest(server.port()), TokenResponse(true, "flag-secret"));
    EXPECT_EQ(
        Exchange(server.port(), "POST /api/token/regenerate HTTP/1.1\r\nContent-Length: 0\r\n\r\n"),
        k400);
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(FileText(dirs.token_file()), file_after_first);
  }
  {
    SCOPED_TRACE("later start without a configured token uses the stored one");
    ServerProcess server(dirs.Options());
    // Unlocked again and with the generated token: the flag's value from the start before was not
    // stored.
    EXPECT_EQ(LocalTokenRequest(server.port()), TokenResponse(false, generated));
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(FileText(dirs.token_file()), file_after_first);
  }
}

// Each case plants a token file before the first start. An unusable one must be replaced by a
// generated token in the strict form; a non-empty stored string is taken over unchanged, whatever
// its length or characters.
TEST(AccessTokenFileTest, UnusableFileIsReplacedAndAnyOtherStoredTokenUsedAsGiven) {
  struct Case {
    const char* name;
    std::string content;
    std::string kept;  // the token in force; empty when a new one must be generated
  };
  const Case cases[] = {
      {"empty token", R"({"token":""})", ""},
      {"invalid JSON", R"({"token":"ABC)", ""},
      {"empty file", "", ""},
      {"stored token of any form", R"({"token":" any Token "})", " any Token "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that a file generated in one cannot serve the next.
    Dirs dirs;
    dirs.WriteDataFile(kTokenFile, c.content);
    ServerProcess server(dirs.Options());
    const std::string file = dirs.token_file();
    if (c.kept.empty()) {
      const std::string token = GeneratedTokenIn(file);
      EXPECT_EQ(Mode(file), 0600);
      EXPECT_EQ(LocalTokenRequest(server.port()), TokenResponse(false, token));
    } else {
      // Byte for byte: the spaces around " any Token " and its mixed case must survive both in the
      // file and in the reply below.
      EXPECT_EQ(FileText(file), c.content);
      EXPECT_EQ(LocalTokenRequest(server.port()), TokenResponse(false, c.kept));
    }
  }
}

// One request or command line and the exact reply expected for it.
struct Exchanged {
  // Shown by SCOPED_TRACE when the case fails.
  std::string name;
  // Sent as it stands, so it carries its own line ends.
  std::string request;
  // Compared with the whole reply, status line and headers included.
  std::string reply;
};

// The HTTP request rule for a peer that must present the token.
std::vector<Exchanged> HttpRuleCases(const std::string& t) {
  const std::string doc = TokenResponse(false, t);
  // Differs from t only if t holds a letter. A token made of the digits 0 to 9 alone would turn
  // the lower-case cases into right tokens; with evenly random hex digits that is (10/16)^64,
  // about 1 in 10^13.
  const std::string lower = ToLowerAscii(t);
  // headers is zero or more complete lines, each with its own CRLF; the final CRLF added here ends
  // the header block.
  auto get = [](const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
  };
  // The rows fix an order of decisions. A bearer token, if there is one, decides alone, so a wrong
  // one fails beside a right query; another scheme or a bare "Bearer" leaves it to the query,
  // where the first token parameter counts even when empty. The token is checked before the route:
  // an unknown path gives 401 without it and 404 with it.
  return {
      {"no token", get("/api/token"), k401},
      {"bearer", get("/api/token", "Authorization: Bearer " + t + "\r\n"), doc},
      {"bearer word and header name in other cases",
       get("/api/token", "AUTHORIZATION: bEaReR " + t + "\r\n"), doc},
      {"bearer token between spaces", get("/api/token", "Authorization: Bearer   " + t + "  \r\n"),
       doc},
      {"wrong bearer wins over the right query",
       get("/api/token?token=" + t, "Authorization: Bearer wrong\r\n"), k401},
      {"bearer token in lower case", get("/api/token", "Authorization: Bearer " + lower + "\r\n"),
       k401},
      {"other scheme leaves the query", get("/api/token?token=" + t, "Authorization: Basic x\r\n"),
       doc},
      {"bearer word alone leaves the query",
       get("/api/token?token=" + t, "Authorization: Bearer\r\n"), doc},
      {"query", get("/api/token?token=" + t), doc},
      {"query among other parameters", get("/api/token?a=1&token=" + t + "&b=2"), doc},
      {"percent-encoded query token", get("/api/token?token=" + PercentEncodeFirst(t)), doc},
      {"first token parameter wrong", get("/api/token?token=wrong&token=" + t), k401},
      {"first token parameter empty", get("/api/token?token=&token=" + t), k401},
      {"query token in lower case", get("/api/token?token=" + lower), k401},
      {"query token one character longer", get("/api/token?token=" + t + "0"), k401},
      {"query token one character short", get("/api/token?token=" + t.substr(1)), k401},
      {"parameter name in another case", get("/api/token?Token=" + t), k401},
      {"status document, no token", get("/api/status"), k401},
      {"path without a route, no token", get("/api/nothing"), k401},
      {"path without a route, with token", get("/api/nothing?token=" + t), k404},
      {"API root, no token", get("/api/"), k401},
      {"auth path, no token", get("/api/auth/status"), k401},
      {"POST / without token", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", k401},
      {"POST / with token",
       "POST / HTTP/1.1\r\nAuthorization: Bearer " + t + "\r\nContent-Length: 0\r\n\r\n", k404},
  };
}

// The command-line gate for a peer that must present the token.
std::vector<Exchanged> CommandGateCases(const std::string& t) {
  // Expected where an HTTP request behind the token word also carries a token of its own.
  const std::string doc = TokenResponse(false, t);
  // "x" is no command, so kUnknownCommand shows that the line passed the gate and kUnauthorized
  // that it was stopped there. The token word must come first, in lower case. It admits the line
  // but not an HTTP request in it: that one is checked again and fails with k401, whereas a wrong
  // token word fails with kUnauthorized before the request is looked at.
  return {
      {"no token", "recordingStatus\n", kUnauthorized},
      {"token word removed", "token=" + t + " x\n", kUnknownCommand},
      {"token word among spaces", " \t token=" + t + "  \t x  \r\n", kUnknownCommand},
      {"token word without a token", "token= x\n", kUnauthorized},
      {"token word alone", "token=\n", kUnauthorized},
      {"wrong token", "token=wrong x\n", kUnauthorized},
      {"token in lower case", "token=" + ToLowerAscii(t) + " x\n", kUnauthorized},
      {"token word in another case", "Token=" + t + " x\n", kUnauthorized},
      {"token word not first", "x token=" + t + "\n", kUnauthorized},
      {"HTTP request after the token word, bearer header",
       "token=" + t + " GET /api/token HTTP/1.1\r\nAuthorization: Bearer " + t + "\r\n\r\n", doc},
      {"HTTP request after the token word, query token",
       "token=" + t + " GET /api/token?token=" + t + " HTTP/1.1\r\n\r\n", doc},
      {"HTTP request after the token word still needs its own token",
       "token=" + t + " GET /api/token HTTP/1.1\r\n\r\n", k401},
      {"HTTP request after a wrong token word",
       "token=wrong GET /api/token?token=" + t + " HTTP/1.1\r\n\r\n", kUnauthorized},
  };
}

// Runs one table against the peer that exchange stands for, so loopback and public peers are held
// to the same replies. EXPECT_EQ lets the remaining cases run after a mismatch.
void ExpectReplies(const std::vector<Exchanged>& cases,
                   const std::function<std::string(const std::string&)>& exchange) {
  for (const Exchanged& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(c.request), c.reply);
  }
}

// A loopback server whose settings ask local peers for the token too.
class LocalTokenRequiredTest : public ::testing::Test {
 protected:
  // One server serves the whole suite. That works because its tests leave token and settings
  // alone, so token_ stays valid throughout.
  static void SetUpTestSuite() {
    dirs_ = new Dirs();
    // Written before the launch, so the requirement holds from the first request.
    dirs_->WriteDataFile("config.json", R"({"requireLocalToken":true})");
    server_ = new ServerProcess(dirs_->Options());
    token_ = GeneratedTokenIn(dirs_->token_file());
  }
  static void TearDownTestSuite() {
    // The server has to end before dirs_ is deleted, because that removes the directory it works
    // in.
    EXPECT_EQ(server_->Stop(), 0);
    delete server_;
    delete dirs_;
  }
  static std::string Send(const std::string& request) {
    return Exchange(server_->port(), request, false, NextLoopbackSource());
  }
  static inline Dirs* dirs_ = nullptr;
  static inline ServerProcess* server_ = nullptr;
  static inline std::string token_;
};

TEST_F(LocalTokenRequiredTest, HttpRequestsPresentTheToken) {
  ExpectReplies(HttpRuleCases(token_), Send);
}

TEST_F(LocalTokenRequiredTest, CommandLinesPresentTheToken) {
  ExpectReplies(CommandGateCases(token_), Send);
}

// GET / stays open even here, while POST / without a token gets 401 in the HTTP table.
TEST_F(LocalTokenRequiredTest, PageServedWithoutToken) {
  EXPECT_EQ(ParseReply(Send("GET / HTTP/1.1\r\n\r\n")).status, 200);
}

// A server in its own network namespace, reached from public and private
// addresses of a second namespace.
class PublicPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Result<std::unique_ptr<NetnsPair>> pair = NetnsPair::Create();
    if (!pair) {
      // Kept for SetUp, which decides for each test between failing and skipping; pair_ stays null
      // as the sign.
      unavailable_ = pair.error().message();
      return;
    }
    // Released into plain pointers so that TearDownTestSuite can fix the order of destruction,
    // which static smart pointers would leave to program exit.
    pair_ = std::move(*pair).release();
    server_ = StartServer().release();
    token_ = GeneratedTokenIn(server_->data_dir() + "/" + kTokenFile);
  }
  static void TearDownTestSuite() {
    // Null when the namespaces could not be created, since googletest runs this teardown in that
    // case too.
    if (server_ != nullptr) {
      EXPECT_EQ(server_->Stop(), 0);
      delete server_;
      server_ = nullptr;
    }
    delete pair_;  // after the servers inside it have ended
    pair_ = nullptr;
  }
  void SetUp() override {
    // Without the pair there is no server_ either. FAIL and GTEST_SKIP both return from SetUp, and
    // googletest then leaves out the test body, which would dereference the null pointers.
    if (pair_ != nullptr) return;
    // Where the tests are meant to run, missing namespaces are a failure.
    if (std::getenv("CI") != nullptr) {
      FAIL() << "network namespaces unavailable: " << unavailable_;
    }
    GTEST_SKIP() << "network namespaces unavailable: " << unavailable_;
  }

  // Needs pair_. Besides the shared server it provides separate ones for the tests that change
  // settings or the token, so that server_ and token_ stay as the other tests expect them.
  static std::unique_ptr<ServerProcess> StartServer() {
    ServerOptions o;
    o.launcher = pair_->ServerLauncher();
    // All IPv4 addresses: a server bound to loopback could not be reached from the second
    // namespace.
    o.bind = "0.0.0.0";
    return std::make_unique<ServerProcess>(o);
  }
  // Each call comes from the next public client address, so that the
  // admissions of a long table spread over several peers.
  static std::string PublicSource() {
    // Counts on across the tests of the suite and wraps around: with three sources the calls would
    // use 0, 1, 2, 0 and so on.
    static int next = 0;
    return NetnsPair::PublicSource(next++ % NetnsPair::kPublicSources);
  }
  static std::string FromPublic(int port, const std::string& request) {
    return pair_->Exchange(port, request, PublicSource());
  }
  // Same path as FromPublic, but from one fixed private address, so a difference in the replies
  // comes from the kind of peer.
  static std::string FromPrivate(int port, const std::string& request) {
    return pair_->Exchange(port, request, kClientPrivateAddr);
  }

  static inline std::string unavailable_;
  static inline NetnsPair* pair_ = nullptr;
  static inline ServerProcess* server_ = nullptr;
  static inline std::string token_;
};

TEST_F(PublicPeerTest, HttpRequestsPresentTheToken) {
  ExpectReplies(HttpRuleCases(token_),
                [](const std::string& r) { return FromPublic(server_->port(), r); });
  // The status document with the token (its figures change, its form not).
  const HttpReply status = ParseReply(
      FromPublic(server_->port(), "GET /api/status?token=" + token_ + " HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.Header("Content-Type"), "application/json");
  // Just the start of the body is fixed; the figures after it vary from run to run.
  EXPECT_TRUE(status.body.starts_with(R"({"activeStreams":)")) << status.body;
}

TEST_F(PublicPeerTest, CommandLinesPresentTheToken) {
  ExpectReplies(CommandGateCases(token_),
                [](const std::string& r) { return FromPublic(server_->port(), r); });
}

// The page and its pictures must load before the user can enter a token. Two paths share the page,
// and /favicon.ico is answered with the PNG file and its type.
TEST_F(PublicPeerTest, PageAndPicturesServedWithoutToken) {
  const struct {
    const char* path;
    const char* type;
    const char* file;
  } assets[] = {
      {"/", "text/html; charset=utf-8", "index.html"},
      {"/ui", "text/html; charset=utf-8", "index.html"},
      {"/favicon.png", "image/png", "favicon.png"},
      {"/favicon.ico", "image/png", "favicon.png"},
      {"/lumra_logo.png", "image/png", "lumra_logo.png"},
  };
  for (const auto& a : assets) {
    SCOPED_TRACE(a.path);
    HttpReply r =
        ParseReply(FromPublic(server_->port(), std::string("GET ") + a.path + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), a.type);
    // Byte for byte against the source tree: the server has to send the files under web/
    // unaltered.
    EXPECT_EQ(r.body, FileText(std::string(SourceDir()) + "/web/" + a.file));
  }
}

// Uses its own server because it switches requireLocalToken on. The same requests are sent before
// and after the switch, and their replies must change without a restart.
TEST_F(PublicPeerTest, PrivatePeerNeedsTheTokenOnlyWhenSettingsSaySo) {
  std::unique_ptr<ServerProcess> server = StartServer();
  const int port = server->port();
  const std::string t = GeneratedTokenIn(server->data_dir() + "/" + kTokenFile);
  const std::string doc = TokenResponse(false, t);

  EXPECT_EQ(FromPrivate(port, "GET /api/token HTTP/1.1\r\n\r\n"), doc);
  EXPECT_EQ(FromPrivate(port, "x\n"), kUnknownCommand);
  // Not asked for, the token word is not removed: it is the command word.
  EXPECT_EQ(FromPrivate(port, "token=" + t + " GET /api/token HTTP/1.1\r\n\r\n"), kUnknownCommand);
  EXPECT_EQ(FromPublic(port, "GET /api/token HTTP/1.1\r\n\r\n"), k401);

  const std::string on = R"({"requireLocalToken":true})";
  // Accepted without a token because the setting is still off when this request arrives.
  // Content-Length is the body's 26 bytes.
  HttpReply set = ParseReply(FromPrivate(port, "POST /api/config HTTP/1.1\r\nContent-Length: " +
                                                   std::to_string(on.size()) + "\r\n\r\n" + on));
  EXPECT_EQ(set.status, 200);
  EXPECT_NE(set.body.find(R"("requireLocalToken":true)"), std::string::npos) << set.body;

  EXPECT_EQ(FromPrivate(port, "GET /api/token HTTP/1.1\r\n\r\n"), k401);
  EXPECT_EQ(FromPrivate(port, "GET /api/token?token=" + t + " HTTP/1.1\r\n\r\n"), doc);
  EXPECT_EQ(FromPrivate(port, "x\n"), kUnauthorized);
  // The counterpart of the token line sent before the switch: now the word is taken off, and "x"
  // is what remains as the unknown command.
  EXPECT_EQ(FromPrivate(port, "token=" + t + " x\n"), kUnknownCommand);
  EXPECT_EQ(server->Stop(), 0);
}

// Runs on its own server, since a new token would invalidate the shared token_. The tokens travel
// in a query, a header and a command line, and afterwards the log and the output are searched for
// them.
TEST_F(PublicPeerTest, RegenerationRetiresTheOldTokenAndNoTokenReachesTheLog) {
  std::unique_ptr<ServerProcess> server = StartServer();
  const int port = server->port();
  const std::string file = server->data_dir() + "/" + kTokenFile;
  const std::string old_token = GeneratedTokenIn(file);

  // The old token must work both over HTTP and as a token word first; otherwise its refusal after
  // the regeneration would prove nothing.
  EXPECT_EQ(FromPublic(port, "GET /api/token?token=" + old_token + " HTTP/1.1\r\n\r\n"),
            TokenResponse(false, old_token));
  EXPECT_EQ(FromPublic(port, "token=" + old_token + " x\n"), kUnknownCommand);

  // Authorized by the very token it retires.
  HttpReply regenerated =
      ParseReply(FromPublic(port, "POST /api/token/regenerate HTTP/1.1\r\nAuthorization: Bearer " +
                                      old_token + "\r\nContent-Length: 0\r\n\r\n"));
  // Read as soon as the reply is in, so the new token must be in the file by then. The reply has
  // to name the same one.
  const std::string new_token = GeneratedTokenIn(file);
  EXPECT_EQ(Mode(file), 0600);
  EXPECT_NE(new_token, old_token);
  EXPECT_EQ(regenerated.raw, TokenResponse(false, new_token));

  EXPECT_EQ(FromPublic(port, "GET /api/token?token=" + old_token + " HTTP/1.1\r\n\r\n"), k401);
  EXPECT_EQ(FromPublic(
                port, "GET /api/token HTTP/1.1\r\nAuthorization: Bearer " + old_token + "\r\n\r\n"),
            k401);
  EXPECT_EQ(FromPublic(port, "token=" + old_token + " x\n"), kUnauthorized);
  EXPECT_EQ(FromPublic(port, "GET /api/token?token=" + new_token + " HTTP/1.1\r\n\r\n"),
            TokenResponse(false, new_token));
  EXPECT_EQ(FromPublic(port, "token=" + new_token + " x\n"), kUnknownCommand);
  // Both tokens are needed, one for the line and one for the request inside it. The first 15
  // characters are exactly the status line's text; the log that follows is not predictable.
  EXPECT_EQ(FromPublic(port, "token=" + new_token + " GET /api/logs?token=" + new_token +
                                 " HTTP/1.1\r\n\r\n")
                .substr(0, 15),
            "HTTP/1.1 200 OK");

  // Stopped before the log is read, so that lines written during shutdown are searched as well.
  EXPECT_EQ(server->Stop(), 0);
  const std::string log = FileText(server->data_dir() + "/logs/lumra-server.log");
  const std::string output = server->output();
  // Shows that both texts were really captured: in an empty string the searches below would find
  // no token either.
  ASSERT_NE(log.find("LUMRA NAS server listening on"), std::string::npos) << log;
  ASSERT_NE(output.find("LUMRA NAS server listening on"), std::string::npos);
  for (const std::string& token : {old_token, new_token}) {
    EXPECT_EQ(log.find(token), std::string::npos) << "token in the log file";
    EXPECT_EQ(output.find(token), std::string::npos) << "token in the server output";
  }
}

// A loopback server (loopback peers need no token while requireLocalToken
// is off) launched with a public host, asked the way browsers on the local
// network ask it: for a page of another site, for a page under a name that
// a foreign DNS server points at the NAS, and for the server's own page.
class BrowserRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ServerOptions o;
    o.env["PUBLIC_HOST"] = "nas.example.com";
    server_ = new ServerProcess(o);
    token_ = GeneratedTokenIn(server_->data_dir() + "/" + kTokenFile);
    // As Host this is the server's own address; the tests vary Host or the headers against it.
    self_ = "127.0.0.1:" + std::to_string(server_->port());
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->Stop(), 0);
    delete server_;
  }
  // One request with the given Host value and further header lines.
  static std::string Send(const std::string& method, const std::string& target,
                          const std::string& host, const std::string& headers,
                          const std::string& body = "") {
    // headers holds complete lines with their CRLF, or nothing; the blank line is added when the
    // request is sent.
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers;
    // Sent for an empty body too, as "Content-Length: 0", so a POST always states where it ends.
    if (method != "GET") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return Exchange(server_->port(), r + "\r\n" + body, false, NextLoopbackSource());
  }
  static std::string Rec(const std::string& name) { return server_->recordings_dir() + "/" + name; }
  static std::string Bearer() { return "Authorization: Bearer " + token_ + "\r\n"; }

  static inline ServerProcess* server_ = nullptr;
  static inline std::string token_;
  static inline std::string self_;  // the server's own host and port
  const std::string ack_ = JsonResponse("{\"ok\":true}");
};

// First the requests without a token must be refused and change nothing, then the token lets the
// download and the deletion through. The planted recording shows the difference.
TEST_F(BrowserRequestTest, CrossSiteRequestsNeedTheToken) {
  ASSERT_TRUE(WriteFileReplacing(Rec("A_20240101_200000.ts"), "ts", 0644).ok());
  const std::string evil = "Origin: http://evil.example\r\n";
  const std::string config = R"({"requireLocalToken":true})";
  const struct {
    const char* name;
    std::string method, target, headers, body;
  } refused[] = {
      {"delete everything", "POST", "/api/recordings/delete-all", evil, ""},
      {"delete from a sandboxed page", "POST", "/api/recordings/delete-all", "Origin: null\r\n",
       ""},
      {"delete one", "POST", "/api/recordings/delete", evil,
       R"({"filename":"A_20240101_200000.ts"})"},
      {"change the settings", "POST", "/api/config", evil, config},
      {"regenerate the token", "POST", "/api/token/regenerate", evil, ""},
      {"account endpoint", "POST", "/api/auth/login", evil, "{}"},
      {"command from a link", "GET", "/api/command?cmd=deleteAllRecordings",
       "Referer: http://evil.example/page\r\n", ""},
      {"command from an image that sends no referrer", "GET",
       "/api/command?cmd=deleteAllRecordings", "Sec-Fetch-Site: cross-site\r\n", ""},
      {"download from another site's player", "GET", "/recordings/A_20240101_200000.ts",
       "Referer: http://evil.example/page\r\n", ""},
      {"same host on another port", "POST", "/api/recordings/delete-all",
       "Origin: http://127.0.0.1:1\r\n", ""},
  };
  // Taken before the loop, to prove afterwards that the refused regeneration did not touch the
  // file.
  const std::string token_file = FileText(server_->data_dir() + "/" + kTokenFile);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Host is the server's own in every case, so it is the Origin, Referer or Sec-Fetch-Site line
    // that gets the request refused. Port 1 on the same address counts as another site, and so
    // does "Origin: null".
    EXPECT_EQ(Send(c.method, c.target, self_, c.headers, c.body), k401);
  }
  // A 401 alone would not show that the action was left undone, so the recording, the token file
  // and the settings are checked as well.
  EXPECT_TRUE(Exists(Rec("A_20240101_200000.ts")));
  EXPECT_EQ(FileText(server_->data_dir() + "/" + kTokenFile), token_file);
  const std::string settings = Send("GET", "/api/config", self_, "");
  EXPECT_NE(settings.find(R"("requireLocalToken":false)"), std::string::npos) << settings;

  // The same requests with the token are accepted.
  EXPECT_EQ(ParseReply(Send("GET", "/recordings/A_20240101_200000.ts?token=" + token_, self_,
                            "Referer: http://evil.example/page\r\n"))
                .body,
            "ts");
  // Comes after the download, which still needs the file. The foreign Origin is sent again, so the
  // bearer token is what makes the difference.
  EXPECT_EQ(Send("POST", "/api/recordings/delete-all", self_, evil + Bearer()), ack_);
  EXPECT_FALSE(Exists(Rec("A_20240101_200000.ts")));
}

TEST_F(BrowserRequestTest, RebindingHostNeedsTheToken) {
  const std::string doc = TokenResponse(false, token_);
  const std::string port = ":" + std::to_string(server_->port());
  // Origin and Host agree under this name, so comparing the two would not reveal the foreign page;
  // the host name itself has to be refused.
  const std::string rebound = "evil.example" + port;
  EXPECT_EQ(Send("GET", "/api/token", rebound, "Origin: http://" + rebound + "\r\n"), k401);
  EXPECT_EQ(Send("GET", "/api/token", rebound, ""), k401);
  EXPECT_EQ(Send("POST", "/api/record/stop", rebound, "Origin: http://" + rebound + "\r\n"), k401);
  EXPECT_EQ(Send("GET", "/api/token", rebound, Bearer()), doc);
  EXPECT_EQ(Send("GET", "/api/token?token=" + token_, rebound, ""), doc);

  // Names of the local network, and the public hosts of the launch
  // configuration and of the settings.
  for (const std::string& host : {"nas" + port, "nas.local" + port, "nas.home.arpa" + port,
                                  "localhost" + port, "NAS.example.com" + port}) {
    SCOPED_TRACE(host);
    // Accepted without a token. The upper-case "NAS.example.com" with a port matches PUBLIC_HOST,
    // which has neither: case and port do not count.
    EXPECT_EQ(Send("GET", "/api/token", host, "Origin: http://" + host + "\r\n"), doc);
  }
  const std::string media = "media.example.org" + port;
  // Refused first, so that the success after the settings change is due to the new publicHost.
  EXPECT_EQ(Send("GET", "/api/token", media, ""), k401);
  const std::string set = R"({"publicHost":"media.example.org"})";
  EXPECT_EQ(ParseReply(Send("POST", "/api/config", self_, "", set)).status, 200);
  EXPECT_EQ(Send("GET", "/api/token", media, ""), doc);
  // The host from the launch stays valid: the one in the settings adds to it rather than replacing
  // it.
  EXPECT_EQ(Send("GET", "/api/token", "nas.example.com" + port, ""), doc);
}

// The other side of the two tests above: what the server's own page, a player and a typed address
// send must keep working without a token.
TEST_F(BrowserRequestTest, PageAndPlayerUnaffected) {
  const std::string own = "Origin: http://" + self_ + "\r\n";
  const std::string doc = TokenResponse(false, token_);
  EXPECT_EQ(Send("POST", "/api/record/stop", self_, own), ack_);
  // No recording has this name; the delete is acknowledged all the same, so the reply shows that
  // the request was admitted.
  EXPECT_EQ(Send("POST", "/api/recordings/delete", self_, own, R"({"filename":"none.ts"})"), ack_);
  // The Referer carries a path, so just its host and port can be compared with Host.
  EXPECT_EQ(Send("GET", "/api/token", self_, "Referer: http://" + self_ + "/ui\r\n"), doc);
  EXPECT_EQ(Send("GET", "/api/token", self_, ""), doc);  // the player app
  // A numeric address passes even though it is not the one the server was reached at: rebinding
  // needs a DNS name, and an address in Host is none.
  EXPECT_EQ(Send("GET", "/api/token", "192.168.1.5:9090", ""), doc);
  // What a browser sends with the page's own requests, and with an address
  // the user typed.
  EXPECT_EQ(Send("GET", "/api/token", self_, own + "Sec-Fetch-Site: same-origin\r\n"), doc);
  EXPECT_EQ(Send("GET", "/api/token", self_, "Sec-Fetch-Site: none\r\n"), doc);
}

}  // namespace
}  // namespace lumra::e2e
