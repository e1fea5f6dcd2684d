// authState owns the one user account and the session tokens of the
// management page.
//
// The account lives in "auth.json" in the data directory. A change is saved
// first (a temporary file, flushed, renamed into place, permissions 0600)
// and takes effect in memory only once the file holds it, so a failed save
// leaves the old account in force. New passwords are kept as
// PBKDF2-HMAC-SHA256 digests; a record from an older version (salted
// SHA-256, no "iterations" member) still verifies and is rewritten as PBKDF2
// at its next successful login.
//
// Session tokens live in memory only: 43 random characters, valid for 12
// hours from issue on the steady clock (setting the system time moves no
// expiry). At most 1,000 are held: expired ones are dropped at each issue,
// then the oldest while the table is full. Changing the account revokes
// every session but the one that made the change.
//
// Locks: mu_ guards the account in force and the session tokens, each hold
// short (no hashing, no file access under it). save_mu_ serialises the
// changes of the account and is held across the file write, so the file
// always ends with the account in force; mu_ is taken inside it for the
// swap, never the other way round. The login throttle has its own lock.
// No other subsystem's lock is ever taken under either.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "auth/account.h"
#include "auth/login_throttle.h"
#include "auth/password.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/status.h"

namespace lumra::auth {

// A session token's lifetime, and how many are held at most.
inline constexpr std::chrono::hours kSessionLifetime{12};
inline constexpr size_t kMaxSessions = 1000;

struct AuthOptions {
  std::string data_dir;  // holds "auth.json"
  const Clock* clock = &Clock::Real();
  // PBKDF2 rounds for new passwords, at least 1 (tests use fewer).
  int64_t iterations = kPBKDF2Iterations;
  // The password digest of a record with this salt and iteration count;
  // tests wrap it to see when and how often it runs.
  using DigestFunction = std::function<std::optional<std::string>(
      std::string_view salt, std::string_view password, int64_t iterations)>;
  DigestFunction digest = PasswordDigest;
};

class authState {
 public:
  explicit authState(AuthOptions options);
  authState(const authState&) = delete;
  authState& operator=(const authState&) = delete;

  // loadAuthConfig puts the account of "auth.json" in force; called once at
  // start. A missing file leaves login disabled; a file that cannot be
  // read or decoded does too, with a "warning:" line. Never writes.
  void loadAuthConfig() EXCLUDES(mu_, save_mu_);

  // authEnabled is true once an account is set up.
  bool authEnabled() const EXCLUDES(mu_);

  // setAuth makes (or replaces) the account with a new salt and a PBKDF2
  // digest, saves it, and only then puts it in force and revokes every
  // session token except keep_token. A random-source or save error is
  // returned with nothing changed.
  Status setAuth(std::string_view username, std::string_view password,
                 std::string_view keep_token = {}) EXCLUDES(mu_, save_mu_);

  // verifyCredentials is true when the name and password match the account.
  // The digest is always computed, then name and digest are compared
  // together in constant time, so neither a wrong name nor the place of a
  // difference shows in the time taken. A match on an older record rewrites
  // it as PBKDF2 (a failure to do so is logged; the match stands).
  bool verifyCredentials(std::string_view username, std::string_view password)
      EXCLUDES(mu_, save_mu_);

  // login checks a login from address through the throttle: the error
  // has the code kPermissionDenied when the address is locked out or the
  // credentials do not match, kInternal when no token could be made.
  Result<std::string> login(const std::string& address, std::string_view username,
                            std::string_view password) EXCLUDES(mu_, save_mu_);
  // LoginLockedOut is true while logins from address are refused.
  bool LoginLockedOut(const std::string& address) { return throttle_.LockedOut(address); }

  // issueAuthToken stores and returns a new session token.
  Result<std::string> issueAuthToken() EXCLUDES(mu_);
  // validAuthToken is true for a token issued, not revoked and not expired;
  // an expired token is forgotten when presented.
  bool validAuthToken(std::string_view token) EXCLUDES(mu_);
  // revokeAuthToken forgets a token; unknown or empty tokens change nothing.
  void revokeAuthToken(std::string_view token) EXCLUDES(mu_);

  // For tests and the status of the module: the account in force and the
  // number of session tokens held.
  authConfig Config() const EXCLUDES(mu_);
  size_t SessionCount() const EXCLUDES(mu_);

 private:
  // Replace saves next and puts it in force, under save_mu_. With
  // `expected`, nothing happens (ok) unless the account in force is still
  // that one. With revoke, every session token but keep_token is revoked.
  Status Replace(const authConfig& next, const authConfig* expected, bool revoke,
                 std::string_view keep_token) EXCLUDES(mu_, save_mu_);
  // Upgrade rewrites an older record, verified with password, as PBKDF2.
  void Upgrade(const authConfig& verified, std::string_view password) EXCLUDES(mu_, save_mu_);
  struct Session {
    SteadyTime expiry;
    uint64_t issued;  // the issue number, for the order of issue
  };
  using Sessions = std::map<std::string, Session>;
  void EraseToken(Sessions::iterator it) REQUIRES(mu_);

  const std::string path_;
  const Clock& clock_;
  const int64_t iterations_;
  const AuthOptions::DigestFunction digest_;
  LoginThrottle throttle_;

  Mutex save_mu_;
  mutable Mutex mu_;
  authConfig config_ GUARDED_BY(mu_);
  // Session tokens (by their SHA-256) with their expiries, and the same
  // tokens in the order of issue for the purge and the cap. Tokens are
  // numbered and given their expiry under mu_, so the order of issue is
  // also the order of expiry.
  Sessions tokens_ GUARDED_BY(mu_);
  std::map<uint64_t, std::string> by_issue_ GUARDED_BY(mu_);
  uint64_t next_issue_ GUARDED_BY(mu_) = 0;
};

}  // namespace lumra::auth
