// The record of a recording kept in its segments directory while it is
// captured and merged, so that a recording interrupted by a crash, a power
// cut or a kill can be resumed or finished at the next start.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace lumra::recording {

// The record's file name inside the segments directory.
inline constexpr std::string_view kSessionRecordName = "session.json";

struct SessionRecord {
  std::string url;
  std::string name;
  // The metadata given at start, as its base64url string.
  std::string metadata;
  int64_t start_unix_ns = 0;
  int64_t end_unix_ns = 0;  // the planned end
  // The capture has ended (stopped or past its end): the recording is to
  // be merged, never resumed.
  bool finalizing = false;
  // Captured span of every finished segment, by segment file name.
  std::map<std::string, int64_t> spans_ms;

  bool operator==(const SessionRecord&) const = default;
};

std::string SessionRecordPath(const std::string& segments_dir);

// WriteSessionRecord replaces the record in segments_dir (a temporary file
// synced and renamed).
Status WriteSessionRecord(const std::string& segments_dir, const SessionRecord& record);

// ReadSessionRecord reads the record of segments_dir: nullopt when there is
// none; an error when it cannot be read or is not a record.
Result<std::optional<SessionRecord>> ReadSessionRecord(const std::string& segments_dir);

}  // namespace lumra::recording
