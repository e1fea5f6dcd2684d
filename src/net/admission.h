// Admission limits per client address: at most 6 open admitted connections
// and at most 30 admissions within a sliding 10-second window. Refused
// attempts are not recorded. Thread-safe: one lock (connMu_)
// guards both maps and is held for each whole operation only.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"

namespace lumra::net {

inline constexpr int kMaxOpenPerAddress = 6;
inline constexpr size_t kMaxAdmissionsPerWindow = 30;
inline constexpr std::chrono::seconds kAdmissionWindow{10};

class AdmissionTable {
 public:
  explicit AdmissionTable(const Clock& clock = Clock::Real()) : clock_(clock) {}

  // registerConnection admits the address (and counts the connection) or
  // refuses it.
  bool registerConnection(const std::string& key) EXCLUDES(connMu_);
  // unregisterConnection releases one admitted connection of the address.
  void unregisterConnection(const std::string& key) EXCLUDES(connMu_);

  int OpenCount(const std::string& key) EXCLUDES(connMu_);
  size_t TrackedAddresses() EXCLUDES(connMu_);

 private:
  const Clock& clock_;
  Mutex connMu_;
  std::unordered_map<std::string, int> connCounts_ GUARDED_BY(connMu_);
  // Admission times per address, oldest first, pruned to the window whenever
  // the address connects. Addresses whose times have all aged out are swept
  // every window, so peers that come and go do not grow the map for ever.
  std::unordered_map<std::string, std::vector<SteadyTime>> connRequests_ GUARDED_BY(connMu_);
  SteadyTime last_sweep_ GUARDED_BY(connMu_){};

  void SweepLocked(SteadyTime now) REQUIRES(connMu_);
};

}  // namespace lumra::net
