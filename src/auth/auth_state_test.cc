// The account in force, its file and the session tokens: real files in a
// temporary directory, expiries on a clock the test moves.
#include "auth/auth_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock_testing.h"
#include "base/files.h"
#include "testing/log_lines.h"
#include "testing/temp_dir.h"

namespace lumra::auth {
namespace {

using namespace std::chrono_literals;

// Few rounds keep the tests quick; the number also shows up in the expected file text as
// "iterations":1000.
constexpr int64_t kTestIterations = 1000;

class AuthStateTest : public ::testing::Test {
 protected:
  AuthStateTest() : state_(Make()) {}

  // Every instance made here shares the directory and the clock, so a second one followed by
  // loadAuthConfig stands for a restart of the server.
  std::unique_ptr<authState> Make(int64_t iterations = kTestIterations,
                                   AuthOptions::DigestFunction digest = PasswordDigest) {
    AuthOptions o;
    o.data_dir = dir_.path();
    o.clock = &clock_;
    o.iterations = iterations;
    o.digest = std::move(digest);
    return std::make_unique<authState>(o);
  }
  std::string FilePath() const { return dir_.Sub("auth.json"); }
  // A read error comes back in angle brackets, so a failed comparison prints the reason and cannot
  // be mistaken for JSON.
  std::string FileText() const {
    Result<std::string> text = ReadFile(FilePath());
    return text ? *text : "<" + text.error().message() + ">";
  }
  // Gives the permission bits alone, or -1 when the file is missing, which the start-up test uses
  // as proof that nothing was written.
  int FileMode() const {
    struct stat st;
    return ::stat(FilePath().c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
  // After a failed issue the empty text is returned, which validAuthToken refuses, so later checks
  // fail too.
  std::string Issue() {
    Result<std::string> token = state_->issueAuthToken();
    EXPECT_TRUE(token);
    return token ? *token : "";
  }

  // The order matters: Make uses the directory and the clock while state_ is being constructed,
  // and the state, which refers to the clock, is destroyed before them.
  testing::TempDir dir_;
  ManualClock clock_;
  std::unique_ptr<authState> state_;
};

TEST_F(AuthStateTest, SetupSavesAPbkdf2RecordAndVerifiesExactly) {
  EXPECT_FALSE(state_->authEnabled());
  ASSERT_TRUE(state_->setAuth("admin", "pw").ok());
  EXPECT_TRUE(state_->authEnabled());
  const authConfig c = state_->Config();
  // The expected text is built from the record in memory, so this also shows that the file and the
  // account in force agree.
  EXPECT_EQ(FileText(), R"({"enabled":true,"username":"admin","salt":")" + c.Salt +
                            R"(","hash":")" + c.Hash + R"(","iterations":1000})");
  EXPECT_EQ(FileMode(), 0600);
  EXPECT_EQ(c.Salt.size(), 32u);
  // The digest is computed again from the stored salt, which proves that salt and hash belong
  // together.
  EXPECT_EQ(HashPasswordPBKDF2(c.Salt, "pw", kTestIterations), c.Hash);

  EXPECT_TRUE(state_->verifyCredentials("admin", "pw"));
  // Names and passwords match byte for byte here: letter case counts, and the trailing space in
  // "pw " is not trimmed away.
  EXPECT_FALSE(state_->verifyCredentials("Admin", "pw"));
  EXPECT_FALSE(state_->verifyCredentials("admin", "PW"));
  EXPECT_FALSE(state_->verifyCredentials("admin", "pw "));

