/*
 * An address must pass two limits, one on recent admissions and one on open connections, before
 * either map records the new connection. Closing lowers only the open count; the admission time
 * stays until it ages out.
 */
#include "net/admission.h"

#include <malloc.h>

namespace lumra::net {

bool AdmissionTable::registerConnection(const std::string& key) {
  const SteadyTime now = clock_.Now();
  MutexLock lock(connMu_);
  // Sweeping comes before the reference below is taken, because it may erase that address's entry.
  if (now - last_sweep_ >= kAdmissionWindow) SweepLocked(now);
  std::vector<SteadyTime>& times = connRequests_[key];
  // Times are oldest first, so the expired ones form a prefix; one exactly 10 s old is dropped.
  size_t young = 0;
  while (young < times.size() && now - times[young] >= kAdmissionWindow) ++young;
  times.erase(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(young));
  if (times.size() >= kMaxAdmissionsPerWindow) return false;
  auto count = connCounts_.find(key);
  if (count != connCounts_.end() && count->second >= kMaxOpenPerAddress) return false;
  times.push_back(now);
  ++connCounts_[key];
  return true;
}

void AdmissionTable::unregisterConnection(const std::string& key) {
  MutexLock lock(connMu_);
  auto it = connCounts_.find(key);
  if (it == connCounts_.end()) return;
  if (it->second > 1) {
    --it->second;
  } else {
    // The entry must go at zero, since SweepLocked reads mere presence in connCounts_ as an open
    // connection.
    connCounts_.erase(it);
  }
}

void AdmissionTable::SweepLocked(SteadyTime now) {
  last_sweep_ = now;
  size_t removed = 0;
  for (auto it = connRequests_.begin(); it != connRequests_.end();) {
    // The last time is the newest, so checking it alone covers the whole list.
    const bool all_old = it->second.empty() || now - it->second.back() >= kAdmissionWindow;
    if (all_old && connCounts_.find(it->first) == connCounts_.end()) {
      it = connRequests_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  // After a burst from many addresses, give the freed memory back to the
  // system instead of keeping the high-water mark for ever.
  if (removed >= 4096) {
    // Erasing entries leaves the bucket array at its size; rehash(0) lets it shrink.
    connRequests_.rehash(0);
    malloc_trim(0);
  }
}

size_t AdmissionTable::TrackedAddresses() {
  MutexLock lock(connMu_);
  return connRequests_.size();
}

int AdmissionTable::OpenCount(const std::string& key) {
  MutexLock lock(connMu_);
  auto it = connCounts_.find(key);
  return it == connCounts_.end() ? 0 : it->second;
}

}  // namespace lumra::net
