// ScheduleStore: the persisted list of scheduled recordings.
//
// The list holds normalized entry strings (see entry.h) in order of their
// start and is mirrored to "scheduled_programs.json" in the data directory
// after every change: a compact JSON array of the strings ("null" when the
// list is empty), 0644, written through a temporary file and a rename, so
// that a crash or a power cut leaves the old file or the new one, never a
// mix. At start the file is loaded (normalized, ended entries dropped,
// sorted; not rewritten); a file that does not decode is kept aside as
// "scheduled_programs.json.bad" with a warning line, so that a later save
// never overwrites what might still be recovered by hand.
//
// Threads and locks: every method may be called from any thread. mu_ guards
// the list and is held across the save of the file (so the file always
// reflects one consistent list) and nothing else: no logo download, no
// sidecar, no call into another subsystem. Sidecars of an addition are
// written before mu_ is taken; those of removed entries after it is
// released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "schedule/sidecars.h"

namespace lumra::schedule {

struct StoreOptions {
  std::string data_dir;
  // The sidecars of entries (must outlive the store).
  const ScheduledSidecars* sidecars = nullptr;
  // Called for each accepted addition (the analytics event
  // "record_scheduled" with its format, duration in seconds, start and the
  // client's user agent); may be null.
  std::function<void(std::string_view format, int64_t duration_seconds, int64_t start,
                     std::string_view user_agent)>
      on_scheduled;
  const WallClock* wall = &WallClock::Real();
};

// What a pass of the scheduler took out of the list.
struct DueEntry {
  std::string entry;
  std::string url;
  std::string name;
  int64_t duration_seconds = 0;  // 0 when malformed
  std::string metadata;          // the fifth field, "" when absent
};

class ScheduleStore {
 public:
  explicit ScheduleStore(StoreOptions options);
  ScheduleStore(const ScheduleStore&) = delete;
  ScheduleStore& operator=(const ScheduleStore&) = delete;

  // loadScheduledPrograms reads the file once at start, before the loop
  // and the listener; see the class comment.
  void loadScheduledPrograms() EXCLUDES(mu_);

  // scheduleRecording adds the entry of URL, name, start (Unix seconds),
  // duration (truncated to whole seconds) and metadata string. In order: the
  // log line, the on_scheduled hook, the logo cache and the sidecar (before
  // the lock), then the entry is added, the list sorted and saved; an entry
  // equal byte for byte to one in the list is stored once. Refused
  // (kInvalidArgument, nothing written) when the URL or the name holds "|"
  // or a control byte, and (kUnavailable, logged) when the schedule holds
  // kMaxScheduledEntries already.
  Status scheduleRecording(std::string_view url, std::string_view name, int64_t start,
                           std::chrono::nanoseconds duration, std::string_view metadata,
                           std::string_view user_agent) EXCLUDES(mu_);

  // removeScheduledProgram removes the first entry with the key of `entry`
  // and its sidecars; false when there is none.
  bool removeScheduledProgram(std::string_view entry) EXCLUDES(mu_);
  // clearScheduledPrograms removes every entry and their sidecars; the file
  // then holds null.
  void clearScheduledPrograms() EXCLUDES(mu_);

  // The scheduled listings, built by the sidecars from a copy of the list
  // with nothing held (they refresh sidecar files and may download logos).
  // ForTCP: one line per entry, each followed by a line feed, a lone line
  // feed when there are none; ForAPI: the JSON array ("[]" when empty).
  // A store without sidecars lists its entries as stored over TCP and
  // nothing through the API.
  std::string listScheduledProgramsForTCP(const library::ClientConn& conn) const EXCLUDES(mu_);
  std::string listScheduledProgramsForAPI(const library::ClientConn& conn,
                                          std::string_view host) const EXCLUDES(mu_);
  // A copy of the list, in order.
  std::vector<std::string> Entries() const EXCLUDES(mu_);
  size_t Count() const EXCLUDES(mu_);

  // For the scheduler's pass. FindDue drops the entries that have ended
  // (in memory only) and returns the first due one at `now` (Unix seconds),
  // leaving it in the list.
  std::optional<DueEntry> FindDue(int64_t now) EXCLUDES(mu_);
  // TakeDue removes every entry with the key of `due` and saves the file;
  // false when none is left (a client removed it meanwhile).
  bool TakeDue(const DueEntry& due) EXCLUDES(mu_);

  std::string FilePath() const { return file_path_; }

 private:
  void saveScheduledPrograms() REQUIRES(mu_);

  const StoreOptions options_;
  const std::string file_path_;

  mutable Mutex mu_;
  std::vector<std::string> scheduledPrograms_ GUARDED_BY(mu_);
};

}  // namespace lumra::schedule
