/*
 * Converts metadata records to compact JSON and back, and keeps them in sidecar files beside the
 * recordings. The codec works in memory only, and the base64url string form is a layer on top of
 * it. Writers derive the sidecar path, take that path's lock and end in WriteSidecarLocked.
 * Readers go through LoadSidecar without a lock and rely on the file being replaced as a whole.
 * The static lock table is the only state that calls share in memory.
 */
#include "library/metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/files.h"
#include "base/mutex.h"
#include "base/path.h"
#include "base/strings.h"
#include "http/writer.h"
#include "library/texts.h"
#include "base/utf8.h"

namespace lumra::library {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Encoder and decoder share these names. After a rename, the key in existing sidecars would count
// as unknown and its value would be dropped silently.
constexpr std::string_view kKeyLogo = "logo";
constexpr std::string_view kKeyOverview = "overview";
constexpr std::string_view kKeySnapshotFilename = "snapshotFilename";
constexpr std::string_view kKeyChannelTitle = "channelTitle";
constexpr std::string_view kKeyProgramTitle = "programTitle";
constexpr std::string_view kKeyDurationSeconds = "durationSeconds";

// The sidecar locks: a fixed table of stripes chosen by a hash of the
// cleaned sidecar path (see the header). A recording's .ts and .mp4 share
// one sidecar and therefore one lock.
constexpr size_t kSidecarLockStripes = 64;

Mutex& SidecarLock(const std::string& sidecar_path) {
  // A function-local static is initialised once, even when several threads arrive together, and
  // the returned reference stays valid afterwards.
  static std::array<Mutex, kSidecarLockStripes> locks;
  // Cleaning first gives spellings such as "/rec/./a" and "/rec/a" the same hash. A hash of 130
  // picks stripe 130 % 64 = 2. Different sidecars can share a stripe, so a thread that holds one
  // of these locks must not take a second: it may be the same mutex.
  const size_t h = std::hash<std::string>{}(CleanPath(sidecar_path));
  return locks[h % kSidecarLockStripes];
}

// DecodeText reads a string field; null leaves the field as it is.
bool DecodeText(const OrderedJson& v, std::string* out) {
  if (v.is_null()) return true;
  // Another type is refused, not converted to text, and this fails the whole record.
  if (!v.is_string()) return false;
  *out = v.get<std::string>();
  return true;
}

// DecodeInt32 accepts only an integer literal in the signed 32-bit range;
// a fraction, an exponent form or a larger number is refused rather than
// truncated or wrapped.
bool DecodeInt32(const OrderedJson& v, int32_t* out) {
  if (v.is_null()) return true;
  // The unsigned test must come first, because is_number_integer is true for unsigned values too.
  // Read as int64_t, 18446744073709551615 would turn into -1 and pass the range check.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // 2147483647 is accepted and 2147483648 is refused.
    if (u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
    *out = static_cast<int32_t>(u);
    return true;
  }
  // The parser stores non-negative integers as unsigned, so from parsed text only negative ones
  // get here.
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max()) {
      return false;
    }
    *out = static_cast<int32_t>(i);
    return true;
  }
  // Numbers with a fraction or exponent end here, and so do integers too large for 64 bits, which
  // the parser stores as floating point.
  return false;
}

// False makes the caller drop the whole record. Keys that differ only in letter case set the same
// field: with "logo" and then "Logo" the later one wins, unless it is null.
bool DecodeField(std::string_view key, const OrderedJson& v, recordingMetadata* m) {
  if (EqualsIgnoreCaseAscii(key, kKeyLogo)) return DecodeText(v, &m->Logo);
  if (EqualsIgnoreCaseAscii(key, kKeyOverview)) return DecodeText(v, &m->Overview);
  if (EqualsIgnoreCaseAscii(key, kKeySnapshotFilename)) {
    return DecodeText(v, &m->SnapshotFilename);
  }
  if (EqualsIgnoreCaseAscii(key, kKeyChannelTitle)) return DecodeText(v, &m->ChannelTitle);
  if (EqualsIgnoreCaseAscii(key, kKeyProgramTitle)) return DecodeText(v, &m->ProgramTitle);
  if (EqualsIgnoreCaseAscii(key, kKeyDurationSeconds)) return DecodeInt32(v, &m->DurationSeconds);
  return true;  // unknown keys are ignored
}

// WriteSidecarLocked writes the sidecar; the caller holds its lock.
Status WriteSidecarLocked(const recordingMetadata& m, const std::string& sidecar) {
  // Encoding comes before any file access, so a record that cannot be encoded leaves the existing
  // sidecar alone.
  std::optional<std::string> json = EncodeMetadataJSON(m);
  if (!json) return Status::Internal("encode " + sidecar);
  return WriteFileReplacing(sidecar, *json, 0644);
}

// AT_FDCWD resolves a relative path against the working directory. A missing file and malformed
// content both give nullopt, so callers cannot tell them apart.
std::optional<recordingMetadata> LoadSidecar(const std::string& sidecar, int dir_fd = AT_FDCWD) {
  Result<std::string> content = ReadFileAt(dir_fd, sidecar);
  if (!content) return std::nullopt;
  return DecodeMetadataJSON(*content);
}

}  // namespace