  // The same password again: a new salt, a new digest.
  ASSERT_TRUE(state_->setAuth("admin", "pw").ok());
  EXPECT_NE(state_->Config().Salt, c.Salt);
  EXPECT_NE(state_->Config().Hash, c.Hash);
}

TEST_F(AuthStateTest, MarkupInNameAndPasswordSurvivesTheFileAndARestart) {
  ASSERT_TRUE(state_->setAuth("a&b", "a&b").ok());
  EXPECT_NE(FileText().find(R"("username":"a\u0026b")"), std::string::npos) << FileText();
  // The first instance never hands over its account; the new one knows only what the file holds.
  std::unique_ptr<authState> restarted = Make();
  restarted->loadAuthConfig();
  EXPECT_TRUE(restarted->authEnabled());
  EXPECT_TRUE(restarted->verifyCredentials("a&b", "a&b"));
  EXPECT_FALSE(restarted->verifyCredentials("a\\u0026b", "a&b"));
}

TEST_F(AuthStateTest, OlderSha256RecordLogsInAndIsRewrittenAsPbkdf2) {
  // There is no "iterations" member, so the record decodes with a count of 0, the mark of the
  // salted SHA-256 form.
  const std::string legacy = R"({"enabled":true,"username":"old","salt":"legacysalt","hash":")" +
                             hashPassword("legacysalt", "pw") + R"("})";
  ASSERT_TRUE(WriteFileReplacing(FilePath(), legacy, 0600).ok());
  state_->loadAuthConfig();
  // Issued before the rewrite, to see at the end whether the rewrite revokes it.
  const std::string session = Issue();

  // A failed login leaves the record alone.
  EXPECT_FALSE(state_->verifyCredentials("old", "wrong"));
  EXPECT_EQ(FileText(), legacy);

  // The rewrite happens inside this call, so the file can be read right after it.
  EXPECT_TRUE(state_->verifyCredentials("old", "pw"));
  Result<authConfig> saved = DecodeAuthConfig(FileText());
  ASSERT_TRUE(saved) << FileText();
  EXPECT_EQ(saved->Iterations, kTestIterations);
  EXPECT_EQ(saved->Username, "old");
  EXPECT_EQ(saved->Hash, HashPasswordPBKDF2(saved->Salt, "pw", kTestIterations));
  EXPECT_EQ(state_->Config(), *saved);
  EXPECT_EQ(FileMode(), 0600);
  // This check runs against the new PBKDF2 digest, whereas the one before the rewrite used the
  // SHA-256 one.
  EXPECT_TRUE(state_->verifyCredentials("old", "pw"));
  EXPECT_FALSE(state_->verifyCredentials("old", "wrong"));
  // Rewriting the digest is no change of account: sessions stay.
  EXPECT_TRUE(state_->validAuthToken(session));
}

TEST_F(AuthStateTest, SessionExpiresTwelveHoursAfterIssueOnTheSteadyClock) {
  const std::string token = Issue();
  EXPECT_EQ(token.size(), kSessionTokenLength);
  // The steps add up to 11:59, then exactly 12:00, where now equals the expiry and the token still
  // passes, then one second beyond, where it fails.
  clock_.Advance(11h + 59min);
  EXPECT_TRUE(state_->validAuthToken(token));
  clock_.Advance(1min);
  EXPECT_TRUE(state_->validAuthToken(token));  // valid up to its expiry
  clock_.Advance(1s);
  EXPECT_FALSE(state_->validAuthToken(token));
  EXPECT_EQ(state_->SessionCount(), 0u);  // removed when presented
}

TEST_F(AuthStateTest, RevokedTokenIsInvalidAtOnce) {
  const std::string a = Issue(), b = Issue();
  state_->revokeAuthToken(a);
  EXPECT_FALSE(state_->validAuthToken(a));
  EXPECT_TRUE(state_->validAuthToken(b));
  // None of these three calls names a held token, the last because it is already revoked, so only
  // b remains.
  state_->revokeAuthToken("");
  state_->revokeAuthToken("never-issued");
  state_->revokeAuthToken(a);
  EXPECT_EQ(state_->SessionCount(), 1u);
  EXPECT_FALSE(state_->validAuthToken(""));
}

TEST_F(AuthStateTest, TableDropsExpiredTokensAtIssueAndTheOldestBeyondAThousand) {
  const std::string first = Issue();
  clock_.Advance(1s);
  const std::string second = Issue();
  // Two tokens exist already and the loop adds 998, which fills the table to 1,000 without
  // evicting one. The next issue then has to drop exactly the first.
  for (size_t i = 2; i < kMaxSessions; ++i) Issue();
  EXPECT_EQ(state_->SessionCount(), kMaxSessions);
  const std::string newest = Issue();
  EXPECT_EQ(state_->SessionCount(), kMaxSessions);
  EXPECT_FALSE(state_->validAuthToken(first));
  EXPECT_TRUE(state_->validAuthToken(second));
  EXPECT_TRUE(state_->validAuthToken(newest));

  // Expired tokens nobody presents again go at the next issue.
  clock_.Advance(kSessionLifetime + 1s);
  const std::string fresh = Issue();
  EXPECT_EQ(state_->SessionCount(), 1u);
  EXPECT_TRUE(state_->validAuthToken(fresh));
}

