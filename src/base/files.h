// Whole-file reads and writes.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/status.h"

namespace lumra {

// ReadFile reads a whole file. The error of a missing file is "open <path>:
// No such file or directory", with the code StatusCode::kNotFound.
Result<std::string> ReadFile(const std::string& path);

// WriteAll writes all of data to fd, retrying short writes and EINTR. The
// error is the C library's text of the failure (no context).
Status WriteAll(int fd, std::string_view data);

// WriteFileReplacing writes data to path so that a reader never sees a half
// written file: it writes a temporary file beside the target, flushes it to
// disk and renames it over the target. The new file has exactly `mode`.
// The temporary file is removed on every failure.
Status WriteFileReplacing(const std::string& path, std::string_view data, mode_t mode);

// MakeDirs creates path with all missing parents, each with mode 0755.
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
