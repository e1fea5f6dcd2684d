// Recording names: the rule that turns a client's recording name into a
// safe file name, and the rules that turn a file name back into titles.
//
// A client names a recording with one word, by convention the channel, "_"
// and the programme, in which "." stands for a space and "__DASH__" or
// "DASHPLACEHOLDER" for "-". The recording start builds the file name as
// "%s_%s.ts" from the name and the local start time (YYYYMMDD_HHMMSS) and
// passes it through sanitizeFilename; the scheduler names its sidecars
// "%s_%d" from the name and the start in Unix seconds, also through
// sanitizeFilename.
//
// Plain functions with no state; streamDisplayTitle reads a sidecar
// without taking a lock, so every function here may be called with any
// lock held.
#pragma once

#include <string>
#include <string_view>

namespace lumra::library {

// sanitizeFilename makes a file name safe:
//  1. The name is split into a title and a suffix when it has the form
//     "^(.+?)(_\d+_\d+\..+)$": the title is the shortest non-empty prefix
//     after which the rest is "_", digits, "_", digits, "." and at least one
//     more byte.
//  2. In the title, every run of space, tab, LF, FF, CR and "-" becomes one
//     "."; then the nine characters " * / : < > ? \ | are removed from it.
//  3. In the whole name, every "/" is removed, and so is every control byte
//     (0x00-0x1F and 0x7F), so the result is always one path element that
//     the file system accepts.
//  4. A result longer than kMaxRecordingNameBytes (223) is shortened so that
//     the name and every name built from it (segments directory, sidecars,
//     logo, snapshot and their temporary files) fit in 255 bytes: the bytes
//     before its time-stamp suffix and extension are cut at a UTF-8
//     character boundary (see FitFileName).
// A name without the title-suffix form skips step 2.
std::string sanitizeFilename(std::string_view name);

// FitFileName returns name unchanged when it is at most max_bytes long.
// Otherwise it keeps the tail -- the time-stamp suffix at the end of the
// name ("_" and ten digits, as in a scheduled stem), or the extension (from
// the last ".", at most 16 bytes) together with a time-stamp suffix
// ("_YYYYMMDD_HHMMSS" or "_" and ten digits) right before it -- and cuts the
// bytes before the tail at a UTF-8 boundary so that the whole fits. If the
// tail alone does not fit, the whole name is cut at a UTF-8 boundary.
std::string FitFileName(std::string_view name, size_t max_bytes);

// WithoutExtension returns name without its extension (from the last ".").
std::string_view WithoutExtension(std::string_view name);

// TimeStampSuffixLength returns the length of the time-stamp suffix at the
// end of s -- "_(\d{8}_\d{6}|\d{10})$": "_", eight digits, "_", six digits;
// or "_" and ten digits -- or 0 when s does not end with one.
size_t TimeStampSuffixLength(std::string_view s);
// StripTimeStampSuffix returns s without its time-stamp suffix.
std::string_view StripTimeStampSuffix(std::string_view s);

// The two titles of a recording name.
struct RecordingTitles {
  std::string channel;
  std::string program;
  bool operator==(const RecordingTitles&) const = default;
};

// decodeRecordingDisplayTitle splits name at its first "_": the channel
// title is the part before, the programme title the part after ("" without
// "_"). Each part is decoded: every "DASHPLACEHOLDER" becomes "-", then
// every "__DASH__" becomes "-", every "." and every "_" a space, and
// surrounding white space is removed (exact letter case throughout).
// Because the split comes first, A__DASH__B gives "A" and "DASH  B".
RecordingTitles decodeRecordingDisplayTitle(std::string_view name);

// streamDisplayTitle returns the title to show for the recording `name` in
// directory `dir`: from its sidecar, when that gives a programme or channel
// title ("programme (channel)", or whichever is not empty); otherwise from
// the last element of name without extension and time-stamp suffix,
// decoded as above; otherwise that stripped name itself.
std::string streamDisplayTitle(const std::string& dir, const std::string& name);

}  // namespace lumra::library
