// The account endpoints of the real server: every path and method with the
// bytes of each answer, the session header rule of the setup, the access
// token in front of all of them, sessions across a restart, the lockout of
// an address that guesses, and a setup whose save fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "e2e/client.h"
#include "e2e/expected.h"
#include "e2e/netns.h"
#include "e2e/server_process.h"

namespace lumra::e2e {
namespace {

using namespace std::chrono_literals;

// Builds the whole 200 reply, headers included, so that the tests compare raw bytes and a changed
// header, header order or length fails them. Content-Length is taken from the body: {"ok":true}
// gives 11.
std::string AuthJsonReply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}
const std::string kAuthOk = AuthJsonReply(R"({"ok":true})");
const std::string kAuthEnabled = AuthJsonReply(R"({"enabled":true})");
const std::string kAuthDisabled = AuthJsonReply(R"({"enabled":false})");

// One request; GET carries no body (the server reads none for it).
std::string AuthRequest(const std::string& method, const std::string& target,
                        const std::string& body = "", const std::string& headers = "") {
  // Each entry in headers must end with its own CRLF, because the blank line that closes the
  // header block is appended straight after them.
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers;
  // Other methods announce a length even for an empty body, as "Content-Length: 0".
  if (method != "GET") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + (method == "GET" ? "" : body);
}

// The values are pasted in without JSON escaping, so a caller may pass an escape sequence on
// purpose, but a bare quote or backslash would break the body.
std::string AuthBody(const std::string& user, const std::string& password) {
  return R"({"username":")" + user + R"(","password":")" + password + R"("})";
}

// Returns a complete header line with its CRLF, ready to be passed as the headers argument of
// AuthRequest.
std::string AuthSession(const std::string& token) { return "x-lumra-ui: " + token + "\r\n"; }

// The token of a login answer; empty (and a failure) for anything else.
std::string AuthTokenOf(const std::string& raw) {
  const HttpReply r = ParseReply(raw);
  const std::string prefix = R"({"token":")", suffix = R"("})";
  const std::string& b = r.body;
  // The exact size is checked before anything is cut out: 10 characters of prefix, 43 of token and
  // 2 of suffix make a body of 55.
  if (r.status == 200 && b.size() == prefix.size() + 43 + suffix.size() && b.starts_with(prefix) &&
      b.ends_with(suffix)) {
    const std::string token = b.substr(prefix.size(), 43);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // Rebuilding the reply from its own body and comparing it with raw also pins the status line
    // and headers, which the checks on the body don't cover.
    if (token.find_first_not_of(alphabet) == std::string::npos && raw == AuthJsonReply(b)) {
      return token;
    }
  }
  // This failure isn't fatal, so the calling test runs on with an empty token; callers that depend
  // on the token check for that themselves.
  ADD_FAILURE() << "not a login answer: " << raw;
  return "";
}

// Each request from a fresh loopback address, so that neither the admission
// limits nor the login lockout of one address take part.
struct AuthClient {
  int port;
  std::string operator()(const std::string& method, const std::string& target,
                         const std::string& body = "", const std::string& headers = "") const {
    // Since the source address changes with each call, the wrong passwords sent through this
    // client don't add up to a lockout. A test about one address has to call Exchange itself.
    return Exchange(port, AuthRequest(method, target, body, headers), false, NextLoopbackSource());
  }
  std::string Login(const std::string& user, const std::string& password) const {
    return AuthTokenOf((*this)("POST", "/api/auth/login", AuthBody(user, password)));
  }
};

// The order of the fields is the order of the braces in the tables below; want holds the complete
// raw reply, not just a status.
struct AuthCase {
  std::string method, target, body, headers, want;
};

// The cases run in order against one server, so a case that changes state affects those after it.
// A mismatch doesn't stop the run, and the trace names the request that failed.
void ExpectAuthAnswers(const AuthClient& send, const std::vector<AuthCase>& cases) {
  for (const AuthCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body + " " + c.headers);
    EXPECT_EQ(send(c.method, c.target, c.body, c.headers), c.want);
  }
}

