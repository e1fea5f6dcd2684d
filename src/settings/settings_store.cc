/*
 * Loads, changes and saves the runtime settings, with one lock around the shared record. Loading
 * and updating both end in NotifyChanged, which hands the observer a fresh copy, while saving
 * writes whatever record is in force at that moment. File access and directory checks work on
 * local values, so a slow disk does not hold up readers. A load replaces the whole record, so
 * changes that were not saved are lost by it.
 */
#include "settings/settings_store.h"

#include "base/strings.h"
#include "log/log.h"
#include "settings/texts.h"

namespace lumra::settings {

SettingsStore::SettingsStore(std::string data_dir, std::string launch_recordings_dir,
                             Observer on_change)
    : data_dir_(std::move(data_dir)),
      launch_recordings_dir_(std::move(launch_recordings_dir)),
      on_change_(std::move(on_change)) {}

void SettingsStore::NotifyChanged() {
  // Snapshot has released mu_ again before the observer runs, so the observer may read the store
  // without deadlock.
  if (on_change_) on_change_(Snapshot());
}

void SettingsStore::loadRuntimeConfig() {
  runtimeConfig loaded = LoadRuntimeConfigFile(data_dir_, launch_recordings_dir_);
  {
    MutexLock lock(mu_);
    runtimeConfig_ = std::move(loaded);
  }
  NotifyChanged();
}

Status SettingsStore::saveRuntimeConfig() {
  std::string encoded;
  {
    MutexLock lock(mu_);
    encoded = EncodeRuntimeConfig(runtimeConfig_);
  }
  return WriteRuntimeConfigFile(data_dir_, encoded);
}

std::string SettingsStore::recordingsDir() {
  MutexLock lock(mu_);
  return recordingsDirLocked();
}

std::string SettingsStore::recordingsDirLocked() {
  if (!runtimeConfig_.RecordingsDir.empty()) {
    return normalizeLegacyRecordingsDir(runtimeConfig_.RecordingsDir);
  }
  return normalizeLegacyRecordingsDir(launch_recordings_dir_);
}

nlohmann::json SettingsStore::apiConfig() {
  MutexLock lock(mu_);
  return ApiConfigMap(runtimeConfig_);
}

runtimeConfig SettingsStore::Snapshot() {
  MutexLock lock(mu_);
  return runtimeConfig_;
}

Status SettingsStore::updateConfig(std::string_view body) {
  if (body.empty()) return Status::Error(std::string(kEmptyBody));
  Result<RuntimeConfigInput> decoded = DecodeRuntimeConfigInput(body);
  if (!decoded) return decoded.error();
  const RuntimeConfigInput& in = *decoded;
  // Whatever the steps applied is announced, also when a later one fails.
  struct Announce {
    // Created after decoding, so a body that is empty or does not decode announces nothing.
    SettingsStore* store;
    ~Announce() { store->NotifyChanged(); }
  } announce{this};
  if (!in.RecordingsDir.empty()) {
    // The check comes before the assignment, so a refused directory never replaces the current
    // one.
    std::string dir = normalizeLegacyRecordingsDir(in.RecordingsDir);
    if (Status st = ensureWritableDirectory(dir); !st.ok()) return st;
    MutexLock lock(mu_);
    runtimeConfig_.RecordingsDir = std::move(dir);
  }
  // An unset optional leaves the value alone, while a given false is applied.
  if (in.UseFullURL) {
    MutexLock lock(mu_);
    runtimeConfig_.UseFullURL = *in.UseFullURL;
  }
  if (!in.PublicHost.empty()) {
    std::string host(TrimSpace(in.PublicHost));
    if (!ValidPublicHost(host)) return Status::InvalidArgument("publicHost holds control characters");
    MutexLock lock(mu_);
    runtimeConfig_.PublicHost = std::move(host);
  }
  if (in.PublicPort) {
    if (*in.PublicPort < 0 || *in.PublicPort > 65535) {
      return Status::Error(std::string(kPublicPortOutOfRange));
    }
    MutexLock lock(mu_);
    runtimeConfig_.PublicPort = *in.PublicPort;
  }
  if (in.RemuxToMP4 && *in.RemuxToMP4) Log(kLogIgnoringRemux);
  {
    // Runs whatever the request holds, so a true that came from the loaded file is cleared too.
    MutexLock lock(mu_);
    runtimeConfig_.RemuxToMP4 = false;
  }
  if (in.RequireLocalToken) {
    MutexLock lock(mu_);
    runtimeConfig_.RequireLocalToken = *in.RequireLocalToken;
  }
  // The destructor of announce runs after this call, so the observer is told once the write has
  // been tried.
  return saveRuntimeConfig();
}

}  // namespace lumra::settings
