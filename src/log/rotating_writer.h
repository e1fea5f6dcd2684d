// RotatingLogWriter appends log lines to one file and keeps its size under a
// cap with a single rotation: the write that would reach the cap first moves
// the file to "<file>.1" (replacing an older one). The file is opened and
// closed for every line, so a file removed or rotated from outside is never
// written stale, and a removed directory is made again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace lumra {

inline constexpr int64_t kLogMaxBytes = 5'242'880;

class RotatingLogWriter {
 public:
  RotatingLogWriter(std::string file_path, int64_t max_bytes)
      : file_path_(std::move(file_path)), max_bytes_(max_bytes) {}

  // Write appends p. Failures to make the directory or open the file lose
  // the line silently; the caller is never disturbed.
  void Write(std::string_view p) EXCLUDES(mu_);

  const std::string& file_path() const { return file_path_; }

 private:
  // Serialises size check, rotation and append of each line. Taken alone:
  // the logger's writer thread calls Write holding no other lock.
  Mutex mu_;
  const std::string file_path_;
  const int64_t max_bytes_;
};

}  // namespace lumra
