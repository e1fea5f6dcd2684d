// SlowDownload reads one recording from the server at a fixed, low rate on
// a thread of its own, the way a player on a slow network streams it: GET
// of the whole file over one connection from a given loopback source
// address, a small receive buffer, and a bounded number of bytes taken
// every 50 ms. The server's worker stays busy writing to it for the whole
// time.
//
// It reads until Stop (or its destruction), the end of the file or a
// failure. Thread-safe: the figures are read under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "base/mutex.h"

namespace lumra::loadbench {

struct DownloadFigures {
  uint64_t body_bytes = 0;
  bool head_ok = false;  // "200" with the file's Content-Length
  bool ended = false;    // the server closed before Stop
  std::string error;     // empty while all is well
  // The longest wait for the next body byte while the reader was ready for
  // more (the server not sending), in ms.
  double longest_wait_ms = 0;
};

class SlowDownload {
 public:
  // Starts at once. rate: body bytes per second.
  SlowDownload(uint16_t port, uint32_t source, std::string target, uint64_t file_size,
               uint64_t rate);
  ~SlowDownload();
  SlowDownload(const SlowDownload&) = delete;
  SlowDownload& operator=(const SlowDownload&) = delete;

  // Stop ends the reading and closes the connection.
  void Stop();
  DownloadFigures figures() const EXCLUDES(mu_);

 private:
  void Read(std::stop_token stop);

  const uint16_t port_;
  const uint32_t source_;
  const std::string target_;
  const uint64_t file_size_;
  const uint64_t rate_;
  mutable Mutex mu_;
  DownloadFigures figures_ GUARDED_BY(mu_);
  std::jthread thread_;  // last: starts after the members it uses
};

}  // namespace lumra::loadbench
