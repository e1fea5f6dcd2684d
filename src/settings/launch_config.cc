/*
 * Turns environment variables and command-line arguments into one Config, or into an exit status
 * and text when the process should not start. A single table ties each variable to its flag and
 * field, and the environment pass, the flag parser and the usage text all work from it. The
 * environment is applied first and flags are written over the same Config, so a flag wins by
 * coming later. Unusable environment values are collected on the way and become warnings only
 * after the flags are done, while an unusable flag value ends the launch.
 */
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

// Picks the parser and the destination: string settings are stored through their member pointer,
// while int and bool settings go straight to Config::Port and Config::EnableUI. A second int or
// bool row would therefore write to the same field as the first.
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

// The row count is part of the type. If it exceeded the rows listed, the remainder would be
// zero-filled, which reads as string settings with a null member pointer, and the loops below
// would dereference it. Row order is also the order in which warnings come out.
constexpr std::array<Setting, 14> kSettings{{
    {"BIND_ADDR", "bind", "bind address", Kind::kString, &Config::BindAddr},
    {"PORT", "port", "server port", Kind::kInt, nullptr},
    {"RECORDINGS_DIR", "recordings", "recordings directory", Kind::kString,
     &Config::RecordingsDir},
    {"DATA_DIR", "data", "data directory", Kind::kString, &Config::DataDir},
    {"INSTALLATION_ID_PATH", "installation-id-path", "persistent installation id path",
     Kind::kString, &Config::InstallationIDPath},
    {"TOKEN", "token", "access token", Kind::kString, &Config::Token},
    {"FFMPEG_PATH", "ffmpeg", "ffmpeg path", Kind::kString, &Config::FFmpegPath},
    {"PUBLIC_HOST", "public-host", "public host for listRecordings URLs", Kind::kString,
     &Config::PublicHost},
    {"ENABLE_UI", "ui", "enable web UI", Kind::kBool, nullptr},
    {"BUILD_VERSION", "build-version", "server build version", Kind::kString,
     &Config::BuildVersion},
    {"GA4_MEASUREMENT_ID", "ga4-measurement-id", "GA4 measurement ID", Kind::kString,
     &Config::GA4MeasurementID},
    {"GA4_API_SECRET", "ga4-api-secret", "GA4 API secret", Kind::kString,
     &Config::GA4APISecret},
    {"PUBLIC_IP_URL", "public-ip-url", "public address echo service URL", Kind::kString,
     &Config::PublicIPURL},
    {"GA4_ENDPOINT", "ga4-endpoint", "GA4 collection service base URL", Kind::kString,
     &Config::GA4Endpoint},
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
    // One sign is dropped before the digit check, so "99999999999999999999" counts as out of range
    // with or without a leading "-", while "80a" and a bare "-" are parse errors.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    const bool all_digits =
        !digits.empty() &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    *why = all_digits ? "value out of range" : "parse error";
    return std::nullopt;
  }
  // Compared while still 64 bits wide, because narrowing first would wrap 4294967297 to 1 and
  // accept it.
  if (n < INT32_MIN || n > INT32_MAX) {
    *why = "value out of range";
    return std::nullopt;
  }
  return static_cast<int32_t>(n);
}

// An environment value that could not be used: the setting keeps its
// default, unless a flag gives it a value.
struct Ignored {
  const Setting* setting;
  std::string value;
  std::string_view why;
};

Config FromEnvironment(const EnvLookup& env, std::vector<Ignored>* ignored) {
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
        if (std::optional<int32_t> port = ParsePort(*v, &why)) {
          cfg.Port = *port;
        } else {
          // The row pointer is kept rather than a finished message, since the value in force is
          // not known until the flags have been parsed.
          ignored->push_back({&s, *v, why});
        }
        break;
      }
      case Kind::kBool:
        if (std::optional<bool> b = EnvBool(*v)) {
          cfg.EnableUI = *b;
        } else {
          ignored->push_back({&s, *v, "not one of 1, true, TRUE, yes, YES, 0, false, FALSE, no, NO"});
        }
        break;
    }
  }
  return cfg;
}

// The value a setting that is not a string ended up with, as text.
std::string ValueUsed(const Setting& s, const Config& cfg) {
  if (s.kind == Kind::kInt) return std::to_string(cfg.Port);
  return cfg.EnableUI ? "true" : "false";
}

// The message must end in a newline, because the usage text is appended directly to it.
LaunchExit UsageError(std::string message) {
  message += LaunchUsage();
  return LaunchExit{2, std::move(message)};
}

