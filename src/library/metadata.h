// The metadata record of a recording, its sidecar file and its text form.
//
// Every recording may carry a small record beside it: titles, an overview,
// a channel logo, the file name of its snapshot picture and its length. The
// record lives in the sidecar "<sidecar base>.meta.json" as one line of
// compact JSON (keys in field order, empty and zero values left out, no
// trailing newline, permissions 0644). Clients and scheduled entries carry
// the same JSON as base64url text without padding, the metadata string.
//
// Sidecar writes and locking. A sidecar is written to a temporary file
// beside it and renamed over it, so a reader (loadRecordingMetadata, which
// takes no lock) sees the old content or the new, never a part. Every
// write of a recording's sidecar (saveRecordingMetadata,
// ensureRecordingMetadataExists and the load-change-save of
// UpdateRecordingMetadata) holds that recording's sidecar lock, so two
// writers of one recording never interleave and an update never loses a
// change made by another. The locks are a fixed table of 64 mutexes chosen
// by a hash of the cleaned sidecar path: no allocation, no bookkeeping and
// no lifetime to manage; two recordings that share a stripe only wait for
// each other's few-millisecond file write. Paths that name one file in
// two spellings (relative and absolute, or through a symbolic link) get
// different locks: callers name recordings as the recordings directory
// joined with the file name. The lock is held across the file write and
// the caller's change (nothing else: no network, no process, no lock of
// another subsystem), and is the only lock taken by these functions, so
// they may be called with any other lock held.
//
// None of these functions writes to the log.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64url.h"
#include "base/status.h"

namespace lumra::library {

// The per-recording metadata record. Fields in their JSON order; every key
// is left out of the JSON when its value is empty or zero.
struct recordingMetadata {
  std::string Logo;              // "logo": an http(s) URL, or the logo file's name
  std::string Overview;          // "overview"
  std::string SnapshotFilename;  // "snapshotFilename": relative to the recordings dir, or absolute
  std::string ChannelTitle;      // "channelTitle"
  std::string ProgramTitle;      // "programTitle"
  int32_t DurationSeconds = 0;   // "durationSeconds": whole seconds

  bool operator==(const recordingMetadata&) const = default;
};

// SidecarBase returns path without the extension of its last element (from
// the element's last "." to the end); a last element without "." has none,
// and the path is then its own base. x.tar.gz gives x.tar.
std::string SidecarBase(std::string_view path);
// MetadataSidecarPath returns SidecarBase(recording_path) + ".meta.json",
// or "" for an empty path.
std::string MetadataSidecarPath(std::string_view recording_path);

// EncodeMetadataJSON returns the record's compact JSON (the sidecar's
// content), or nullopt when it cannot be encoded.
std::optional<std::string> EncodeMetadataJSON(const recordingMetadata& m);
// DecodeMetadataJSON reads a JSON object into a new record: keys match the
// fields in any letter case, unknown keys are ignored, a null value leaves
// its field empty. Anything else gives nullopt: text that is not JSON, a
// top-level value that is not an object (null included), a string field
// holding another type, a duration that is not an integer in the signed
// 32-bit range (12.5, 12.0 and 1e3 included). Invalid UTF-8 inside the text
// is read as U+FFFD.
std::optional<recordingMetadata> DecodeMetadataJSON(std::string_view json);

// The base64url codec of the metadata string (base/base64url.h).
using ::lumra::DecodeBase64URL;
using ::lumra::encodeBase64URL;

// encodeRecordingMetadata returns the metadata string of a record: its
// compact JSON as base64url without padding; "" if it cannot be encoded.
std::string encodeRecordingMetadata(const recordingMetadata& m);
// decodeRecordingMetadata reads a metadata string: it must hold something
// other than white space and be at most 65,536 characters long (counted on
// the text as given); the text as given is decoded as base64url without
// padding and read by DecodeMetadataJSON. Any failure gives nullopt.
std::optional<recordingMetadata> decodeRecordingMetadata(std::string_view text);
// metadataStringFromDesc returns the fifth "|"-separated field of a
// scheduled entry string, or "" when it has fewer than five fields.
std::string metadataStringFromDesc(std::string_view desc);

// saveRecordingMetadata writes m as the sidecar of recording_path, under
// the recording's sidecar lock, through a temporary file and a rename,
// replacing any earlier sidecar. Nothing happens for an empty path; a
// failed write is ignored and leaves the earlier sidecar as it was.
void saveRecordingMetadata(const recordingMetadata& m, const std::string& recording_path);
// loadRecordingMetadata reads the sidecar of recording_path without taking
// a lock; nullopt for an empty path, a missing or unreadable sidecar, or
// content that DecodeMetadataJSON refuses.
std::optional<recordingMetadata> loadRecordingMetadata(const std::string& recording_path);
// LoadRecordingMetadataAt is loadRecordingMetadata of the recording
// file_name (one path element) in the directory open as dir_fd: a listing
// reads the sidecars of one directory without walking its path for each.
std::optional<recordingMetadata> LoadRecordingMetadataAt(int dir_fd, std::string_view file_name);
// ensureRecordingMetadataExists writes m (an empty record, "{}", when m is
// nullopt) as the sidecar of recording_path unless a sidecar is there
// already; a failed status query counts as missing. Check and write hold
// the recording's sidecar lock, so an existing sidecar is never replaced.
// Nothing happens for an empty path; a failed write is ignored.
void ensureRecordingMetadataExists(const std::string& recording_path,
                                   const std::optional<recordingMetadata>& m);
// UpdateRecordingMetadata loads the sidecar of recording_path (an empty
// record when there is none or it cannot be read), applies change to it
// and saves the result, all under the recording's sidecar lock, so that
// concurrent updates of one recording each see the others' changes.
// change runs with the lock held: it must not call back into this library
// (that would deadlock), take locks, or block. Returns kInvalidArgument
// for an empty path, the encoding or write error otherwise; on an error
// the sidecar is left as it was.
Status UpdateRecordingMetadata(const std::string& recording_path,
                               const std::function<void(recordingMetadata&)>& change);

}  // namespace lumra::library
