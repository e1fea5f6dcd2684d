// The editable runtime settings and the effective recordings directory.
#include "base/strings.h"
#include "log/log.h"
#include "server/server.h"
#include "settings/texts.h"

namespace lumra::server {

// loadRuntimeConfig takes the launch configuration's directory and overlays
// what "config.json" holds; it never fails.
void Server::loadRuntimeConfig() {
  settings::runtimeConfig loaded = settings::LoadRuntimeConfigFile(cfg_.DataDir, cfg_.RecordingsDir);
  MutexLock lock(mu_);
  runtimeConfig_ = std::move(loaded);
}

Status Server::saveRuntimeConfig() {
  std::string encoded;
  {
    MutexLock lock(mu_);
    encoded = settings::EncodeRuntimeConfig(runtimeConfig_);
  }
  return settings::WriteRuntimeConfigFile(cfg_.DataDir, encoded);
}

std::string Server::recordingsDir() {
  MutexLock lock(mu_);
  return recordingsDirLocked();
}

std::string Server::recordingsDirLocked() {
  if (!runtimeConfig_.RecordingsDir.empty()) {
    return settings::normalizeLegacyRecordingsDir(runtimeConfig_.RecordingsDir);
  }
  return settings::normalizeLegacyRecordingsDir(cfg_.RecordingsDir);
}

nlohmann::json Server::apiConfig() {
  MutexLock lock(mu_);
  return settings::ApiConfigMap(runtimeConfig_);
}

// updateConfig applies a settings update step by step; a failing step
// returns at once and leaves what earlier steps applied in force in memory,
// unsaved.
Status Server::updateConfig(std::string_view body) {
  if (body.empty()) return Status::Error(std::string(settings::kEmptyBody));
  Result<settings::RuntimeConfigInput> decoded = settings::DecodeRuntimeConfigInput(body);
  if (!decoded) return decoded.error();
  const settings::RuntimeConfigInput& in = *decoded;
  if (!in.RecordingsDir.empty()) {
    std::string dir = settings::normalizeLegacyRecordingsDir(in.RecordingsDir);
    if (Status st = settings::ensureWritableDirectory(dir); !st.ok()) return st;
    MutexLock lock(mu_);
    runtimeConfig_.RecordingsDir = std::move(dir);
  }
  if (in.UseFullURL) {
    MutexLock lock(mu_);
    runtimeConfig_.UseFullURL = *in.UseFullURL;
  }
  if (!in.PublicHost.empty()) {
    MutexLock lock(mu_);
    runtimeConfig_.PublicHost = std::string(TrimSpace(in.PublicHost));
  }
  if (in.PublicPort) {
    if (*in.PublicPort < 0 || *in.PublicPort > 65535) {
      return Status::Error(std::string(settings::kPublicPortOutOfRange));
    }
    MutexLock lock(mu_);
    runtimeConfig_.PublicPort = *in.PublicPort;
  }
  if (in.RemuxToMP4 && *in.RemuxToMP4) Log(fmt::runtime(settings::kLogIgnoringRemux));
  {
    MutexLock lock(mu_);
    runtimeConfig_.RemuxToMP4 = false;
  }
  if (in.RequireLocalToken) {
    MutexLock lock(mu_);
    runtimeConfig_.RequireLocalToken = *in.RequireLocalToken;
  }
  return saveRuntimeConfig();
}

}  // namespace lumra::server