TEST(AuthEndpoints, EveryPathAndMethodFromNoAccountToAChangedOne) {
  ServerProcess server;
  const AuthClient send{server.port()};
  const std::string good = AuthBody("admin", "s3cret");
  {
    SCOPED_TRACE("no account");
    // Without an account a login is answered 400 whatever its credentials, while a logout succeeds
    // even with a token that was never issued. Paths match exactly: another case or a trailing
    // slash gives 404.
    const std::vector<AuthCase> no_account = {
        {"GET", "/api/auth/status", "", "", kAuthDisabled},
        {"POST", "/api/auth/status", "", "", kAuthDisabled},
        {"PUT", "/api/auth/status", "", "", kAuthDisabled},
        {"POST", "/api/auth/login", good, "", k400},
        {"PUT", "/api/auth/login", good, "", k400},
        {"GET", "/api/auth/login", "", "", k400},
        {"GET", "/api/auth/logout", "", "", kAuthOk},
        {"POST", "/api/auth/logout", "", AuthSession("never-issued"), kAuthOk},
        {"PUT", "/api/auth/logout", "", "", kAuthOk},
        {"GET", "/api/auth/setup", "", "", k400},
        {"POST", "/api/auth/setup", AuthBody("   ", "pw"), "", k400},
        {"POST", "/api/auth/setup", "not json", "", k400},
        {"GET", "/api/auth/other", "", "", k404},
        {"POST", "/api/auth/", "", "", k404},
        {"GET", "/api/auth/Status", "", "", k404},
        {"GET", "/api/auth/status/", "", "", k404},
    };
    ExpectAuthAnswers(send, no_account);
    // Asked again to show that none of the refused setups above left an account behind.
    EXPECT_EQ(send("GET", "/api/auth/status"), kAuthDisabled);
  }
  // The first setup asks for no session; spaces around name and password
  // are dropped.
  ASSERT_EQ(send("POST", "/api/auth/setup", AuthBody(" admin ", " s3cret ")), kAuthOk);
  const std::string first = send.Login("admin", "s3cret");
  // The doubled backslash puts the two characters \t into the JSON, which the server decodes to a
  // tab; the login therefore shows that a trailing tab is dropped like a space.
  const std::string second = send.Login("admin", " s3cret\\t");
  ASSERT_FALSE(first.empty() || second.empty());
  EXPECT_NE(first, second);
  {
    SCOPED_TRACE("account set up");
    // With an account in force, a setup without a valid session gets 401, and a token that lacks
    // its first character counts as invalid. Wrong passwords and unknown names get the same 401,
    // and the name is case-sensitive, whereas a login body without credentials gets 400.
    const std::vector<AuthCase> set_up = {
        {"GET", "/api/auth/status", "", "", kAuthEnabled},
        {"POST", "/api/auth/setup", good, "", k401},
        {"POST", "/api/auth/setup", good, AuthSession("bogus"), k401},
        {"PUT", "/api/auth/setup", good, AuthSession(first.substr(1)), k401},
        {"GET", "/api/auth/login", "", "", k400},
        {"POST", "/api/auth/login", "{}", "", k400},
        {"POST", "/api/auth/login", AuthBody("admin", "wrong"), "", k401},
        {"POST", "/api/auth/login", AuthBody("Admin", "s3cret"), "", k401},
        {"PUT", "/api/auth/login", AuthBody("nobody", "s3cret"), "", k401},
        // A valid session passes the header check; the body is then read.
        {"POST", "/api/auth/setup", AuthBody("admin", "  "), AuthSession(first), k400},
    };
    ExpectAuthAnswers(send, set_up);
    EXPECT_FALSE(AuthTokenOf(send("PUT", "/api/auth/login", good)).empty());
  }
  // A change through the first session (header name in capitals) ends
  // every other session.
  ASSERT_EQ(
      send("POST", "/api/auth/setup", AuthBody("root", "n3w"), "X-LUMRA-UI: " + first + "\r\n"),
      kAuthOk);
  {
    SCOPED_TRACE("account changed");
    // A setup with a blank password serves as a probe for a session: 400 means that the session
    // was accepted and only the body refused, 401 that the session is gone. It leaves the account
    // as it is either way.
    const std::vector<AuthCase> changed = {
        {"POST", "/api/auth/setup", AuthBody("x", "  "), AuthSession(first), k400},
        {"POST", "/api/auth/setup", good, AuthSession(second), k401},
        {"POST", "/api/auth/login", good, "", k401},
    };
    ExpectAuthAnswers(send, changed);
    EXPECT_FALSE(send.Login("root", "n3w").empty());
  }
  // Logout forgets the session it names, and only that one.
  const std::string third = send.Login("root", "n3w");
  EXPECT_EQ(send("POST", "/api/auth/logout", "", AuthSession(first)), kAuthOk);
  // The body is a valid one, so 401 can only come from the session that was just logged out.
  EXPECT_EQ(send("POST", "/api/auth/setup", good, AuthSession(first)), k401);
  EXPECT_EQ(send("POST", "/api/auth/setup", AuthBody("x", "  "), AuthSession(third)), k400);
}

