#include "access/access_control.h"

#include "access/access_texts.h"
#include "access/access_token.h"
#include "access/command_token.h"
#include "access/extract_token.h"
#include "base/strings.h"

namespace lumra::access {

AccessControl::AccessControl(std::string data_dir, std::string launch_token)
    : data_dir_(std::move(data_dir)),
      launch_token_(std::move(launch_token)) {
  MutexLock lock(writers_mu_);
  policies_.push_back(std::make_unique<const Policy>());
  policy_.store(policies_.back().get(), std::memory_order_release);
}

void AccessControl::Publish(std::string token, bool require_local_token) {
  policies_.push_back(
      std::make_unique<const Policy>(Policy{std::move(token), require_local_token}));
  policy_.store(policies_.back().get(), std::memory_order_release);
}

Status AccessControl::Save(const std::string& token) {
  accessTokenConfig config;
  config.Token = token;
  return WriteAccessTokenFile(data_dir_, config);
}

void AccessControl::loadAccessToken() {
  MutexLock lock(writers_mu_);
  const bool require_local = Snapshot()->require_local_token;
  if (!launch_token_.empty()) return Publish(launch_token_, require_local);
  Result<accessTokenConfig> stored = ReadAccessTokenFile(data_dir_);
  if (stored && !stored->Token.empty()) return Publish(stored->Token, require_local);
  std::string token = generateAccessToken();
  Publish(token, require_local);
  (void)Save(token);
}

Status AccessControl::regenerateAccessToken() {
  if (!launch_token_.empty()) return Status::Error(std::string(kTokenLockedError));
  MutexLock lock(writers_mu_);
  std::string token = generateAccessToken();
  Publish(token, Snapshot()->require_local_token);
  return Save(token);
}

void AccessControl::SetRequireLocalToken(bool required) {
  MutexLock lock(writers_mu_);
  const Policy* now = Snapshot();
  if (now->require_local_token != required) Publish(now->token, required);
}

std::string AccessControl::accessTokenValue() const { return Snapshot()->token; }

bool AccessControl::requireLocalToken() const { return Snapshot()->require_local_token; }

bool AccessControl::requiresToken(bool is_private, const http::HttpRequest& req) const {
  const Policy* p = Snapshot();
  if (p->token.empty()) return false;
  if (is_private && !p->require_local_token) return false;
  return !TokenMatches(extractToken(req), p->token);
}

bool AccessControl::requiresAccessToken(bool is_private, const http::HttpRequest& req) const {
  return requiresToken(is_private, req);
}

std::optional<std::string> AccessControl::GateCommand(bool is_private,
                                                      std::string_view line) const {
  const Policy* p = Snapshot();
  if (p->token.empty()) return std::string(line);
  if (is_private && !p->require_local_token) return std::string(line);
  CommandToken parsed = extractTokenFromCommand(line);
  if (parsed.token.empty() || !TokenMatches(parsed.token, p->token)) return std::nullopt;
  return std::string(TrimSpace(parsed.rest));
}

}  // namespace lumra::access
