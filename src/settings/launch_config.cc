#include "settings/launch_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"

namespace lumra::settings {
namespace {

enum class Kind { kString, kInt, kBool };

// One launch setting: its environment variable, its flag and where it lives
// in Config. `str` is set for string settings only.
struct Setting {
  std::string_view env;
  std::string_view flag;
  std::string_view help;
  Kind kind;
  std::string Config::*str;
};

constexpr std::array<Setting, 13> kSettings{{
    {"BIND_ADDR", "bind", kHelpBind, Kind::kString, &Config::BindAddr},
    {"PORT", "port", kHelpPort, Kind::kInt, nullptr},
    {"RECORDINGS_DIR", "recordings", kHelpRecordings, Kind::kString, &Config::RecordingsDir},
    {"DATA_DIR", "data", kHelpData, Kind::kString, &Config::DataDir},
    {"INSTALLATION_ID_PATH", "installation-id-path", kHelpInstallationIDPath, Kind::kString,
     &Config::InstallationIDPath},
    {"TOKEN", "token", kHelpToken, Kind::kString, &Config::Token},
    {"FFMPEG_PATH", "ffmpeg", kHelpFFmpeg, Kind::kString, &Config::FFmpegPath},
    {"PUBLIC_HOST", "public-host", kHelpPublicHost, Kind::kString, &Config::PublicHost},
    {"ENABLE_UI", "ui", kHelpUI, Kind::kBool, nullptr},
    {"BUILD_VERSION", "build-version", kHelpBuildVersion, Kind::kString, &Config::BuildVersion},
    {"GA4_MEASUREMENT_ID", "ga4-measurement-id", kHelpGA4MeasurementID, Kind::kString,
     &Config::GA4MeasurementID},
    {"GA4_API_SECRET", "ga4-api-secret", kHelpGA4APISecret, Kind::kString, &Config::GA4APISecret},
    {"PUBLIC_IP_URL", "public-ip-url", kHelpPublicIPURL, Kind::kString, &Config::PublicIPURL},
}};

const Setting* FindFlag(std::string_view name) {
  for (const Setting& s : kSettings) {
    if (s.flag == name) return &s;
  }
  return nullptr;
}

// The environment's boolean spellings; nullopt for anything else.
std::optional<bool> EnvBool(std::string_view v) {
  for (std::string_view t : {"1", "true", "TRUE", "yes", "YES"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "false", "FALSE", "no", "NO"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// The flag's boolean spellings.
std::optional<bool> FlagBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// ParsePort parses a signed decimal integer; nullopt with the reason when it
// is not one or does not fit 32 bits.
std::optional<int32_t> ParsePort(std::string_view v, std::string_view* why) {
  long long n = 0;
  if (!ParseInt64(v, &n)) {
    // Digits that overflowed 64 bits are out of range rather than malformed.
    std::string_view digits = v;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    const bool all_digits =
        !digits.empty() &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    *why = all_digits ? kRangeError : kParseError;
    return std::nullopt;
  }
  if (n < INT32_MIN || n > INT32_MAX) {
    *why = kRangeError;
    return std::nullopt;
  }
  return static_cast<int32_t>(n);
}

Config FromEnvironment(const EnvLookup& env) {
  Config cfg;
  for (const Setting& s : kSettings) {
    std::optional<std::string> v = env(std::string(s.env));
    if (!v || v->empty()) continue;
    switch (s.kind) {
      case Kind::kString:
        cfg.*s.str = *v;
        break;
      case Kind::kInt: {
        std::string_view why;
        if (std::optional<int32_t> port = ParsePort(*v, &why)) cfg.Port = *port;
        break;
      }
      case Kind::kBool:
        if (std::optional<bool> b = EnvBool(*v)) cfg.EnableUI = *b;
        break;
    }
  }
  return cfg;
}

LaunchExit UsageError(std::string message) {
  message += LaunchUsage();
  return LaunchExit{2, std::move(message)};
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string LaunchUsage() {
  std::array<const Setting*, kSettings.size()> sorted{};
  for (size_t i = 0; i < kSettings.size(); ++i) sorted[i] = &kSettings[i];
  std::sort(sorted.begin(), sorted.end(),
            [](const Setting* a, const Setting* b) { return a->flag < b->flag; });
  const Config defaults;
  std::string out(kUsageHeading);
  for (const Setting* s : sorted) {
    std::string type_name;
    std::string def;
    switch (s->kind) {
      case Kind::kString:
        type_name = " string";
        if (!(defaults.*s->str).empty()) {
          def = fmt::format(kUsageStringDefault, defaults.*s->str);
        }
        break;
      case Kind::kInt:
        type_name = " int";
        def = fmt::format(kUsageValueDefault, defaults.Port);
        break;
      case Kind::kBool:
        if (defaults.EnableUI) def = fmt::format(kUsageValueDefault, true);
        break;
    }
    out += fmt::format(kUsageFlagLine, s->flag, type_name);
    out += fmt::format(kUsageHelpLine, s->help, def);
  }
  return out;
}

std::variant<Config, LaunchExit> BuildLaunchConfig(const EnvLookup& env,
                                                   const std::vector<std::string>& args) {
  Config cfg = FromEnvironment(env);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag argument
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the flags
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return UsageError(fmt::format(kFlagBadSyntax, arg));
    }
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Setting* s = FindFlag(name);
    if (s == nullptr) {
      if (name == "h" || name == "help") return LaunchExit{0, LaunchUsage()};
      return UsageError(fmt::format(kFlagNotDefined, name));
    }
    if (s->kind == Kind::kBool) {
      if (!value) {
        cfg.EnableUI = true;
        continue;
      }
      std::optional<bool> b = FlagBool(*value);
      if (!b) return UsageError(fmt::format(kFlagBadBoolean, *value, name));
      cfg.EnableUI = *b;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return UsageError(fmt::format(kFlagNeedsArgument, name));
      value = args[++i];
    }
    if (s->kind == Kind::kString) {
      cfg.*s->str = std::string(*value);
      continue;
    }
    std::string_view why;
    std::optional<int32_t> port = ParsePort(*value, &why);
    if (!port) return UsageError(fmt::format(kFlagBadValue, *value, name, why));
    cfg.Port = *port;
  }
  return cfg;
}

}  // namespace lumra::settings