TEST(AuthEndpoints, AccessTokenIsCheckedBeforeEveryOne) {
  TempDir dirs;
  const std::string data = dirs.Sub("data");
  ASSERT_TRUE(MakeDirs(data).ok());
  // The setting has to be on disk before the server starts below, as the test passes it in no
  // other way.
  ASSERT_TRUE(
      WriteFileReplacing(data + "/config.json", R"({"requireLocalToken":true})", 0600).ok());
  ServerOptions o;
  o.data_dir = data;
  o.recordings_dir = dirs.Sub("recordings");
  ServerProcess server(o);
  Result<std::string> file = ReadFile(data + "/access_token.json");
  ASSERT_TRUE(file);
  // The text before the token, {"token":", is 10 characters long, hence the offset.
  const std::string token = file->substr(10, 64);  // {"token":"<64 digits>"}
  const AuthClient send{server.port()};
  const std::string body = AuthBody("admin", "pw");
  // Without the token even an unknown path gets 401, so 404 appears only behind the gate. The
  // order matters: the login with the token gets 400 because no account exists yet, and the setup
  // near the end turns the last status from disabled to enabled.
  const std::vector<AuthCase> gate = {
      {"GET", "/api/auth/status", "", "", k401},
      {"POST", "/api/auth/login", body, "", k401},
      {"POST", "/api/auth/setup", body, "", k401},
      {"POST", "/api/auth/logout", "", "", k401},
      {"GET", "/api/auth/nothing", "", "", k401},
      {"GET", "/api/auth/status?token=" + token, "", "", kAuthDisabled},
      {"POST", "/api/auth/login", body, "Authorization: Bearer " + token + "\r\n", k400},
      {"POST", "/api/auth/logout?token=" + token, "", "", kAuthOk},
      {"GET", "/api/auth/nothing?token=" + token, "", "", k404},
      {"POST", "/api/auth/setup?token=" + token, body, "", kAuthOk},
      {"GET", "/api/auth/status", "", "", k401},
      {"GET", "/api/auth/status?token=" + token, "", "", kAuthEnabled},
  };
  ExpectAuthAnswers(send, gate);
}

