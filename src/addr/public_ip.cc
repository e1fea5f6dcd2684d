/*
 * Keeps one stored address fresh: a loop fetches it, stores the answer or a placeholder, and
 * sleeps until the next round or a stop.
 */
#include "addr/public_ip.h"

#include <condition_variable>
#include <mutex>

#include "addr/addr.h"

namespace lumra::addr {

std::string PublicIPTracker::publicIP() const {
  MutexLock lock(mu_);
  return publicIP_;
}

void PublicIPTracker::setPublicIP(std::string_view ip) {
  MutexLock lock(mu_);
  publicIP_ = std::string(ip);
}

void PublicIPTracker::refreshPublicIP(std::stop_token stop) {
  setPublicIP(kPublicIPFetching);
  std::mutex wait_mu;
  std::condition_variable_any wait_cv;
  while (!stop.stop_requested()) {
    std::string ip = fetchPublicIP(url_, stop, kPublicIPFetchTimeout);
    // A stopped fetch also returns "", which must not be stored as a failure.
    if (stop.stop_requested()) return;
    setPublicIP(ip.empty() ? kPublicIPUnavailable : std::string_view(ip));
    std::unique_lock lock(wait_mu);
    // The predicate is never true, so only the period's end or a stop ends the wait.
    wait_cv.wait_for(lock, stop, kPublicIPRefreshPeriod, [] { return false; });
  }
}

}  // namespace lumra::addr
