#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "base/fd.h"
#include "base/path.h"

namespace lumra {

Result<std::string> ReadFile(const std::string& path) { return ReadFileAt(AT_FDCWD, path); }

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Errno(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

Status WriteFileReplacing(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmpl = path + ".tmp-XXXXXX";
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd.valid()) return Status::Errno("open " + path, errno);
  struct Cleanup {
    std::string* p;
    bool armed = true;
    ~Cleanup() {
      if (armed) ::unlink(p->c_str());
    }
  } cleanup{&tmpl};
  if (::fchmod(fd.get(), mode) != 0) return Status::Errno("chmod " + path, errno);
  if (Status st = WriteAll(fd.get(), data); !st.ok()) return Status::Wrap("write " + path, st);
  if (::fsync(fd.get()) != 0) return Status::Errno("sync " + path, errno);
  if (::close(fd.release()) != 0) return Status::Errno("close " + path, errno);
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return Status::Errno("rename " + path, errno);
  cleanup.armed = false;
  // The rename lives in the directory: until the directory is on disk, a
  // power cut may bring the old file back.
  return SyncDir(DirName(path));
}

Status SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Status::Errno("sync " + dir, errno);
  if (::fsync(fd.get()) != 0) return Status::Errno("sync " + dir, errno);
  return Status::Ok();
}

bool FileLock::Holds(const std::string& path) const {
  struct stat mine {}, other {};
  if (::fstat(fd_.get(), &mine) != 0 || ::stat(path.c_str(), &other) != 0) return false;
  return mine.st_dev == other.st_dev && mine.st_ino == other.st_ino;
}

Result<FileLock> LockFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return Status::Errno("open " + path, errno);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Status::Errno("lock " + path, errno);
    // The holder wrote its id right after taking the lock; it may not have
    // yet.
    char buf[32];
    ssize_t n = ::pread(fd.get(), buf, sizeof(buf) - 1, 0);
    std::string_view text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == text.npos;
    return Status::Unavailable(digits ? "locked by process " + std::string(text)
                                      : std::string("locked by another process"));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0) return Status::Errno("write " + path, errno);
  if (::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return Status::Errno("write " + path, errno);
  }
  return FileLock(std::move(fd));
}

Status MakeDirs(const std::string& path) {
  if (path.empty()) return Status::Error("mkdir : No such file or directory");
  std::string cleaned = CleanPath(path);
  // Walk from the top so each missing level is made with 0755.
  std::string cur;
  size_t i = cleaned[0] == '/' ? 1 : 0;
  while (i <= cleaned.size()) {
    size_t slash = cleaned.find('/', i);
    if (slash == std::string::npos) slash = cleaned.size();
    cur = cleaned.substr(0, slash);
    if (!cur.empty()) {
      struct stat st {};
      if (::stat(cur.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return Status::Error("mkdir " + cur + ": not a directory");
      } else if (::mkdir(cur.c_str(), 0755) == 0) {
        // The new name lives in the parent: flush it, or a power cut may
        // take the directory (and whatever is then written into it) away.
        if (Status synced = SyncDir(DirName(cur)); !synced.ok()) return synced;
      } else if (errno != EEXIST) {
        return Status::Errno("mkdir " + cur, errno);
      }
    }
    i = slash + 1;
  }
  return Status::Ok();
}

Result<std::string> ReadFileAt(int dir_fd, const std::string& path) {
  UniqueFd fd(::openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Status::Errno("open " + path, errno);
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Errno("read " + path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return Status::Errno("realpath " + path, errno);
  return std::string(buf);
}

Result<std::string> RealPathOfFd(int fd, const std::string& fallback) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf) - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return RealPath(fallback);
}

}  // namespace lumra