// Both servers share one data directory, owned by the test and not by a server, so it outlives the
// first one.
TEST(AuthEndpoints, RestartEndsEverySessionAndKeepsTheAccount) {
  TempDir dirs;
  ServerOptions o;
  o.data_dir = dirs.Sub("data");
  o.recordings_dir = dirs.Sub("recordings");
  std::string session;
  {
    ServerProcess server(o);
    const AuthClient send{server.port()};
    ASSERT_EQ(send("POST", "/api/auth/setup", AuthBody("a&b", "a&b")), kAuthOk);
    session = send.Login("a&b", "a&b");
    // Shows that the session is live just before the stop, so that the 401 after the restart can
    // be put down to the restart.
    ASSERT_EQ(send("POST", "/api/auth/setup", AuthBody("a&b", " "), AuthSession(session)), k400);
    EXPECT_EQ(server.Stop(), 0);
  }
  struct stat st;
  ASSERT_EQ(::stat((o.data_dir + "/auth.json").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions, including setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Result<std::string> file = ReadFile(o.data_dir + "/auth.json");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->starts_with(R"({"enabled":true,"username":"a\u0026b","salt":")")) << *file;

  ServerProcess server(o);
  const AuthClient send{server.port()};
  EXPECT_EQ(send("GET", "/api/auth/status"), kAuthEnabled);
  EXPECT_EQ(send("POST", "/api/auth/setup", AuthBody("a&b", "x"), AuthSession(session)), k401);
  EXPECT_EQ(send("POST", "/api/auth/logout", "", AuthSession(session)), kAuthOk);
  // The old password still works, so the setup refused above didn't change it to "x".
  EXPECT_FALSE(send.Login("a&b", "a&b").empty());
}

TEST(AuthEndpoints, GuessingAddressIsLockedOutAndOthersAreNot) {
  ServerProcess server;
  const AuthClient send{server.port()};
  ASSERT_EQ(send("POST", "/api/auth/setup", AuthBody("admin", "right")), kAuthOk);
  const std::string guesser = "127.0.0.61", other = "127.0.0.62";
  // Keeps the source address fixed, unlike AuthClient, because the failures are counted per
  // address.
  const auto login = [&](const std::string& from, const std::string& password) {
    return Exchange(server.port(),
                    AuthRequest("POST", "/api/auth/login", AuthBody("admin", password)), false,
                    from);
  };
  for (int i = 0; i < 5; ++i) ASSERT_EQ(login(guesser, "wrong"), k401);
  ASSERT_TRUE(server.WaitForOutput(
      "warning: 5 failed logins in a row from 127.0.0.61: its logins are refused for 1 s"));
  // Refused attempts are not counted; the first one after the second of
  // lockout is the 6th failure, which locks the address for 2 s.
  bool sixth = false;
  // A refused attempt and a counted failure both answer 401, so only the log tells them apart.
  // Twelve rounds with pauses of 400 ms last over 4 s, well past the lockout of 1 s.
  for (int i = 0; i < 12 && !sixth; ++i) {
    EXPECT_EQ(login(guesser, "wrong"), k401);
    sixth = server.output().find(
                "6 failed logins in a row from 127.0.0.61: its logins are "
                "refused for 2 s") != std::string::npos;
    if (!sixth) std::this_thread::sleep_for(400ms);
  }
  ASSERT_TRUE(sixth) << server.output();
  // The right password is refused as well while the lockout lasts. The next request, whose body
  // would otherwise get 400, gets 401 too, so the lockout is decided before the body is judged.
  EXPECT_EQ(login(guesser, "right"), k401);
  EXPECT_EQ(Exchange(server.port(), AuthRequest("POST", "/api/auth/login", "{}"), false, guesser),
            k401);
  EXPECT_FALSE(AuthTokenOf(login(other, "right")).empty());
  // Once the lockout is over, the right password gets in.
  std::string answer;
  // Up to 15 tries with pauses of 400 ms span about 6 s, against a lockout of 2 s. Trying early
  // does no harm, as refused attempts neither count nor prolong it.
  for (int i = 0; i < 15; ++i) {
    answer = login(guesser, "right");
    if (answer != k401) break;
    std::this_thread::sleep_for(400ms);
  }
  EXPECT_FALSE(AuthTokenOf(answer).empty());
  // A 7th failure in the log would mean that an attempt made during the lockout had been counted.
  EXPECT_EQ(server.output().find("7 failed logins"), std::string::npos);
}

TEST(AuthEndpoints, SetupWhoseSaveFailsChangesNothing) {
  {
    SCOPED_TRACE("an account in force");
    ServerProcess server;
    const AuthClient send{server.port()};
    ASSERT_EQ(send("POST", "/api/auth/setup", AuthBody("admin", "old")), kAuthOk);
    const std::string session = send.Login("admin", "old");
    // A directory where the account file must go.
    const std::string path = server.data_dir() + "/auth.json";
    // The file has to go first, since mkdir fails on an existing path. The running server keeps
    // its account in memory, so the old login below works without the file.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(send("POST", "/api/auth/setup", AuthBody("admin", "new"), AuthSession(session)),
              k400);
    EXPECT_FALSE(send.Login("admin", "old").empty());
    EXPECT_EQ(send("POST", "/api/auth/login", AuthBody("admin", "new")), k401);
    // The session that asked is still one.
    EXPECT_EQ(send("POST", "/api/auth/setup", AuthBody("admin", " "), AuthSession(session)), k400);
  }
  {
    SCOPED_TRACE("the first account");
    TempDir dirs;
    ServerOptions o;
    o.data_dir = dirs.Sub("data");
    o.recordings_dir = dirs.Sub("recordings");
    // Creates the data directory and, inside it, a directory named like the account file, so the
    // server already meets it at startup.
    ASSERT_TRUE(MakeDirs(o.data_dir + "/auth.json").ok());
    ServerProcess server(o);
    const AuthClient send{server.port()};
    EXPECT_TRUE(server.WaitForOutput("warning: account file unreadable"));
    // The failed save must not leave an account in memory either: the status stays disabled, and
    // the login gets the 400 of a server without an account.
    EXPECT_EQ(send("POST", "/api/auth/setup", AuthBody("admin", "pw")), k400);
    EXPECT_EQ(send("GET", "/api/auth/status"), kAuthDisabled);
    EXPECT_EQ(send("POST", "/api/auth/login", AuthBody("admin", "pw")), k400);
  }
}

TEST(AuthEndpoints, UndecodableAccountFileIsReportedAndLeftAlone) {
  TempDir dirs;
  ServerOptions o;
  o.data_dir = dirs.Sub("data");
  o.recordings_dir = dirs.Sub("recordings");
  const std::string path = o.data_dir + "/auth.json";
  // The JSON breaks off after the salt key. Although the readable part says enabled, the server
  // must treat this as no account.
  const std::string broken = R"({"enabled":true,"username":"admin","salt":)";
  ASSERT_TRUE(MakeDirs(o.data_dir).ok());
  ASSERT_TRUE(WriteFileReplacing(path, broken, 0600).ok());
  ServerProcess server(o);
  const AuthClient send{server.port()};
  EXPECT_TRUE(server.WaitForOutput("warning: account file " + path + " does not decode"));
  EXPECT_EQ(send("GET", "/api/auth/status"), kAuthDisabled);
  // Compares the bytes after startup and a request, so a server that replaced the damaged file
  // with a fresh one would fail here.
  EXPECT_EQ(*ReadFile(path), broken);
}

}  // namespace
}  // namespace lumra::e2e
