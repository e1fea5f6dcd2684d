/*
 * Saves a SessionRecord as one JSON object in the segments directory and loads it again. The
 * writer and the reader share their key names, so a renamed key must change in both. On reading,
 * url, name, start and end are required, while metadata, finalizing and spansMs keep defaults when
 * absent.
 */
#include "recording/session_record.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/path.h"

namespace lumra::recording {

std::string SessionRecordPath(const std::string& segments_dir) {
  return JoinPath(segments_dir, kSessionRecordName);
}

Status WriteSessionRecord(const std::string& segments_dir, const SessionRecord& r) {
  nlohmann::json j = {
      {"url", r.url},           {"name", r.name},
      {"metadata", r.metadata}, {"start", r.start_unix_ns},
      {"end", r.end_unix_ns},   {"finalizing", r.finalizing},
      {"spansMs", r.spans_ms},
  };
  // Replace invalid UTF-8 rather than fail: the URL and name come from
  // clients.
  return WriteFileReplacing(SessionRecordPath(segments_dir),
                            j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0644);
}

Result<std::optional<SessionRecord>> ReadSessionRecord(const std::string& segments_dir) {
  Result<std::string> text = ReadFile(SessionRecordPath(segments_dir));
  if (!text) {
    // No file is an ordinary outcome; any other read failure stays an error, so that an unreadable
    // record is not taken for a missing one.
    if (text.error().code() == StatusCode::kNotFound) return std::optional<SessionRecord>();
    return text.error();
  }
  // Without exceptions, malformed text gives a discarded value, which is no object either, so the
  // next check catches both cases.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return Status::InvalidArgument("session record is not a JSON object");
  SessionRecord r;
  // at() throws on a missing key, and get() and value() throw on a wrong type.
  try {
    r.url = j.at("url").get<std::string>();
    r.name = j.at("name").get<std::string>();
    r.metadata = j.value("metadata", std::string());
    r.start_unix_ns = j.at("start").get<int64_t>();
    r.end_unix_ns = j.at("end").get<int64_t>();
    r.finalizing = j.value("finalizing", false);
    if (j.contains("spansMs")) r.spans_ms = j.at("spansMs").get<std::map<std::string, int64_t>>();
  } catch (const nlohmann::json::exception& e) {
    return Status::InvalidArgument(std::string("session record: ") + e.what());
  }
  return std::optional<SessionRecord>(std::move(r));
}

}  // namespace lumra::recording
