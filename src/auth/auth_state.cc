/*
 * Keeps one account and a table of session tokens in memory, with the account mirrored in a file.
 * Account changes go through Replace, which writes the file and then swaps the record under the
 * lock, while hashing is done beforehand on copies. A login passes the throttle, then the
 * credential check, then receives a token; only the token's SHA-256 is stored. Two maps describe
 * the same sessions, one by key and one by issue number, and have to change together under mu_.
 */
#include "auth/auth_state.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>

#include "auth/texts.h"
#include "base/files.h"
#include "log/log.h"

namespace lumra::auth {
namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// The result has 32 bytes whatever the length of the text, which lets names of different lengths
// be compared over a fixed size.
Digest Sha256(std::string_view text) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return d;
}

// TokenKey is what the session table is keyed by: the token's SHA-256, so
// that the table's comparisons work on bytes a client cannot choose.
std::string TokenKey(std::string_view token) {
  const Digest d = Sha256(token);
  // The key is the raw digest, which may contain zero bytes, so the length is passed explicitly.
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

}  // namespace

// The clock is kept by reference, so it must not be null and must outlive this object. No file is
// read here: the zero record stays in force until loadAuthConfig or setAuth.
authState::authState(AuthOptions options)
    : path_(AuthConfigPath(options.data_dir)),
      clock_(*options.clock),
      iterations_(options.iterations),
      digest_(std::move(options.digest)),
      throttle_(*options.clock) {}

void authState::loadAuthConfig() {
  Result<std::string> bytes = ReadFile(path_);
  if (!bytes) {
    // A missing file is the normal state before setup and gives no warning.
    if (bytes.error().code() != StatusCode::kNotFound) {
      Log("warning: account file unreadable ({}); login stays disabled until an account is set up",
          bytes.error().message());
    }
    return;
  }
  Result<authConfig> config = DecodeAuthConfig(*bytes);
  if (!config) {
    Log("warning: account file {} does not decode ({}); login stays disabled until an account is "
        "set up",
        path_, config.error().message());
    return;
  }
  // Taken in the same order as in Replace, save_mu_ before mu_; the reverse order could deadlock
  // with it.
  MutexLock save(save_mu_);
  MutexLock lock(mu_);
  config_ = std::move(*config);
}

bool authState::authEnabled() const {
  MutexLock lock(mu_);
  return config_.Enabled;
}

// Returns a copy, so a caller can hash against it without holding mu_.
authConfig authState::Config() const {
  MutexLock lock(mu_);
  return config_;
}

size_t authState::SessionCount() const {
  MutexLock lock(mu_);
  return tokens_.size();
}

Status authState::setAuth(std::string_view username, std::string_view password,
                          std::string_view keep_token) {
  Result<std::string> salt = NewSalt();
  if (!salt) return salt.error();
  // The slow digest runs before Replace takes any lock. Of two concurrent calls, the one that gets
  // save_mu_ last decides the account.
  std::optional<std::string> hash = digest_(*salt, password, iterations_);
  if (!hash) return Status::Internal("PBKDF2 failed");
  authConfig next;
  next.Enabled = true;
  next.Username = std::string(username);
  next.Salt = std::move(*salt);
  next.Hash = std::move(*hash);
  next.Iterations = iterations_;
  return Replace(next, nullptr, /*revoke=*/true, keep_token);
}

Status authState::Replace(const authConfig& next, const authConfig* expected, bool revoke,
                          std::string_view keep_token) {
  // Held until the swap is done. Otherwise two changes could write the file in the order A, B but
  // swap memory in the order B, A, leaving the file and the account in force different.
  MutexLock save(save_mu_);
  // mu_ is released again before the file write, yet the comparison stays true: every writer of
  // config_ holds save_mu_.
  if (expected != nullptr) {
    MutexLock lock(mu_);
    if (config_ != *expected) return Status::Ok();
  }
  Result<std::string> bytes = EncodeAuthConfig(next);
  if (!bytes) return bytes.error();
  if (Status st = WriteFileReplacing(path_, *bytes, kAuthFileMode); !st.ok()) {
    // Only the flush of the directory can fail after the rename: the file
    // then holds the new account, which must be the one in force.
    Result<std::string> now_on_disk = ReadFile(path_);
    if (!now_on_disk || *now_on_disk != *bytes) return st;
    Log("warning: the account was saved but may not survive a power cut: {}", st.message());
  }
  MutexLock lock(mu_);
  // The swap and the revocation share one hold of mu_, so no session check can see the new account
  // with the old sessions.
  config_ = next;
  if (revoke) {
    const std::string keep = keep_token.empty() ? std::string() : TokenKey(keep_token);
    // A keep_token that is not in the table finds nothing, so all sessions go and none is created
    // for it.
    auto kept = keep.empty() ? tokens_.end() : tokens_.find(keep);
    std::optional<Session> kept_session;
    // Copied out because clear() invalidates the iterator.
    if (kept != tokens_.end()) kept_session = kept->second;
    tokens_.clear();
    by_issue_.clear();
    if (kept_session) {
      // The session returns with its old expiry and issue number: its lifetime is not extended and
      // it keeps its place in the order of issue.
      tokens_.emplace(keep, *kept_session);
      by_issue_.emplace(kept_session->issued, keep);
    }
  }
  return Status::Ok();
}

