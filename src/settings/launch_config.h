// The launch configuration: built once by the entry point from environment
// variables and command-line flags, then copied into the server. A flag on
// the command line beats its environment variable, which beats the built-in
// default.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "settings/texts.h"  // the built-in defaults

namespace lumra::settings {

// Config is a plain value; whoever holds a copy owns it. The server treats
// its copy as read-only after start, except FFmpegPath, which the ffmpeg
// discovery may replace once during start.
struct Config {
  std::string BindAddr{kDefaultBindAddr};            // BIND_ADDR, -bind
  int32_t Port = kDefaultPort;                       // PORT, -port
  std::string RecordingsDir{kDefaultRecordingsDir};  // RECORDINGS_DIR, -recordings
  std::string DataDir{kDefaultDataDir};              // DATA_DIR, -data
  std::string InstallationIDPath;                    // INSTALLATION_ID_PATH, -installation-id-path
  std::string Token;                                 // TOKEN, -token
  std::string FFmpegPath{kDefaultFFmpegPath};        // FFMPEG_PATH, -ffmpeg
  std::string PublicHost;                            // PUBLIC_HOST, -public-host
  bool EnableUI = kDefaultEnableUI;                  // ENABLE_UI, -ui
  std::string BuildVersion{kDefaultBuildVersion};    // BUILD_VERSION, -build-version
  std::string GA4MeasurementID;                      // GA4_MEASUREMENT_ID, -ga4-measurement-id
  std::string GA4APISecret;                          // GA4_API_SECRET, -ga4-api-secret
  std::string PublicIPURL{kDefaultPublicIPURL};      // PUBLIC_IP_URL, -public-ip-url
  // The collection service's base address (scheme, host, optional port);
  // the analytics sender appends its path and query.
  std::string GA4Endpoint{kDefaultGA4Endpoint};  // GA4_ENDPOINT, -ga4-endpoint

  bool operator==(const Config&) const = default;
};

// EnvLookup returns the value of an environment variable, or nullopt when it
// is unset. Unset and empty are treated alike.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// ProcessEnv looks variables up in this process's environment.
EnvLookup ProcessEnv();

// LaunchExit tells the entry point to end the process instead of starting
// the server: write `text` to standard error, then exit with `status` (0
// after -h or -help, 2 after a malformed command line).
struct LaunchExit {
  int status = 0;
  std::string text;
};

// BuildLaunchConfig reads the environment through `env`, then parses `args`
// (the arguments after the program name) as flags over it.
//
// Environment: string variables are taken as they are (not trimmed); unset
// or empty yields the default. PORT is a decimal integer; unset, empty,
// unparsable or outside the signed 32-bit range yields 9090. ENABLE_UI is
// true for exactly "1", "true", "TRUE", "yes", "YES", false for exactly "0",
// "false", "FALSE", "no", "NO", and the default for anything else. Each
// value that is not used is named in one line of `warnings` (when given),
// with the variable, the value and the value used instead, for the caller
// to log: "warning: ignoring PORT=\"abc\" (parse error); using 9090".
//
// Flags: one or two leading dashes; the value joined with "=" or given as
// the next argument. -ui takes only the joined form (-ui=false); a bare -ui
// means true. Its joined value accepts 1, t, T, TRUE, true, True and 0, f, F,
// FALSE, false, False. -port takes a decimal integer within 32 bits. A lone
// "--" ends the flags. An argument that is not a flag ("-" alone is not
// one), also one after "--", is refused like an unknown flag: it would
// otherwise end the flags and drop every one after it ("-ui false -data
// /x" would run on the default data directory). A flag given twice keeps
// its last value.
std::variant<Config, LaunchExit> BuildLaunchConfig(const EnvLookup& env,
                                                   const std::vector<std::string>& args,
                                                   std::vector<std::string>* warnings = nullptr);

// LaunchUsage is the usage text: every flag, sorted by name, with its
// environment variable, its help text and its built-in default.
std::string LaunchUsage();

}  // namespace lumra::settings
