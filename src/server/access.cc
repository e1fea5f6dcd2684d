// The access token: its value, its file and the rule for which requests and
// command lines must present it.
#include "access/access_texts.h"
#include "access/access_token.h"
#include "access/extract_token.h"
#include "base/strings.h"
#include "net/command_line.h"
#include "server/server.h"

namespace lumra::server {

std::string Server::accessTokenValue() {
  MutexLock lock(mu_);
  return accessToken_;
}

bool Server::requireLocalToken() {
  MutexLock lock(mu_);
  return runtimeConfig_.RequireLocalToken;
}

void Server::loadAccessToken() {
  if (!cfg_.Token.empty()) {
    MutexLock lock(mu_);
    accessToken_ = cfg_.Token;
    return;
  }
  Result<access::accessTokenConfig> stored = access::ReadAccessTokenFile(cfg_.DataDir);
  if (!stored || stored->Token.empty()) {
    // A new token is in force for this run even when it cannot be saved.
    (void)regenerateAccessToken();
    return;
  }
  MutexLock lock(mu_);
  accessToken_ = stored->Token;
}

Status Server::regenerateAccessToken() {
  if (!cfg_.Token.empty()) return Status::Error(std::string(access::kTokenLockedError));
  std::string token = access::generateAccessToken();
  {
    MutexLock lock(mu_);
    accessToken_ = std::move(token);
  }
  return saveAccessToken();
}

Status Server::saveAccessToken() {
  access::accessTokenConfig config;
  {
    MutexLock lock(mu_);
    config.Token = accessToken_;
  }
  return access::WriteAccessTokenFile(cfg_.DataDir, config);
}

bool Server::requiresToken(const net::Conn& conn, const net::HttpRequest& req) {
  const std::string token = accessTokenValue();
  if (token.empty()) return false;
  if (conn.is_private() && !requireLocalToken()) return false;
  return !access::tokenMatches(access::extractToken(req), token);
}

bool Server::requiresAccessToken(const net::Conn& conn, const net::HttpRequest& req) {
  return requiresToken(conn, req);
}

// The token gate of command lines: with a token in force, a peer outside the
// local network (or any peer while local peers must present it too) must
// begin its line with the word "token=<token>", which is then removed.
std::optional<std::string> Server::GateCommand(const net::Conn& conn, std::string_view line) {
  const std::string token = accessTokenValue();
  if (token.empty()) return std::string(line);
  const bool required = conn.is_private() ? requireLocalToken() : true;
  if (!required) return std::string(line);
  net::CommandToken parsed = net::extractTokenFromCommand(line);
  if (parsed.token.empty() || !access::tokenMatches(parsed.token, token)) return std::nullopt;
  return std::string(TrimSpace(parsed.rest));
}

}  // namespace lumra::server