// Issued from several threads at once, the table still holds exactly the
// newest thousand: of each thread's tokens, the valid ones are its latest.
TEST_F(AuthStateTest, ConcurrentIssuesKeepTheNewestThousand) {
  // Four threads issue 1,600 tokens in total, so 600 have to be evicted while the issuing goes on.
  constexpr int kThreads = 4, kEach = 400;
  std::vector<std::vector<std::string>> issued(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads spin until go is set, so that their issues overlap instead of running one after
    // another.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        Result<std::string> token = state_->issueAuthToken();
        if (!token) continue;
        // Each thread appends only to its own list, which needs no lock and keeps that thread's
        // tokens in their order of issue.
        issued[t].push_back(*token);
        // Lookups are mixed in, eight per thread, so that reads and evictions also meet on the
        // table.
        if (i % 50 == 0) state_->validAuthToken(*token);
      }
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(state_->SessionCount(), kMaxSessions);
  size_t valid = 0;
  for (const std::vector<std::string>& tokens : issued) {
    // A failed issue is skipped in the thread and shows up here as a short list.
    ASSERT_EQ(tokens.size(), static_cast<size_t>(kEach));
    // Eviction goes by age, so a thread's surviving tokens must form an unbroken tail of its list.
    // If none survived, the tail is empty and adds 0.
    auto first_valid = std::find_if(tokens.begin(), tokens.end(), [&](const std::string& t) {
      return state_->validAuthToken(t);
    });
    const auto later_valid = std::all_of(
        first_valid, tokens.end(), [&](const std::string& t) { return state_->validAuthToken(t); });
    EXPECT_TRUE(later_valid);
    valid += static_cast<size_t>(tokens.end() - first_valid);
  }
  // The clock never moves in this test, so nothing expires, and the tails together must make up
  // the full table.
  EXPECT_EQ(valid, kMaxSessions);
}

TEST_F(AuthStateTest, ChangingTheAccountRevokesEverySessionButThePresentedOne) {
  ASSERT_TRUE(state_->setAuth("admin", "old").ok());
  const std::string mine = Issue(), stolen = Issue();
  // The presented token is passed as keep_token, which alone spares it; the unchanged user name
  // makes no difference.
  ASSERT_TRUE(state_->setAuth("admin", "new", mine).ok());
  EXPECT_TRUE(state_->validAuthToken(mine));
  EXPECT_FALSE(state_->validAuthToken(stolen));
  EXPECT_EQ(state_->SessionCount(), 1u);
}

TEST_F(AuthStateTest, FailedSaveLeavesTheOldAccountAndItsSessions) {
  ASSERT_TRUE(state_->setAuth("admin", "old").ok());
  const authConfig before = state_->Config();
  const std::string session = Issue(), other = Issue();
  // A directory where the file must go: the rename onto it fails.
  ASSERT_EQ(::unlink(FilePath().c_str()), 0);
  // The unlink makes room for a directory of the same name. Reading it back cannot yield the new
  // bytes either, so Replace returns the error before it touches memory.
  ASSERT_EQ(::mkdir(FilePath().c_str(), 0700), 0);

  // The call would spare session even if it succeeded, so the check below looks at other, which a
  // successful change would have revoked.
  EXPECT_FALSE(state_->setAuth("intruder", "new", session).ok());
  EXPECT_EQ(state_->Config(), before);
  EXPECT_TRUE(state_->verifyCredentials("admin", "old"));
  EXPECT_FALSE(state_->verifyCredentials("intruder", "new"));
  EXPECT_TRUE(state_->validAuthToken(other));
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  // The one entry is the directory made above.
  EXPECT_EQ(names, std::vector<std::string>{"auth.json"});
}

TEST_F(AuthStateTest, StartWithoutAUsableFileLeavesLoginDisabledAndWritesNothing) {
  const struct {
    const char* name;
    const char* content;  // nullptr: no file
    bool warns;
  } cases[] = {
      {"missing", nullptr, false},
      {"not JSON", "{\"enabled\":tru", true},
      {"wrong type", R"({"enabled":"yes","username":"u","salt":"s","hash":"h"})", true},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(FilePath().c_str());
    if (c.content != nullptr) {
      ASSERT_TRUE(WriteFileReplacing(FilePath(), c.content, 0600).ok());
    }
    // Capture starts before the instance exists, and anew for each case, so a warning from one
    // case cannot count for the next.
    testing::LogLines log;
    std::unique_ptr<authState> state = Make();
    state->loadAuthConfig();
    EXPECT_FALSE(state->authEnabled());
    // Without an enabled account the check fails at once, even for "u", the name in the file with
    // the wrong type.
    EXPECT_FALSE(state->verifyCredentials("u", "pw"));
    if (c.content == nullptr) {
      EXPECT_EQ(FileMode(), -1);
    } else {
      EXPECT_EQ(FileText(), c.content);
    }
    const std::vector<std::string> lines = log.lines();
    const bool warned = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("warning: ") && l.find("auth.json") != std::string::npos;
    });
    // The comparison works both ways: a missing file must stay silent, and the others must produce
    // a warning that names the file.
    EXPECT_EQ(warned, c.warns) << log.All();
  }
}

