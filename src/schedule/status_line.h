// The one-line recording status of the player app: whether a recording
// runs, what it is, and a summary of the schedule (its entry count, the
// earliest start and a fingerprint), so that the app fetches the schedule
// list only when the fingerprint changed.
//
// Plain functions over a copy of what they describe; no lock, no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumra::schedule {

// The FNV-1a 64-bit fingerprint of the schedule: each entry's bytes, then
// one line feed, in list order. An empty schedule gives the offset basis.
uint64_t ScheduleHash(const std::vector<std::string>& entries);

// nextScheduledStart: the smallest third field among the entries, read as a
// decimal floating-point number and truncated toward zero; 0 when there is
// none. Fields that are not finite decimal numbers (not-a-number,
// infinities, hexadecimal) or lie outside the signed 64-bit range are
// skipped, and a value of 0 counts as none found yet.
int64_t nextScheduledStart(const std::vector<std::string>& entries);

// What the status line shows.
struct RecordingStatus {
  bool isRecording = false;
  bool hasSession = false;
  std::string recordingName;
  int64_t recordingStart = 0;  // Unix seconds
  int64_t recordingEnd = 0;    // Unix seconds
  std::vector<std::string> scheduled;
};

// recordingStatusJSONLine: the compact JSON object with the keys in byte
// order ("isRecording", "nextScheduledStart", "recordingEnd",
// "recordingName", "recordingStart", "scheduledCount", "scheduledHash") and
// one line feed. Without a session the recording keys are "" and 0. Text
// that is not UTF-8 is written with replacement characters.
std::string recordingStatusJSONLine(const RecordingStatus& status);

}  // namespace lumra::schedule
