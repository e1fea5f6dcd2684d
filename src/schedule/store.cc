/*
 * Keeps the scheduled recordings as a sorted list of strings in memory and mirrors it to a JSON
 * file. scheduleRecording normalizes a new entry, has its sidecars written and then inserts it
 * under the lock. The scheduler asks FindDue what should run and claims it with TakeDue, which can
 * fail if the entry went away between the two calls. Additions compare whole entries, while
 * removals compare only their keys. loadScheduledPrograms replaces the list, so it has to run
 * before anything is added.
 */
#include "schedule/store.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/path.h"
#include "base/redact.h"
#include "http/writer.h"
#include "log/log.h"
#include "recording/format.h"
#include "schedule/entry.h"
#include "schedule/texts.h"

namespace lumra::schedule {

namespace {

// RFC3339 prints Unix seconds as the local time with its zone offset
// ("2023-11-14T23:13:20+01:00").
std::string RFC3339(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  // A time that does not fit the calendar fields is shown as the bare number.
  if (localtime_r(&t, &tm) == nullptr) return std::to_string(unix_seconds);
  char buf[64];
  const size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  const long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf, n) + "Z";
  const long a = off < 0 ? -off : off;
  // The sign is split off first, because hours and minutes of a negative offset would both come
  // out negative. An offset of -12600 gives a = 12600, then 3 and 210 % 60 = 30, printed as
  // "-03:30".
  return fmt::format("{}{}{:02}:{:02}", std::string_view(buf, n), off < 0 ? '-' : '+', a / 3600,
                     a / 60 % 60);
}

int64_t WholeSeconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

int64_t UnixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// file_path_ is built from options_, not from the parameter, which has been moved from by then.
// This relies on options_ being declared before file_path_ in the class.
ScheduleStore::ScheduleStore(StoreOptions options)
    : options_(std::move(options)), file_path_(JoinPath(options_.data_dir, kScheduleFileName)) {}

void ScheduleStore::loadScheduledPrograms() {
  Result<std::string> text = ReadFile(file_path_);
  if (!text) {
    // A missing file is normal before the first save, so it gives no warning.
    if (text.error().code() != StatusCode::kNotFound) {
      Log("warning: scheduled programs: {}", text.error().message());
    }
    return;
  }
  std::vector<std::string> entries;
  bool decoded = false;
  try {
    const nlohmann::json doc = nlohmann::json::parse(*text);
    // null is what saveScheduledPrograms writes for an empty list, so it counts as decoded.
    if (doc.is_null()) {
      decoded = true;
    } else if (doc.is_array()) {
      // All or nothing: a single element that is not a string rejects the whole file, so that the
      // next save does not silently drop that element.
      decoded = std::all_of(doc.begin(), doc.end(), [](const auto& v) { return v.is_string(); });
      if (decoded) {
        for (const auto& v : doc) entries.push_back(v.template get<std::string>());
      }
    }
  } catch (const nlohmann::json::exception&) {
    decoded = false;
  }
  if (!decoded) {
    // Kept aside: the next save would otherwise replace what may still be
    // recovered by hand.
    const std::string aside = file_path_ + std::string(kBadFileSuffix);
    if (std::rename(file_path_.c_str(), aside.c_str()) == 0) {
      Log("warning: scheduled programs: {} does not decode; kept as {}", file_path_, aside);
    } else {
      Log("warning: scheduled programs: {} does not decode and cannot be kept aside", file_path_);
    }
    return;
  }
  // Loaded entries get the same form as added ones, because scheduleRecording finds duplicates by
  // comparing normalized text byte for byte.
  for (std::string& e : entries) e = normalizeScheduledDescriptor(e);
  entries = filterFuture(entries, UnixSeconds(options_.wall->Now()));
  sortScheduled(entries);
  // Reading and decoding worked on locals, so the lock covers only the replacement of the list.
  MutexLock lock(mu_);
  scheduledPrograms_ = std::move(entries);
}

Status ScheduleStore::scheduleRecording(std::string_view url, std::string_view name, int64_t start,
                                        std::chrono::nanoseconds duration,
                                        std::string_view metadata, std::string_view user_agent) {
  // A "|" would shift the fields: "x|nan" in a name would make an entry
  // due at once for decades.
  if (!IsValidEntryField(url) || !IsValidEntryField(name)) {
    return Status::InvalidArgument("a scheduled URL or name holds \"|\" or a control character");
  }
  const int64_t seconds = WholeSeconds(duration);
  const std::string entry =
      normalizeScheduledDescriptor(MakeEntry(url, name, start, seconds, metadata));
  const std::string format = recording::recordingFormat(url);
  Log(kLogScheduleRecording, format, RedactURLPasswords(url), name, RFC3339(start), seconds);
  if (options_.on_scheduled) options_.on_scheduled(format, seconds, start, user_agent);
  // The logo and the sidecar before the lock: a download may take 8 s.
  if (options_.sidecars != nullptr) {
    std::optional<library::recordingMetadata> m = buildScheduledMetadata(name, metadata);
    if (m) {
      options_.sidecars->cacheScheduledLogoIfNeeded(m, name, start);
      options_.sidecars->saveScheduledMetadata(m, name, start);
    }
  }
  MutexLock lock(mu_);
  // Looked up before the size check, so repeating a stored entry succeeds even when the schedule
  // is full. The whole text is compared: the same recording with other metadata becomes a second
  // entry.
  if (std::find(scheduledPrograms_.begin(), scheduledPrograms_.end(), entry) !=
      scheduledPrograms_.end()) {
    return Status::Ok();
  }
  if (scheduledPrograms_.size() >= kMaxScheduledEntries) {
    Log("schedule recording refused: the schedule holds {} entries already: {}",
        scheduledPrograms_.size(), RedactURLPasswords(url));
    return Status::Unavailable("the schedule is full");
  }
  scheduledPrograms_.push_back(entry);
  sortScheduled(scheduledPrograms_);
  saveScheduledPrograms();
  return Status::Ok();
}

bool ScheduleStore::removeScheduledProgram(std::string_view entry) {
  const std::string key = scheduledDescriptorKey(entry);
  std::string removed;
  {
    MutexLock lock(mu_);
    auto it = std::find_if(scheduledPrograms_.begin(), scheduledPrograms_.end(),
                           [&](const std::string& e) { return scheduledDescriptorKey(e) == key; });
    if (it == scheduledPrograms_.end()) return false;
    removed = std::move(*it);
    scheduledPrograms_.erase(it);
    saveScheduledPrograms();
  }
  // The sidecars after the lock: the recordings directory is read through
  // the settings.
  if (options_.sidecars != nullptr) options_.sidecars->deleteScheduledSidecars(removed);
  return true;
}

void ScheduleStore::clearScheduledPrograms() {
  std::vector<std::string> removed;
  {
    MutexLock lock(mu_);
    removed.swap(scheduledPrograms_);
    saveScheduledPrograms();
  }
  if (options_.sidecars == nullptr) return;
  for (const std::string& e : removed) options_.sidecars->deleteScheduledSidecars(e);
}

std::string ScheduleStore::listScheduledProgramsForTCP(const library::ClientConn& conn) const {
  const std::vector<std::string> entries = Entries();
  if (options_.sidecars != nullptr) return options_.sidecars->ListForTCP(entries, conn);
  std::string text;
  for (const std::string& e : entries) text += e + "\n";
  return text.empty() ? std::string("\n") : text;
}

std::string ScheduleStore::listScheduledProgramsForAPI(const library::ClientConn& conn,
                                                       std::string_view host) const {
  if (options_.sidecars == nullptr) return "[]";
  return options_.sidecars->ListForAPI(Entries(), conn, host);
}

std::vector<std::string> ScheduleStore::Entries() const {
  MutexLock lock(mu_);
  return scheduledPrograms_;
}

size_t ScheduleStore::Count() const {
  MutexLock lock(mu_);
  return scheduledPrograms_.size();
}

std::optional<DueEntry> ScheduleStore::FindDue(int64_t now) {
  MutexLock lock(mu_);
  // Not saved here: the file keeps ended entries until the next save, and a load in between
  // filters them out again.
  scheduledPrograms_ = filterFuture(scheduledPrograms_, now);
  for (const std::string& e : scheduledPrograms_) {
    if (!IsDue(e, now)) continue;
    // The fields are views into e, so they are copied into due while the lock still protects the
    // list. Indexing up to f[3] relies on IsDue accepting only entries with at least four fields.
    const std::vector<std::string_view> f = SplitEntry(e);
    DueEntry due;
    due.entry = e;
    due.url = std::string(f[0]);
    due.name = std::string(f[1]);
    due.duration_seconds = EntryNumber(f[3]);
    due.metadata = library::metadataStringFromDesc(e);
    return due;
  }
  return std::nullopt;
}

bool ScheduleStore::TakeDue(const DueEntry& due) {
  const std::string key = scheduledDescriptorKey(due.entry);
  MutexLock lock(mu_);
  // Removes all entries with the key, not just the one found: a twin that differs only in metadata
  // would otherwise be due again on the next pass.
  const auto gone =
      std::remove_if(scheduledPrograms_.begin(), scheduledPrograms_.end(),
                     [&](const std::string& e) { return scheduledDescriptorKey(e) == key; });
  if (gone == scheduledPrograms_.end()) return false;
  scheduledPrograms_.erase(gone, scheduledPrograms_.end());
  saveScheduledPrograms();
  return true;
}

void ScheduleStore::saveScheduledPrograms() {
  // An empty vector would be encoded as "[]", so null is chosen explicitly.
  const nlohmann::json doc =
      scheduledPrograms_.empty() ? nlohmann::json(nullptr) : nlohmann::json(scheduledPrograms_);
  const std::optional<std::string> text = http::EncodeJSON(doc);
  if (!text) {
    Log(kLogSaveScheduled, "the schedule cannot be encoded");
    return;
  }
  // A failed write is only logged. The list in memory stays as changed, and since each save writes
  // the whole list, the next successful one catches up.
  if (Status st = WriteFileReplacing(file_path_, *text, 0644); !st.ok()) {
    Log(kLogSaveScheduled, st.message());
  }
}

}  // namespace lumra::schedule
