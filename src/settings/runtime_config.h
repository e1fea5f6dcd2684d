// The editable runtime settings: the record the server keeps, its file
// "config.json" in the data directory, the input record that both that file
// and a settings update decode into, the normal form of a directory setting
// and the check that a directory is usable.
//
// Everything here is free of locks: the server keeps its runtimeConfig
// under its main lock, copies or assigns it there, and calls the file and
// directory operations below with the lock released.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace lumra::settings {

// runtimeConfig is a plain value, owned by whoever holds it (the server
// keeps one under its main lock).
struct runtimeConfig {
  std::string RecordingsDir;       // "recordingsDir"
  bool UseFullURL = false;         // "useFullURL"
  std::string PublicHost;          // "publicHost"
  int32_t PublicPort = 0;          // "publicPort"; 0 means none set
  bool RemuxToMP4 = false;         // "remuxToMP4"; kept false
  bool RequireLocalToken = false;  // "requireLocalToken"

  bool operator==(const runtimeConfig&) const = default;
};

// RuntimeConfigInput is one decoded "config.json" or settings update. Text
// fields are empty when not given; the others are nullopt when absent (or
// given as null).
struct RuntimeConfigInput {
  std::string RecordingsDir;
  std::optional<bool> UseFullURL;
  std::string PublicHost;
  std::optional<int32_t> PublicPort;
  std::optional<bool> RemuxToMP4;
  std::optional<bool> RequireLocalToken;
};

// EncodeRuntimeConfig returns the compact JSON object with all six keys in
// record order. Text that is not valid UTF-8 is written with U+FFFD in place
// of the bad bytes.
std::string EncodeRuntimeConfig(const runtimeConfig& rc);

// DecodeRuntimeConfigInput decodes a JSON object. Keys match without regard
// to ASCII letter case; unknown keys are ignored; when a key appears more
// than once the last one wins. Errors: the body is not JSON or not an
// object, a field has the wrong type, or "publicPort" is not an integer
// within 32 bits (80.5 and 1e2 are not integers).
Result<RuntimeConfigInput> DecodeRuntimeConfigInput(std::string_view body);

// ApiConfigMap returns the six settings as a JSON map, which keeps its keys
// sorted. RecordingsDir is reported as stored. Dump it with
// nlohmann::json::error_handler_t::replace: the directory may come from the
// environment and need not be valid UTF-8.
nlohmann::json ApiConfigMap(const runtimeConfig& rc);

// ValidPublicHost tells whether a public host may be stored: it goes into
// every client URL and listing line, so it must hold no control character
// (C0, DEL or C1; a line feed would split a listing line).
bool ValidPublicHost(std::string_view host);

// normalizeLegacyRecordingsDir trims surrounding white space, cleans the
// path lexically and, as long as it holds "/lumra-server/lumra-server/",
// replaces the first occurrence with "/lumra-server/". An empty result is
// ".".
std::string normalizeLegacyRecordingsDir(std::string_view path);

// ensureWritableDirectory checks that a directory is usable: the path,
// trimmed and cleaned, is absolute, exists or can be created (with parents,
// mode 0755), and accepts a new file. It writes and removes a probe file
// ".lumra-write-test-<ns>.tmp". Errors: "empty directory", "directory must
// be absolute", the directory-creation error as it is, or "cannot write to
// directory <dir>: <cause>". The probe never outlives the call, whatever
// fails.
Status ensureWritableDirectory(std::string_view path);

// WriteRuntimeConfigFile replaces "config.json" in data_dir with `encoded`
// (the output of EncodeRuntimeConfig), mode 0600; readers never see a half
// written file.
Status WriteRuntimeConfigFile(const std::string& data_dir, std::string_view encoded);

// LoadRuntimeConfigFile computes the settings in force at start: the zero
// record with RecordingsDir = the normal form of launch_recordings_dir,
// overlaid with what "config.json" in data_dir holds. A missing or
// undecodable file leaves the defaults. A directory from the file is taken
// in its normal form when that is absolute and passes
// ensureWritableDirectory; otherwise it is logged and dropped. PublicHost is
// taken as stored unless ValidPublicHost refuses it (then it is logged and
// dropped), PublicPort without a range check; RemuxToMP4 is always false. Takes no lock: the server assigns the result under its lock.
runtimeConfig LoadRuntimeConfigFile(const std::string& data_dir,
                                    std::string_view launch_recordings_dir);

}  // namespace lumra::settings
