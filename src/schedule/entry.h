// Scheduled entries as plain text: the entry string, its fields and key, its
// normalization, the order of the schedule and the pruning of ended
// entries. Plain functions with no state and no I/O.
//
// An entry is the URL, the name, the start (Unix seconds), the duration
// (whole seconds) and an optional metadata string, joined by "|" without
// escapes. Entries made by this server never hold "|" or a control byte in
// the URL or the name (the record command refuses them), so the fields
// never shift; entries read from the file or sent by a client may still be
// malformed, and every function here copes with that.
//
// Numbers: the start and the duration are read strictly as signed decimal
// numbers within 64 bits ("+" or "-", then digits, nothing else); anything
// else reads as 0. Sums saturate, so a huge value never wraps around.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/metadata.h"

namespace lumra::schedule {

// SplitEntry cuts an entry at every "|".
std::vector<std::string_view> SplitEntry(std::string_view entry);

// IsValidEntryField: text holds no "|" and no control byte (0x00-0x1F,
// 0x7F), so that it cannot shift or break the fields of an entry.
bool IsValidEntryField(std::string_view text);

// ParseEntryNumber reads a field as a signed decimal number within 64 bits;
// nullopt for anything else.
std::optional<int64_t> ParseEntryNumber(std::string_view field);
// EntryNumber is ParseEntryNumber, 0 for anything that is not a number.
int64_t EntryNumber(std::string_view field);
// SaturatingAdd is a + b, held to the int64_t range.
int64_t SaturatingAdd(int64_t a, int64_t b);

// MakeEntry: "%s|%s|%d|%d" of URL, name, start and duration, followed by
// "|" and the metadata string when that holds anything other than white
// space (appended untrimmed).
std::string MakeEntry(std::string_view url, std::string_view name, int64_t start,
                      int64_t duration_seconds, std::string_view metadata);

// buildScheduledMetadata: the decoded metadata string (an empty record when
// it does not decode), with an empty channel title and an empty programme
// title each filled from the name (decodeRecordingDisplayTitle); nullopt
// when logo, overview and both titles are all empty.
std::optional<library::recordingMetadata> buildScheduledMetadata(std::string_view name,
                                                                 std::string_view metadata);

// normalizeScheduledDescriptor: an entry of four fields or more becomes
// fields 1 to 4 and the metadata string of its scheduled metadata record
// (any sixth or later field is dropped); an entry of three fields or fewer,
// or one without such a record, is returned unchanged.
std::string normalizeScheduledDescriptor(std::string_view entry);

// scheduledDescriptorKey: the first four fields joined by "|"; an entry of
// three fields or fewer is its own key.
std::string scheduledDescriptorKey(std::string_view entry);

// The numbers of an entry of at least four fields; nullopt for fewer.
struct EntryTimes {
  int64_t start = 0;     // 0 when malformed
  int64_t duration = 0;  // 0 when malformed
  int64_t end = 0;       // start + duration, saturated
};
std::optional<EntryTimes> TimesOf(std::string_view entry);

// filterFuture keeps, in order, the entries of at least four fields whose
// end (start + duration) is after now (Unix seconds).
std::vector<std::string> filterFuture(const std::vector<std::string>& entries, int64_t now);

// sortScheduled orders entries by their start, stably (entries with the
// same start keep their order); an entry of fewer than four fields or with
// a malformed start sorts as a start of 0.
void sortScheduled(std::vector<std::string>& entries);

// IsDue: an entry of at least four fields whose start is at most now and
// whose end is at least now.
bool IsDue(std::string_view entry, int64_t now);

}  // namespace lumra::schedule
