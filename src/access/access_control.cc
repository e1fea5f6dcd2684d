/*
 * Decides whether an HTTP request or a command line may pass without a token, and replaces the
 * settings that this decision rests on. A writer takes writers_mu_, copies the policy in force,
 * changes the copy and publishes it, so changes to different fields never overwrite each other. A
 * reader loads the policy pointer and decides without a lock. loadAccessToken has to run before a
 * token is in force, since the constructor publishes a policy with an empty one.
 */
#include "access/access_control.h"

#include "access/access_texts.h"
#include "access/access_token.h"
#include "access/command_token.h"
#include "access/extract_token.h"
#include "access/local_exemption.h"
#include "base/strings.h"

namespace lumra::access {

AccessControl::AccessControl(std::string data_dir, std::string launch_token,
                             std::string launch_public_host)
    : data_dir_(std::move(data_dir)),
      launch_token_(std::move(launch_token)),
      launch_public_host_(std::move(launch_public_host)) {
  MutexLock lock(writers_mu_);
  // A default policy is published at once, so Snapshot() never returns null, even before
  // loadAccessToken.
  policies_.push_back(std::make_unique<const Policy>());
  policy_.store(policies_.back().get(), std::memory_order_release);
}

void AccessControl::Publish(Policy policy) {
  // The vector may move its unique_ptrs as it grows, but the policies stay where they are, so
  // pointers that readers hold remain valid.
  policies_.push_back(std::make_unique<const Policy>(std::move(policy)));
  // The release store pairs with the acquire load in Snapshot(): a reader that sees the new
  // pointer also sees the finished policy.
  policy_.store(policies_.back().get(), std::memory_order_release);
}

Status AccessControl::Save(const std::string& token) {
  accessTokenConfig config;
  config.Token = token;
  return WriteAccessTokenFile(data_dir_, config);
}

void AccessControl::loadAccessToken() {
  MutexLock lock(writers_mu_);
  Policy next = *Snapshot();
  if (!launch_token_.empty()) {
    next.token = launch_token_;
    return Publish(std::move(next));
  }
  Result<accessTokenConfig> stored = ReadAccessTokenFile(data_dir_);
  if (stored && !stored->Token.empty()) {
    next.token = stored->Token;
    return Publish(std::move(next));
  }
  // Reached when the file cannot be read or decoded, or holds an empty token.
  next.token = generateAccessToken();
  Publish(next);
  (void)Save(next.token);
}

Status AccessControl::regenerateAccessToken() {
  if (!launch_token_.empty()) return Status::Error(std::string(kTokenLockedError));
  MutexLock lock(writers_mu_);
  Policy next = *Snapshot();
  next.token = generateAccessToken();
  Publish(next);
  return Save(next.token);
}

void AccessControl::SetRequireLocalToken(bool required) {
  MutexLock lock(writers_mu_);
  // An unchanged value publishes nothing, so repeated calls do not lengthen policies_.
  if (Snapshot()->require_local_token == required) return;
  Policy next = *Snapshot();
  next.require_local_token = required;
  Publish(std::move(next));
}

void AccessControl::SetPublicHost(std::string public_host) {
  MutexLock lock(writers_mu_);
  if (Snapshot()->public_host == public_host) return;
  Policy next = *Snapshot();
  next.public_host = std::move(public_host);
  Publish(std::move(next));
}

std::string AccessControl::accessTokenValue() const { return Snapshot()->token; }

bool AccessControl::requireLocalToken() const { return Snapshot()->require_local_token; }

bool AccessControl::requiresToken(bool is_private, const http::HttpRequest& req) const {
  const Policy* p = Snapshot();
  if (p->token.empty()) return false;
  if (TokenMatches(extractToken(req), p->token)) return false;
  if (!is_private || p->require_local_token) return true;
  return !LocalExemptionCovers(req, launch_public_host_, p->public_host);
}

bool AccessControl::requiresAccessToken(bool is_private, const http::HttpRequest& req) const {
  return requiresToken(is_private, req);
}

std::optional<std::string> AccessControl::GateCommand(bool is_private,
                                                      std::string_view line) const {
  // Loaded once, so that the token and the setting tested below belong to the same policy.
  const Policy* p = Snapshot();
  if (p->token.empty()) return std::string(line);
  if (is_private && !p->require_local_token) return std::string(line);
  CommandToken parsed = extractTokenFromCommand(line);
  if (parsed.token.empty() || !TokenMatches(parsed.token, p->token)) return std::nullopt;
  return std::string(TrimSpace(parsed.rest));
}

}  // namespace lumra::access
