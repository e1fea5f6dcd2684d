// Fixed texts of the settings subsystem: the launch defaults, the runtime
// settings file name and keys, and the errors and log lines of the
// directory check and the settings file.
#pragma once

#include <string_view>

namespace lumra::settings {

// Built-in defaults of the launch configuration.
inline constexpr std::string_view kDefaultBindAddr = "0.0.0.0";
inline constexpr int kDefaultPort = 9090;
inline constexpr std::string_view kDefaultRecordingsDir = "/recordings";
inline constexpr std::string_view kDefaultDataDir = "/data";
inline constexpr std::string_view kDefaultFFmpegPath = "ffmpeg";
inline constexpr bool kDefaultEnableUI = true;
inline constexpr std::string_view kDefaultBuildVersion = "VERSION 1.0 (Build: 30)";
inline constexpr std::string_view kDefaultPublicIPURL = "https://api.ipify.org";
inline constexpr std::string_view kDefaultGA4Endpoint = "https://www.google-analytics.com";

// Runtime settings file and its keys, in record order.
inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kKeyRecordingsDir = "recordingsDir";
inline constexpr std::string_view kKeyUseFullURL = "useFullURL";
inline constexpr std::string_view kKeyPublicHost = "publicHost";
inline constexpr std::string_view kKeyPublicPort = "publicPort";
inline constexpr std::string_view kKeyRemuxToMP4 = "remuxToMP4";
inline constexpr std::string_view kKeyRequireLocalToken = "requireLocalToken";

// Directory normal form: a doubled application folder collapses to one.
inline constexpr std::string_view kDoubledAppDir = "/lumra-server/lumra-server/";
inline constexpr std::string_view kSingleAppDir = "/lumra-server/";

// Directory check.
inline constexpr std::string_view kEmptyDirectory = "empty directory";
inline constexpr std::string_view kDirectoryNotAbsolute = "directory must be absolute";
inline constexpr std::string_view kCannotWriteDirectory = "cannot write to directory {}: {}";
inline constexpr std::string_view kWriteProbeName = ".lumra-write-test-{}.tmp";

// Loading "config.json" at start.
inline constexpr std::string_view kLogConfiguredDirNotWritable =
    "configured recordingsDir is not writable ({}): {}";
inline constexpr std::string_view kLogConfiguredDirNotAbsolute =
    "invalid recordingsDir in config (must be absolute): {}";

// Errors and the log line of a settings update.
inline constexpr std::string_view kEmptyBody = "empty body";
inline constexpr std::string_view kPublicPortOutOfRange = "publicPort out of range";
inline constexpr std::string_view kLogIgnoringRemux =
    "ignoring remuxToMP4=true on NAS build (TS output enforced)";

}  // namespace lumra::settings