// A command line argument that is not a flag. The flags end at the first
// one, so it would drop every flag after it.
LaunchExit LeftOver(const std::vector<std::string>& args, size_t i) {
  std::string message = fmt::format("argument provided but not a flag: {}\n", args[i]);
  // The likely cause: "-ui false" for "-ui=false".
  if (i > 0 && FlagBool(args[i]) &&
      (args[i - 1] == "-ui" || args[i - 1] == "--ui")) {
    message += fmt::format("a boolean flag takes its value after \"=\": {}={}\n", args[i - 1],
                           args[i]);
  }
  return UsageError(std::move(message));
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    // The lookup happens at each call, and the value is copied out because a later setenv may
    // change the buffer getenv returns.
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
  std::string out = "Usage of lumra-server (each flag may also be set by the environment\n"
                    "variable named beside it; a flag given here wins):\n";
  for (const Setting* s : sorted) {
    std::string type_name;
    std::string def;
    switch (s->kind) {
      case Kind::kString:
        type_name = " string";
        if (!(defaults.*s->str).empty()) def = fmt::format(" (default \"{}\")", defaults.*s->str);
        break;
      case Kind::kInt:
        type_name = " int";
        def = fmt::format(" (default {})", defaults.Port);
        break;
      case Kind::kBool:
        if (defaults.EnableUI) def = " (default true)";
        break;
    }
    out += fmt::format("  -{}{}  ${}\n", s->flag, type_name, s->env);
    out += fmt::format("    \t{}{}\n", s->help, def);
  }
  return out;
}

std::variant<Config, LaunchExit> BuildLaunchConfig(const EnvLookup& env,
                                                   const std::vector<std::string>& args,
                                                   std::vector<std::string>* warnings) {
  std::vector<Ignored> ignored;
  Config cfg = FromEnvironment(env, &ignored);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Catches the empty argument and a lone "-" as well as plain words; the length test also makes
    // arg[1] below valid to read.
    if (arg.size() < 2 || arg[0] != '-') return LeftOver(args, i);
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the flags; nothing may follow it
        if (i + 1 < args.size()) return LeftOver(args, i + 1);
        break;
      }
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    // With one or two dashes removed, "---port=1" leaves "-port=1" and "-=1" leaves "=1"; both
    // stop here.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return UsageError(fmt::format("bad flag syntax: {}\n", arg));
    }
    std::optional<std::string_view> value;
    // Only the first "=" splits, so "-bind=a=b" gives the name "bind" and the value "a=b". With
    // "-bind=" the value is present but empty, which sets an empty string rather than taking the
    // next argument.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Setting* s = FindFlag(name);
    if (s == nullptr) {
      // Help takes effect when parsing reaches it, so an error in an earlier argument is reported
      // first.
      if (name == "h" || name == "help") return LaunchExit{0, LaunchUsage()};
      return UsageError(fmt::format("flag provided but not defined: -{}\n", name));
    }
    if (s->kind == Kind::kBool) {
      // The next argument is not consumed here: in "-ui false" the word "false" comes round the
      // loop as an argument of its own and ends in LeftOver.
      if (!value) {
        cfg.EnableUI = true;
        continue;
      }
      std::optional<bool> b = FlagBool(*value);
      if (!b) {
        return UsageError(
            fmt::format("invalid boolean value \"{}\" for -{}: parse error\n", *value, name));
      }
      cfg.EnableUI = *b;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return UsageError(fmt::format("flag needs an argument: -{}\n", name));
      }
      // Taken whatever it looks like: "-bind -port" sets the bind address to "-port". Advancing i
      // keeps the loop from parsing it again as a flag.
      value = args[++i];
    }
    if (s->kind == Kind::kString) {
      cfg.*s->str = std::string(*value);
      continue;
    }
    std::string_view why;
    std::optional<int32_t> port = ParsePort(*value, &why);
    if (!port) {
      return UsageError(
          fmt::format("invalid value \"{}\" for flag -{}: {}\n", *value, name, why));
    }
    cfg.Port = *port;
  }
  // Reached only when the whole command line was accepted; an early exit leaves the caller's
  // vector untouched.
  if (warnings != nullptr) {
    // Named with the value finally used: a flag may have given one.
    for (const Ignored& ig : ignored) {
      warnings->push_back(fmt::format("warning: ignoring {}={:?} ({}); using {}", ig.setting->env,
                                      ig.value, ig.why, ValueUsed(*ig.setting, cfg)));
    }
  }
  return cfg;
}

}  // namespace lumra::settings
