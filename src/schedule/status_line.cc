/*
 * Turns the recording state into one line of JSON for the app. recordingStatusJSONLine fills in
 * the keys and asks two helpers about the schedule: nextScheduledStart parses the third field of
 * the entries for the smallest start, and ScheduleHash folds their bytes into a fingerprint.
 * Nothing is kept between calls, so equal input gives equal bytes.
 */
#include "schedule/status_line.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "schedule/entry.h"

namespace lumra::schedule {

namespace {

constexpr uint64_t kFNVOffsetBasis = 14695981039346656037ull;
constexpr uint64_t kFNVPrime = 1099511628211ull;

uint64_t HashBytes(uint64_t h, std::string_view bytes) {
  for (const char c : bytes) {
    // Without the cast a signed char holding 0xff would be sign-extended and flip the upper bits
    // of h too.
    h ^= static_cast<unsigned char>(c);
    h *= kFNVPrime;
  }
  return h;
}

// StartSeconds reads a third field: a finite decimal number ("1700000000",
// "1.7e9", "-5") whose truncated value fits in int64_t.
std::optional<int64_t> StartSeconds(std::string_view field) {
  if (!field.empty() && field[0] == '+') field.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v,
                                         std::chars_format::general);
  // from_chars takes "inf" and "nan" without an error and stops after the 0 of "0x10", so
  // finiteness and the end are checked as well.
  if (ec != std::errc() || end != field.data() + field.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  // 2^63 is exact in a double; every truncated value below it converts.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  const double t = std::trunc(v);
  if (t >= kTwoTo63 || t < -kTwoTo63) return std::nullopt;
  return static_cast<int64_t>(t);
}

}  // namespace

uint64_t ScheduleHash(const std::vector<std::string>& entries) {
  uint64_t h = kFNVOffsetBasis;
  for (const std::string& e : entries) {
    h = HashBytes(h, e);
    // The line feed ends each entry, so {"ab"} and {"a", "b"} hash differently.
    h = HashBytes(h, "\n");
  }
  return h;
}

int64_t nextScheduledStart(const std::vector<std::string>& entries) {
  int64_t next = 0;
  for (const std::string& e : entries) {
    const std::vector<std::string_view> f = SplitEntry(e);
    if (f.size() < 3) continue;
    const std::optional<int64_t> start = StartSeconds(f[2]);
    if (!start) continue;
    if (next == 0 || *start < next) next = *start;
  }
  return next;
}

std::string recordingStatusJSONLine(const RecordingStatus& status) {
  nlohmann::json line = nlohmann::json::object();
  line["isRecording"] = status.isRecording;
  line["recordingName"] = status.hasSession ? status.recordingName : std::string();
  line["recordingStart"] = status.hasSession ? status.recordingStart : 0;
  line["recordingEnd"] = status.hasSession ? status.recordingEnd : 0;
  line["scheduledCount"] = status.scheduled.size();
  line["nextScheduledStart"] = nextScheduledStart(status.scheduled);
  line["scheduledHash"] = fmt::format("{:016x}", ScheduleHash(status.scheduled));
  std::string text;
  try {
    // The default handler throws on bytes that are not UTF-8. A line feed in the name is escaped,
    // so the one appended below is the only raw one.
    text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return "{}\n";
  }
  text += '\n';
  return text;
}

}  // namespace lumra::schedule
