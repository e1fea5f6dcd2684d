// PublicIPTracker keeps the server's public address as last fetched from
// the echo service: "Fetching..." until the first fetch ends, the trimmed
// answer after a fetch that got one, "Unavailable" after one that did not.
//
// Threads and locks: Run is the body of the one refresh task; mu_ guards the
// address and is held for each read or assignment only, never across a
// fetch.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace lumra::addr {

class PublicIPTracker {
 public:
  explicit PublicIPTracker(std::string url) : url_(std::move(url)) {}
  PublicIPTracker(const PublicIPTracker&) = delete;
  PublicIPTracker& operator=(const PublicIPTracker&) = delete;

  std::string publicIP() const EXCLUDES(mu_);
  // refreshPublicIP fetches the address, then waits the refresh period, and
  // again, until stop is requested; a stop also ends a fetch in flight.
  void refreshPublicIP(std::stop_token stop) EXCLUDES(mu_);

 private:
  void setPublicIP(std::string_view ip) EXCLUDES(mu_);

  const std::string url_;
  mutable Mutex mu_;
  std::string publicIP_ GUARDED_BY(mu_);
};

}  // namespace lumra::addr
