/*
 * Each call takes the file's size afresh from disk, then rotates if needed and appends, all under
 * one lock.
 */
#include "log/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/fd.h"
#include "base/files.h"
#include "base/path.h"
#include "log/texts.h"

namespace lumra {

void RotatingLogWriter::Write(std::string_view p) {
  MutexLock lock(mu_);
  if (!MakeDirs(DirName(file_path_)).ok()) return;
  struct stat st {};
  // A missing file fails the stat and skips rotation, as does a 90-byte file given 9 bytes under a
  // cap of 100.
  if (::stat(file_path_.c_str(), &st) == 0 &&
      static_cast<int64_t>(st.st_size) + static_cast<int64_t>(p.size()) >= max_bytes_) {
    const std::string rotated = file_path_ + std::string(kLogRotatedSuffix);
    ::unlink(rotated.c_str());
    ::rename(file_path_.c_str(), rotated.c_str());
  }
  UniqueFd fd(::open(file_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return;
  while (!p.empty()) {
    ssize_t n = ::write(fd.get(), p.data(), p.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // write may accept only part of the line; the loop sends the rest.
    p.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace lumra
