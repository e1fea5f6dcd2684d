// SettingsStore owns the editable runtime settings in force and their file
// "config.json" in the data directory.
//
// Locks: mu_ guards the record. It is held for each read or assignment only,
// never across the file write, a directory check or a call out; code that
// already holds it reads the recordings directory through
// recordingsDirLocked. After every change the store calls its change
// observer with a copy of the record, with mu_ released.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/status.h"
#include "settings/runtime_config.h"

namespace lumra::settings {

class SettingsStore {
 public:
  using Observer = std::function<void(const runtimeConfig&)>;

  // data_dir holds "config.json"; launch_recordings_dir is the launch
  // configuration's recordings directory, used when the settings name none.
  SettingsStore(std::string data_dir, std::string launch_recordings_dir,
                Observer on_change = nullptr);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // loadRuntimeConfig takes the launch configuration's directory and
  // overlays what "config.json" holds; it never fails.
  void loadRuntimeConfig() EXCLUDES(mu_);
  // saveRuntimeConfig writes the record in force to "config.json".
  Status saveRuntimeConfig() EXCLUDES(mu_);

  // updateConfig applies a settings update (a JSON object) step by step:
  // recordings directory (normal form, checked for writing), useFullURL,
  // publicHost (trimmed; refused when it holds a control character),
  // publicPort (0 to 65535), remuxToMP4 (always kept false, a true request
  // is logged), requireLocalToken; then saves. A
  // failing step returns at once and leaves what earlier steps applied in
  // force in memory, unsaved.
  Status updateConfig(std::string_view body) EXCLUDES(mu_);

  // The effective recordings directory: the setting's, else the launch
  // configuration's, in normal form.
  std::string recordingsDir() EXCLUDES(mu_);
  std::string recordingsDirLocked() REQUIRES(mu_);
  // The settings as the JSON map of the API.
  nlohmann::json apiConfig() EXCLUDES(mu_);
  runtimeConfig Snapshot() EXCLUDES(mu_);

 private:
  void NotifyChanged() EXCLUDES(mu_);

  const std::string data_dir_;
  const std::string launch_recordings_dir_;
  const Observer on_change_;

  Mutex mu_;
  runtimeConfig runtimeConfig_ GUARDED_BY(mu_);
};

}  // namespace lumra::settings