std::string SidecarBase(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  // A dot before the last element belongs to a directory. In "/rec.d/News" the dot is at 4 and the
  // element starts at 7, so the path is returned whole.
  if (dot == std::string_view::npos || dot < start) return std::string(path);
  return std::string(path.substr(0, dot));
}

std::string MetadataSidecarPath(std::string_view recording_path) {
  // Without this check an empty path would name a file called ".meta.json".
  if (recording_path.empty()) return "";
  return SidecarBase(recording_path) + std::string(kMetadataSidecarSuffix);
}

std::optional<std::string> EncodeMetadataJSON(const recordingMetadata& m) {
  // The ordered object keeps insertion order, so the order of the calls below is the key order in
  // the file. A record with nothing set gives "{}".
  OrderedJson doc = OrderedJson::object();
  auto text = [&doc](std::string_view key, const std::string& value) {
    if (!value.empty()) doc[std::string(key)] = value;
  };
  text(kKeyLogo, m.Logo);
  text(kKeyOverview, m.Overview);
  text(kKeySnapshotFilename, m.SnapshotFilename);
  text(kKeyChannelTitle, m.ChannelTitle);
  text(kKeyProgramTitle, m.ProgramTitle);
  if (m.DurationSeconds != 0) doc[std::string(kKeyDurationSeconds)] = m.DurationSeconds;
  return http::EncodeJSON(doc);
}

std::optional<recordingMetadata> DecodeMetadataJSON(std::string_view json) {
  // Invalid bytes are replaced before parsing; valid text (nearly all) is
  // parsed where it stands.
  OrderedJson doc =
      IsValidUTF8(json)
          ? OrderedJson::parse(json, nullptr, /*allow_exceptions=*/false)
          : OrderedJson::parse(ReplaceInvalidUTF8(json), nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error shows up as a discarded value. The object check matters
  // because an array such as [1] would otherwise yield only unknown keys and pass as an empty
  // record.
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  recordingMetadata m;
  for (const auto& item : doc.items()) {
    // One bad field refuses everything. The record is local, so a half-filled one does not reach
    // the caller.
    if (!DecodeField(item.key(), item.value(), &m)) return std::nullopt;
  }
  return m;
}


std::string encodeRecordingMetadata(const recordingMetadata& m) {
  std::optional<std::string> json = EncodeMetadataJSON(m);
  if (!json) return "";
  return encodeBase64URL(*json);
}

std::optional<recordingMetadata> decodeRecordingMetadata(std::string_view text) {
  // The length is checked before decoding, so an oversized text is not decoded at all.
  if (TrimSpace(text).empty() || text.size() > kMaxMetadataStringChars) return std::nullopt;
  std::optional<std::string> json = DecodeBase64URL(text);
  if (!json) return std::nullopt;
  return DecodeMetadataJSON(*json);
}

std::string metadataStringFromDesc(std::string_view desc) {
  // "a|b|c|d|e" gives "e", and further fields are ignored. The base64url alphabet has no "|", so a
  // metadata string is not split by this.
  std::vector<std::string_view> fields = Split(desc, "|");
  if (fields.size() < 5) return "";
  return std::string(fields[4]);
}

// This replaces the whole record: a field that is empty in m disappears from the sidecar. To
// change one field and keep the rest, use UpdateRecordingMetadata.
void saveRecordingMetadata(const recordingMetadata& m, const std::string& recording_path) {
  if (recording_path.empty()) return;
  const std::string sidecar = MetadataSidecarPath(recording_path);
  MutexLock lock(SidecarLock(sidecar));
  (void)WriteSidecarLocked(m, sidecar);
}

std::optional<recordingMetadata> loadRecordingMetadata(const std::string& recording_path) {
  if (recording_path.empty()) return std::nullopt;
  return LoadSidecar(MetadataSidecarPath(recording_path));
}

std::optional<recordingMetadata> LoadRecordingMetadataAt(int dir_fd, std::string_view file_name) {
  if (file_name.empty()) return std::nullopt;
  // The sidecar name stays relative to dir_fd because file_name carries no directory.
  return LoadSidecar(MetadataSidecarPath(file_name), dir_fd);
}

void ensureRecordingMetadataExists(const std::string& recording_path,
                                   const std::optional<recordingMetadata>& m) {
  if (recording_path.empty()) return;
  const std::string sidecar = MetadataSidecarPath(recording_path);
  MutexLock lock(SidecarLock(sidecar));
  struct stat st {};
  // The check has to follow the lock, or another writer could create the sidecar between check and
  // write and lose it. Existence is enough: a sidecar with malformed content is kept too.
  if (::stat(sidecar.c_str(), &st) == 0) return;
  (void)WriteSidecarLocked(m.value_or(recordingMetadata{}), sidecar);
}

Status UpdateRecordingMetadata(const std::string& recording_path,
                               const std::function<void(recordingMetadata&)>& change) {
  if (recording_path.empty()) return Status::InvalidArgument("empty recording path");
  const std::string sidecar = MetadataSidecarPath(recording_path);
  MutexLock lock(SidecarLock(sidecar));
  // A malformed sidecar also starts from an empty record, so the write below replaces its content.
  recordingMetadata m = LoadSidecar(sidecar).value_or(recordingMetadata{});
  change(m);
  // The sidecar is written even when change altered nothing. Calling saveRecordingMetadata here
  // instead would take the lock that is already held.
  return WriteSidecarLocked(m, sidecar);
}

}  // namespace lumra::library
