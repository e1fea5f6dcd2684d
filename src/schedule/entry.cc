/*
 * Builds, splits, normalizes and orders schedule entries that stay plain strings throughout.
 * Fields are found through SplitEntry, and the time-based functions all go through TimesOf, so
 * pruning, sorting and the due test read a malformed number the same way. An entry with too few
 * fields is not rejected with an error: it is pruned, sorts as a start of 0 and is not due.
 */
#include "schedule/entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/strings.h"
#include "library/names.h"
#include "schedule/texts.h"

namespace lumra::schedule {

std::vector<std::string_view> SplitEntry(std::string_view entry) {
  return Split(entry, std::string_view(&kFieldSeparator, 1));
}

bool IsValidEntryField(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall below 0x20, so
    // "café" would be refused without this cast.
    const auto b = static_cast<unsigned char>(c);
    if (c == kFieldSeparator || b < 0x20 || b == 0x7f) return false;
  }
  return true;
}

std::optional<int64_t> ParseEntryNumber(std::string_view field) {
  long long v = 0;
  // ParseInt64 takes an optional sign and digits only and refuses overflow.
  if (!ParseInt64(field, &v)) return std::nullopt;
  return static_cast<int64_t>(v);
}

int64_t EntryNumber(std::string_view field) { return ParseEntryNumber(field).value_or(0); }

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    // Overflow needs two operands of the same sign, so the sign of b tells which limit was passed:
    // the maximum plus 10 stays the maximum.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

std::string MakeEntry(std::string_view url, std::string_view name, int64_t start,
                      int64_t duration_seconds, std::string_view metadata) {
  std::string entry = fmt::format("{}|{}|{}|{}", url, name, start, duration_seconds);
  if (!TrimSpace(metadata).empty()) {
    entry += kFieldSeparator;
    entry += metadata;
  }
  return entry;
}

std::optional<library::recordingMetadata> buildScheduledMetadata(std::string_view name,
                                                                 std::string_view metadata) {
  library::recordingMetadata m =
      library::decodeRecordingMetadata(metadata).value_or(library::recordingMetadata{});
  if (m.ChannelTitle.empty() || m.ProgramTitle.empty()) {
    library::RecordingTitles titles = library::decodeRecordingDisplayTitle(name);
    if (m.ChannelTitle.empty()) m.ChannelTitle = std::move(titles.channel);
    if (m.ProgramTitle.empty()) m.ProgramTitle = std::move(titles.program);
  }
  // Tested after the titles are filled in, so a name alone is enough for a record.
  if (m.Logo.empty() && m.Overview.empty() && m.ChannelTitle.empty() && m.ProgramTitle.empty()) {
    return std::nullopt;
  }
  return m;
}

std::string normalizeScheduledDescriptor(std::string_view entry) {
  const std::vector<std::string_view> f = SplitEntry(entry);
  if (f.size() <= 3) return std::string(entry);
  const std::optional<library::recordingMetadata> m =
      buildScheduledMetadata(f[1], f.size() > 4 ? f[4] : std::string_view());
  if (!m) return std::string(entry);
  const std::string encoded = library::encodeRecordingMetadata(*m);
  // An empty encoding would only add a trailing "|", so the entry stays as it was.
  if (encoded.empty()) return std::string(entry);
  // The first four fields are copied verbatim, so scheduledDescriptorKey gives the same key before
  // and after normalizing.
  return fmt::format("{}|{}|{}|{}|{}", f[0], f[1], f[2], f[3], encoded);
}

std::string scheduledDescriptorKey(std::string_view entry) {
  const std::vector<std::string_view> f = SplitEntry(entry);
  if (f.size() <= 3) return std::string(entry);
  return fmt::format("{}|{}|{}|{}", f[0], f[1], f[2], f[3]);
}

std::optional<EntryTimes> TimesOf(std::string_view entry) {
  const std::vector<std::string_view> f = SplitEntry(entry);
  if (f.size() < 4) return std::nullopt;
  EntryTimes t;
  t.start = EntryNumber(f[2]);
  t.duration = EntryNumber(f[3]);
  t.end = SaturatingAdd(t.start, t.duration);
  return t;
}

std::vector<std::string> filterFuture(const std::vector<std::string>& entries, int64_t now) {
  std::vector<std::string> kept;
  kept.reserve(entries.size());
  for (const std::string& e : entries) {
    const std::optional<EntryTimes> t = TimesOf(e);
    // Strictly after now: "u|a|1000|60" ends at 1060, so it is kept at 1059 and dropped at 1060.
    if (t && t->end > now) kept.push_back(e);
  }
  return kept;
}

void sortScheduled(std::vector<std::string>& entries) {
  // The keys are computed once: a comparison that parsed each time would
  // cost a split per compare.
  std::vector<std::pair<int64_t, std::string>> keyed;
  keyed.reserve(entries.size());
  for (std::string& e : entries) {
    const std::optional<EntryTimes> t = TimesOf(e);
    // TimesOf returns numbers, not views into e, so t stays valid when the string is moved out.
    keyed.emplace_back(t ? t->start : 0, std::move(e));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < keyed.size(); ++i) entries[i] = std::move(keyed[i].second);
}

bool IsDue(std::string_view entry, int64_t now) {
  const std::optional<EntryTimes> t = TimesOf(entry);
  // Both ends count, so a start of 1000 with 60 seconds is still due at 1060; a caller that runs
  // filterFuture first has already dropped it by then.
  return t && t->start <= now && t->end >= now;
}

}  // namespace lumra::schedule
