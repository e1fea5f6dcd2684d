// AccessControl owns the access token in force and the request rule: which
// HTTP requests and command lines must present the token.
//
// Readers never wait for a lock: the token and the requireLocalToken setting
// live in one immutable policy that writers replace by publishing a new one
// through an atomic pointer. The event loops gate command lines through it
// while they read connections, so no subsystem's lock can ever stall them.
// A replaced policy is kept until the object ends, since a reader may still
// hold it; policies change only on a user's action (a new token, the
// setting), so they stay few.
//
// Locks: writers_mu_ serialises the writers (loading, regeneration, the
// setting) and is held across the token file write, so that the file always
// ends with the token that is in force. No reader takes it, and it is never
// held while another subsystem's lock is taken.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "http/request.h"

namespace lumra::access {

class AccessControl {
 public:
  // data_dir holds "access_token.json"; launch_token is the token fixed by
  // the launch configuration ("" when none), which locks regeneration;
  // launch_public_host is the launch configuration's public host, a name
  // under which local peers may reach the server without the token.
  AccessControl(std::string data_dir, std::string launch_token,
                std::string launch_public_host = "");
  AccessControl(const AccessControl&) = delete;
  AccessControl& operator=(const AccessControl&) = delete;

  // loadAccessToken puts a token in force at start: the launch token, else
  // the stored one, else a new one, saved (a new token is in force for this
  // run even when it cannot be saved).
  void loadAccessToken() EXCLUDES(writers_mu_);
  // regenerateAccessToken replaces the token with a new one and saves it.
  // Fails with "token locked by environment" when the launch configuration
  // fixes the token, or with the file error (the new token is then in force
  // in memory, unsaved).
  Status regenerateAccessToken() EXCLUDES(writers_mu_);
  // SetRequireLocalToken mirrors the runtime setting of that name.
  void SetRequireLocalToken(bool required) EXCLUDES(writers_mu_);
  // SetPublicHost mirrors the runtime settings' public host, which names
  // the server like the launch configuration's (see requiresToken).
  void SetPublicHost(std::string public_host) EXCLUDES(writers_mu_);

  std::string accessTokenValue() const;
  bool requireLocalToken() const;
  // True when the launch configuration fixes the token.
  bool locked() const { return !launch_token_.empty(); }

  // requiresToken is true when an HTTP request from a peer (is_private:
  // loopback or a private range) must be refused for lack of the valid
  // token: a token is in force, the request presents no matching token, and
  // the local exemption does not cover it. The exemption covers a local
  // peer while local peers need not present the token, and only for a
  // request that no foreign web page can have made (LocalExemptionCovers:
  // not cross-site, and its Host a local name, an address or a configured
  // public host). requiresAccessToken is the same rule under the name the
  // API and the account endpoints use.
  bool requiresToken(bool is_private, const http::HttpRequest& req) const;
  bool requiresAccessToken(bool is_private, const http::HttpRequest& req) const;

  // GateCommand is the token gate of command lines: when the peer must
  // present the token, the line must begin with the word "token=<token>",
  // which is removed (the rest is trimmed). nullopt refuses the line.
  std::optional<std::string> GateCommand(bool is_private, std::string_view line) const;

 private:
  struct Policy {
    std::string token;
    bool require_local_token = false;
    std::string public_host;  // the runtime settings' public host
  };
  const Policy* Snapshot() const { return policy_.load(std::memory_order_acquire); }
  void Publish(Policy policy) REQUIRES(writers_mu_);
  Status Save(const std::string& token) REQUIRES(writers_mu_);

  const std::string data_dir_;
  const std::string launch_token_;
  const std::string launch_public_host_;

  Mutex writers_mu_;
  std::vector<std::unique_ptr<const Policy>> policies_ GUARDED_BY(writers_mu_);
  std::atomic<const Policy*> policy_;
};

}  // namespace lumra::access
