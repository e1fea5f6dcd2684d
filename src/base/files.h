// Whole-file reads and writes.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/status.h"

namespace lumra {

// ReadFile reads a whole file. The error of a missing file is "open <path>:
// No such file or directory", with the code StatusCode::kNotFound.
Result<std::string> ReadFile(const std::string& path);

// WriteAll writes all of data to fd, retrying short writes and EINTR. The
// error is the C library's text of the failure (no context).
Status WriteAll(int fd, std::string_view data);

// WriteFileReplacing writes data to path so that a reader never sees a half
// written file and a power cut never brings the old content back once it
// returned ok: it writes a temporary file beside the target, flushes it to
// disk, renames it over the target and flushes the directory. The new file
// has exactly `mode`. The temporary file is removed on every failure before
// the rename; when only the directory flush fails, the new content is in
// place but may not survive a power cut, and the error says so ("sync
// <dir>: ...").
Status WriteFileReplacing(const std::string& path, std::string_view data, mode_t mode);

// SyncDir flushes a directory's entries (names created, renamed or removed
// in it) to disk. The error is "sync <dir>: <cause>".
Status SyncDir(const std::string& dir);

// FileLock holds an exclusive lock (flock) on one file for as long as it
// lives; the lock ends with it, or with the process, however that ends.
// The descriptor is close-on-exec, so child processes never hold the lock.
class FileLock {
 public:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  // Whether path is the locked file (the same file, by device and inode).
  bool Holds(const std::string& path) const;

 private:
  UniqueFd fd_;
};

// LockFile opens path (creating it with mode 0644) and takes its lock
// without waiting; then it writes this process's id into it. When another
// process holds the lock, the error has the code kUnavailable and the text
// "locked by process <pid>", with the id that the holder wrote, or "locked
// by another process" when the file names none yet. Other errors name the
// failing step ("open <path>: ...").
Result<FileLock> LockFile(const std::string& path);

// MakeDirs creates path with all missing parents, each with mode 0755, and
// flushes the parent of every level it creates, so that a directory that
// then receives data does not vanish with it in a power cut.
Status MakeDirs(const std::string& path);

// ReadFileAt reads a whole file named relative to the open directory dir_fd
// (AT_FDCWD: the working directory; an absolute path ignores it). Errors as
// ReadFile's.
Result<std::string> ReadFileAt(int dir_fd, const std::string& path);

// RealPath: the absolute path with every symbolic link, "." and ".."
// resolved; the file must exist.
Result<std::string> RealPath(const std::string& path);
// RealPathOfFd: the path the open descriptor really has, read from /proc;
// RealPath(fallback) where /proc is not mounted.
Result<std::string> RealPathOfFd(int fd, const std::string& fallback);

}  // namespace lumra
