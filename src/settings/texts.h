// Fixed texts of the settings subsystem: the launch flags with their help
// texts and defaults, the usage and flag-error lines, the runtime-settings
// file name and keys, and the directory-check errors and log lines.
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

// Flag help texts.
inline constexpr std::string_view kHelpBind = "bind address";
inline constexpr std::string_view kHelpPort = "server port";
inline constexpr std::string_view kHelpRecordings = "recordings directory";
inline constexpr std::string_view kHelpData = "data directory";
inline constexpr std::string_view kHelpInstallationIDPath = "persistent installation id path";
inline constexpr std::string_view kHelpToken = "access token";
inline constexpr std::string_view kHelpFFmpeg = "ffmpeg path";
inline constexpr std::string_view kHelpPublicHost = "public host for listRecordings URLs";
inline constexpr std::string_view kHelpUI = "enable web UI";
inline constexpr std::string_view kHelpBuildVersion = "server build version";
inline constexpr std::string_view kHelpGA4MeasurementID = "GA4 measurement ID";
inline constexpr std::string_view kHelpGA4APISecret = "GA4 API secret";
inline constexpr std::string_view kHelpPublicIPURL = "public address echo service URL";

// Usage text: the heading, then per flag (sorted by name) a line with the
// flag and its value type, and an indented line with help and default.
inline constexpr std::string_view kUsageHeading = "Usage of lumra-server:\n";
inline constexpr std::string_view kUsageFlagLine = "  -{}{}\n";
inline constexpr std::string_view kUsageHelpLine = "    \t{}{}\n";
inline constexpr std::string_view kUsageStringDefault = " (default \"{}\")";
inline constexpr std::string_view kUsageValueDefault = " (default {})";

// Flag errors; each is followed by the usage text.
inline constexpr std::string_view kFlagNotDefined = "flag provided but not defined: -{}\n";
inline constexpr std::string_view kFlagBadSyntax = "bad flag syntax: {}\n";
inline constexpr std::string_view kFlagNeedsArgument = "flag needs an argument: -{}\n";
inline constexpr std::string_view kFlagBadBoolean =
    "invalid boolean value \"{}\" for -{}: parse error\n";
inline constexpr std::string_view kFlagBadValue = "invalid value \"{}\" for flag -{}: {}\n";
inline constexpr std::string_view kParseError = "parse error";
inline constexpr std::string_view kRangeError = "value out of range";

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
inline constexpr std::string_view kWriteProbeContent = "ok";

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

// Decoder errors of the settings input record.
inline constexpr std::string_view kDecodeSyntax = "json: {}";
inline constexpr std::string_view kDecodeNotObject =
    "json: cannot unmarshal {} into settings object";
inline constexpr std::string_view kDecodeFieldType =
    "json: cannot unmarshal {} into field \"{}\" of type {}";

}  // namespace lumra::settings
