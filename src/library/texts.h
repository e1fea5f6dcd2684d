// Fixed texts and limits of the recording library: the names of the
// per-recording sidecar files, the display-title form, and the limits of a
// logo download.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace lumra::library {

// Appended to a recording's sidecar base: the metadata sidecar.
inline constexpr std::string_view kMetadataSidecarSuffix = ".meta.json";
// Between a recording's base name and the logo's extension. A file whose
// name holds it followed by a ".", or begins with it, is a logo, never a
// snapshot.
inline constexpr std::string_view kLogoInfix = "_logo";
// The pictures beside a recording, at its sidecar base with one of these
// extensions: a snapshot is written with the first and found with any, and
// deletion removes all four.
inline constexpr std::string_view kPictureExtensions[] = {".jpg", ".jpeg", ".png", ".webp"};

// Video file extensions, compared in lower case. A file with any of them is
// served as video and its transfer is reported as watching; only the
// listed ones are recordings of the catalogue (and deleted as such).
struct VideoExtension {
  std::string_view ext;
  bool listed;
};
inline constexpr VideoExtension kVideoExtensions[] = {
    {".ts", true},  {".mp4", true},  {".mkv", true},   {".avi", true},   {".mov", true},
    {".mpg", true}, {".mpeg", true}, {".m4v", false}, {".webm", false},
};
// The logo extension when the URL's path gives none that names a picture.
inline constexpr std::string_view kDefaultLogoExtension = ".png";
// The extensions a logo file may take from its URL, compared in lower case
// and kept as written.
inline constexpr std::string_view kLogoExtensions[] = {".png",  ".jpg", ".jpeg", ".gif",
                                                       ".webp", ".svg", ".ico"};

// Programme title and channel title of a recording for display.
inline constexpr std::string_view kDisplayTitleFormat = "{} ({})";

// The client's stand-ins for "-" inside recording names, replaced in this
// order.
inline constexpr std::string_view kDashPlaceholder = "DASHPLACEHOLDER";
inline constexpr std::string_view kDashMarker = "__DASH__";

// Metadata strings longer than this are refused unread.
inline constexpr size_t kMaxMetadataStringChars = 65536;

// One logo download: the whole exchange, redirects and body included, and
// the largest body stored.
inline constexpr std::chrono::milliseconds kLogoFetchLimit{8000};
inline constexpr size_t kMaxLogoBytes = 5 * 1024 * 1024;

// File names. A name longer than 255 bytes cannot be created. Beside the
// recording file F (base B plus extension) the system creates F + "_parts",
// F + ".parts.txt", B + ".meta.json", B + "_logo.jpeg", B + ".jpg" and the
// temporary files of each (name + ".tmp-XXXXXX"), the longest being
// B + ".meta.json.tmp-XXXXXX" at 21 bytes more than B. A recording file
// name of at most kMaxRecordingNameBytes leaves kNameReserveBytes for all
// of these, with room to spare.
inline constexpr size_t kMaxFileNameBytes = 255;
inline constexpr size_t kNameReserveBytes = 32;
inline constexpr size_t kMaxRecordingNameBytes = kMaxFileNameBytes - kNameReserveBytes;

// The catalogue: the log line of a recordings directory that cannot be
// read, the client URL form and its token query, and the host used when no
// address is known.
inline constexpr std::string_view kLogCannotReadDir = "listRecordingFiles: cannot read dir {}: {}";
inline constexpr std::string_view kClientURLFormat = "http://{}/recordings/{}";
inline constexpr std::string_view kTokenQuery = "?token=";
inline constexpr std::string_view kFallbackHost = "127.0.0.1";

// The segments directory of a recording: the recording file's name and
// this suffix.
inline constexpr std::string_view kPartsSuffix = "_parts";

// Deletion errors.
inline constexpr std::string_view kInvalidPath = "invalid path";
inline constexpr std::string_view kEmptyPath = "empty path";
inline constexpr std::string_view kNotARecordingFile = "not a recording file";
// Deletion log lines: each recording file removed, a recording file that
// could not be deleted, and the count of a deletion of everything.
inline constexpr std::string_view kLogDeletedRecording = "deleted recording: {}";
inline constexpr std::string_view kLogDeletedAllRecordings =
    "deleted all recordings: {} removed from {}";
inline constexpr std::string_view kLogDeleteFailed = "deleting recording {} failed: {}";

}  // namespace lumra::library