// A wrong user name costs the same password digest as a wrong password, so
// the name cannot be found by timing the answers: every verification runs
// the digest exactly once, whatever matches.
TEST_F(AuthStateTest, EveryVerificationRunsTheDigestOnceWhateverMatches) {
  std::atomic<int> digests{0};
  // The wrapper counts calls and passes the arguments on unchanged, so the verification results
  // are the real ones.
  state_ = Make(kTestIterations, [&](std::string_view salt, std::string_view password,
                                     int64_t iterations) {
    ++digests;
    return PasswordDigest(salt, password, iterations);
  });
  ASSERT_TRUE(state_->setAuth("admin", "pw").ok());
  const struct {
    const char *name, *password;
    bool ok;
  } cases[] = {
      {"admin", "pw", true},       {"someone", "pw", false}, {"admin", "nope", false},
      {"someone", "nope", false},  {"", "", false},          {"Admin", "pw", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.password);
    // Reset for each case, since setAuth and the case before also ran the digest.
    digests = 0;
    EXPECT_EQ(state_->verifyCredentials(c.name, c.password), c.ok);
    EXPECT_EQ(digests.load(), 1);
  }
}

// AuthDigestGate holds the first digest that reaches it until Release: a
// password being checked or set stays "in progress" as long as a test needs.
class AuthDigestGate {
 public:
  AuthOptions::DigestFunction Function() {
    return [this](std::string_view salt, std::string_view password, int64_t iterations) {
      std::unique_lock lock(mu_);
      if (armed_) {
        // Disarmed by the first caller, so a second digest started meanwhile passes straight
        // through.
        armed_ = false;
        entered_ = true;
        cv_.notify_all();
        // Waiting gives up mu_, which lets other digests and Release in. The limit of 60 s keeps a
        // test that never releases from hanging.
        cv_.wait_for(lock, 60s, [this] { return released_; });
      }
      return PasswordDigest(salt, password, iterations);
    };
  }
  // released_ is not reset, so a gate holds a digest once; arming it again after Release would no
  // longer stop one.
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
    entered_ = false;
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    // The predicate is checked first, so it does not matter if the digest arrived before this
    // call.
    return cv_.wait_for(lock, 10s, [this] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, entered_ = false, released_ = false;
};

// A digest in progress (a login's check or a new password's) holds no lock
// that the session checks, token issue or another login need: they all
// finish while it is held.
TEST_F(AuthStateTest, ADigestInProgressHoldsNoLock) {
  const struct {
    const char* name;
    std::function<void(authState&)> slow;
  } cases[] = {
      {"login check", [](authState& s) { EXPECT_FALSE(s.verifyCredentials("admin", "wrong")); }},
      {"new password", [](authState& s) { EXPECT_TRUE(s.setAuth("admin", "pw", "").ok()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthDigestGate gate;
    state_ = Make(kTestIterations, gate.Function());
    // The gate is not armed yet, so this setup runs through undisturbed.
    ASSERT_TRUE(state_->setAuth("admin", "pw").ok());
    const std::string token = Issue();
    gate.Arm();
    std::thread slow([&] { c.slow(*state_); });
    // From here on the slow call is known to be inside its digest, so a lock it held would block
    // the calls below.
    ASSERT_TRUE(gate.WaitEntered());

    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread others([&] {
      EXPECT_TRUE(state_->validAuthToken(token));
      EXPECT_TRUE(state_->authEnabled());
      EXPECT_TRUE(state_->issueAuthToken());
      EXPECT_EQ(state_->Config().Username, "admin");
      // This one needs a digest of its own, which the gate lets pass because it stops only the
      // first.
      EXPECT_TRUE(state_->verifyCredentials("admin", "pw"));
      state_->revokeAuthToken(token);
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    });
    {
      std::unique_lock lock(mu);
      // The 10 s limit is well below the gate's 60 s, so a blocked call is reported while the
      // digest is still held.
      EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return done; }))
          << "a call waited for the digest in progress";
    }
    // Released only after that wait. In the second case setAuth then revokes all sessions, which
    // must not happen before the other thread has checked its token.
    gate.Release();
    slow.join();
    others.join();
  }
}

}  // namespace
}  // namespace lumra::auth