bool authState::verifyCredentials(std::string_view username, std::string_view password) {
  const authConfig config = Config();
  if (!config.Enabled) return false;
  // Hashed before anything is compared, and outside the lock.
  const std::optional<std::string> candidate =
      digest_(config.Salt, password, config.Iterations);
  // Comparing digests covers 32 bytes for any pair of names, so the comparison does not depend on
  // their lengths.
  const Digest given_name = Sha256(username), stored_name = Sha256(config.Username);
  const bool name_ok = CRYPTO_memcmp(given_name.data(), stored_name.data(), given_name.size()) == 0;
  // The sizes are checked first, since CRYPTO_memcmp reads kDigestHexLength bytes from both sides.
  // A stored hash of another length never matches.
  const bool hash_ok = candidate && candidate->size() == kDigestHexLength &&
                       config.Hash.size() == kDigestHexLength &&
                       CRYPTO_memcmp(candidate->data(), config.Hash.data(), kDigestHexLength) == 0;
  // Both results are in before either is looked at.
  const bool ok = static_cast<bool>(static_cast<int>(name_ok) & static_cast<int>(hash_ok));
  // The rewrite needs the plain password, which is at hand only during a successful check.
  if (ok && config.Iterations == 0) Upgrade(config, password);
  return ok;
}

void authState::Upgrade(const authConfig& verified, std::string_view password) {
  Result<std::string> salt = NewSalt();
  std::optional<std::string> hash;
  // Without a salt the hash stays empty, so the one test below covers both failures.
  if (salt) hash = digest_(*salt, password, iterations_);
  if (!hash) {
    Log("warning: the account's password digest stays salted SHA-256: {}",
        salt ? "PBKDF2 failed" : salt.error().message());
    return;
  }
  authConfig next = verified;
  next.Salt = std::move(*salt);
  next.Hash = std::move(*hash);
  next.Iterations = iterations_;
  // Passing the verified record makes this conditional: if setAuth replaced the account during the
  // hashing above, the older password is not written over it.
  if (Status st = Replace(next, &verified, /*revoke=*/false, {}); !st.ok()) {
    Log("warning: the account's password digest stays salted SHA-256: {}", st.message());
    return;
  }
  LogLine("the account's password digest was rewritten as PBKDF2");
}

Result<std::string> authState::login(const std::string& address, std::string_view username,
                                     std::string_view password) {
  // Asked before any hashing, so a locked-out address costs no digest.
  const LoginThrottle::Attempt attempt = throttle_.Begin(address);
  if (!attempt.allowed) return Status::PermissionDenied("locked out");
  if (!verifyCredentials(username, password)) {
    // Both numbers were fixed by Begin, before the password was checked, so they are reported only
    // once the check has failed.
    if (attempt.lockout.count() > 0) {
      Log("warning: {} failed logins in a row from {}: its logins are refused for {} s",
          attempt.failures, address, attempt.lockout.count());
    }
    return Status::PermissionDenied("wrong user name or password");
  }
  throttle_.Succeeded(address);
  return issueAuthToken();
}

void authState::EraseToken(Sessions::iterator it) {
  // The issue number is read through the iterator, so this erase must come before the one that
  // invalidates it.
  by_issue_.erase(it->second.issued);
  tokens_.erase(it);
}

Result<std::string> authState::issueAuthToken() {
  Result<std::string> token = NewSessionToken();
  if (!token) return token.error();
  std::string key = TokenKey(*token);
  MutexLock lock(mu_);
  // Read under mu_, together with the numbering below. Read earlier, a thread could get a later
  // number with an earlier expiry, and the purge could stop before an expired token.
  const SteadyTime now = clock_.Now();
  // Expired tokens first, then the oldest while the table is full.
  while (!by_issue_.empty()) {
    auto oldest = tokens_.find(by_issue_.begin()->second);
    // The first entry that is unexpired ends the purge, since later ones expire no sooner. With
    // 1,000 live tokens one is dropped, and the new one brings the count back to 1,000.
    if (now <= oldest->second.expiry && tokens_.size() < kMaxSessions) break;
    EraseToken(oldest);
  }
  const uint64_t issued = next_issue_++;
  tokens_.emplace(key, Session{now + kSessionLifetime, issued});
  by_issue_.emplace(issued, std::move(key));
  return token;
}

bool authState::validAuthToken(std::string_view token) {
  if (token.empty()) return false;
  const std::string key = TokenKey(token);
  const SteadyTime now = clock_.Now();
  MutexLock lock(mu_);
  auto it = tokens_.find(key);
  if (it == tokens_.end()) return false;
  // A token is still valid at the exact moment of its expiry.
  if (now > it->second.expiry) {
    EraseToken(it);
    return false;
  }
  return true;
}

void authState::revokeAuthToken(std::string_view token) {
  if (token.empty()) return;
  const std::string key = TokenKey(token);
  MutexLock lock(mu_);
  auto it = tokens_.find(key);
  if (it != tokens_.end()) EraseToken(it);
}

}  // namespace lumra::auth
