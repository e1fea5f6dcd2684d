// Deleting recordings: resolving a client's reference to a path inside the
// recordings directory, and removing a recording with everything that
// belongs to it.
//
// What belongs to a recording file R (file name F, F without its extension
// B) in directory D: the alternative files B + ".ts" and B + ".mp4"; the
// segments directory F + "_parts"; and for each stem S among B, B without a
// trailing ".ts" and B without a trailing ".mp4" (each once, empty ones
// skipped): S + ".meta.json", S + ".jpg", ".jpeg", ".png", ".webp", the
// directory S + "_parts", and every entry of D named exactly S + "_logo" or
// beginning with S + "_logo.". Names are compared literally, never as
// patterns.
//
// Removal never follows a symbolic link: a link is removed itself, and a
// directory is emptied through descriptors opened without following links.
// A recording is deleted only from a directory whose real path is the
// recordings directory or lies below it (a path through a link to a
// directory elsewhere is refused), and every removal is made relative to
// that directory, once opened, so nothing outside the recordings directory
// is touched. The segments directory of the recording being captured
// (`active_output`, its output path; "" when none) is always spared.
//
// Plain functions: no lock is taken. Each recording file removed is logged
// ("deleted recording: <path>"), and deleteAllRecordings logs how many it
// removed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace lumra::library {

// resolveRecordingPath turns a client's reference into a path inside
// recordings_dir:
//  1. a reference beginning with "http://" or "https://" (lower case) that
//     parses as a URL becomes the last element of its decoded path (query
//     and fragment dropped); one that does not parse is used as text;
//  2. surrounding white space is removed;
//  3. an absolute path is cleaned lexically and is valid when it lies below
//     the cleaned recordings directory (the directory itself is not); the
//     cleaned path is returned;
//  4. anything else is reduced to its last element, which must name an
//     entry (not "", "." or ".."), and joined to the directory.
// nullopt for an invalid reference, and for one holding a NUL byte.
std::optional<std::string> resolveRecordingPath(std::string_view reference,
                                                std::string_view recordings_dir);

// deleteRecordingFile deletes the recording file `path`, then its
// alternatives and its sidecars (see above):
//  - "empty path" for an empty path;
//  - "invalid path" when the directory holding `path` really lies outside
//    recordings_dir (through a symbolic link); nothing is removed;
//  - an existing path that is not a regular file with a video extension
//    (a directory, a symbolic link, a sidecar) is refused with
//    "not a recording file" and nothing is removed;
//  - a missing recording file (or directory) counts as deleted;
//  - a failure to remove the recording file is returned, and then nothing
//    else is removed; failures on its alternatives and sidecars are ignored.
Status deleteRecordingFile(const std::string& path, const std::string& recordings_dir,
                           std::string_view active_output = "");

// deleteRecording resolves the reference and deletes that recording file;
// "invalid path" when the reference does not resolve.
Status deleteRecording(std::string_view reference, std::string_view recordings_dir,
                       std::string_view active_output = "");

// deleteRecordingSidecars removes the sidecars of the recording file `path`
// (everything of the list above but the recording file and its
// alternatives). The directory is read once; every failure is ignored.
// Nothing happens for an empty path.
void deleteRecordingSidecars(const std::string& path, std::string_view active_output = "");

// deleteAllRecordings reads the recordings directory once and, for each
// entry: removes a directory whose name ends in "_parts" (not a symbolic
// link, not the active recording's) with its content; leaves a file whose
// name begins with "." (never a recording: a merge or a snapshot being
// written, a Mac's metadata); deletes a video file as deleteRecordingFile
// does; removes an artifact (isRecordingArtifactName) that is not a
// directory; leaves everything else. True when the directory
// was read and every removal succeeded or found its entry already gone; the
// walk never stops early.
bool deleteAllRecordings(const std::string& recordings_dir, std::string_view active_output = "");

// isRecordingArtifactName: the name, trimmed and in lower case, is not
// empty and ends with ".meta.json", has the extension ".gif", ".jpg",
// ".png", ".jpeg" or ".webp", or contains "_logo".
bool isRecordingArtifactName(std::string_view name);

}  // namespace lumra::library
