// Texts of the scheduler that clients, users and other releases rely on: the
// schedule file's name, the suffix a file that does not decode is kept
// under, the sidecar names and the log lines.
#pragma once

#include <cstddef>
#include <string_view>

namespace lumra::schedule {

// In the data directory: the schedule as a JSON array of entry strings.
inline constexpr std::string_view kScheduleFileName = "scheduled_programs.json";
// A schedule file that does not decode is renamed to its name and this.
inline constexpr std::string_view kBadFileSuffix = ".bad";
// The separator of an entry's fields.
inline constexpr char kFieldSeparator = '|';
// The stem of a scheduled entry's sidecars ("<name>_<start>") and what
// follows it: the metadata sidecar, and the cached logo's infix.
inline constexpr std::string_view kSidecarStemFormat = "{}_{}";
inline constexpr std::string_view kCachedLogoInfix = "_logo";

// The most entries the schedule holds; an addition beyond it is refused.
inline constexpr size_t kMaxScheduledEntries = 1000;

inline constexpr std::string_view kLogScheduleRecording =
    "schedule recording: format={} url={} name={} start={} duration={}s";
inline constexpr std::string_view kLogSaveScheduled = "save scheduled: {}";

}  // namespace lumra::schedule
