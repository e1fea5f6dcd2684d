// SourceTap serves a live MPEG-TS stream to the server under test through a
// counting relay: GET <path> on the media server is answered with the
// stream of upstream_path on the same media server, and every byte sent
// on is counted. The relay's send buffer is kept small, so a reader that
// stops reading stops the count within a fraction of a second at the
// stream's rate instead of after megabytes of socket buffer.
//
// Thread-safe: the counters are atomics written by the relay's thread (one
// per connection, the media server's) and read by anyone.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "testing/live_source.h"

namespace lumra::loadbench {

class SourceTap {
 public:
  SourceTap(testing::MediaServer& media, std::string path, std::string upstream_path);
  // Removes the route; waits until its relays have ended.
  ~SourceTap();
  SourceTap(const SourceTap&) = delete;
  SourceTap& operator=(const SourceTap&) = delete;

  std::string url() const { return media_.url(path_); }
  // Media bytes sent to readers so far (the head not counted).
  uint64_t bytes() const { return bytes_.load(); }
  int connections() const { return connections_.load(); }

 private:
  void Relay(int fd, const testing::MediaServer::KeepGoing& keep_going);

  testing::MediaServer& media_;
  const std::string path_;
  const std::string upstream_path_;
  std::atomic<uint64_t> bytes_{0};
  std::atomic<int> connections_{0};
};

}  // namespace lumra::loadbench
