// Helpers for tests that run real child processes: a temporary folder, the
// process's open descriptors and a check for children never reaped.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace lumra::process::testing {

// TempDir creates a fresh directory under /tmp and removes it with all its
// content when it goes away.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/lumra_test_XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }

  // WriteFile creates rel (with its parent folders) holding text, with mode.
  std::string WriteFile(const std::string& rel, const std::string& text, mode_t mode) const {
    std::string full = Sub(rel);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path(), ec);
    {
      std::ofstream f(full, std::ios::binary | std::ios::trunc);
      f << text;
    }
    ::chmod(full.c_str(), mode);
    return full;
  }
  // WriteScript writes an executable /bin/sh script with body.
  std::string WriteScript(const std::string& rel, const std::string& body) const {
    return WriteFile(rel, "#!/bin/sh\n" + body + "\n", 0755);
  }

 private:
  std::string path_;
};

// OpenFdCount counts the entries of /proc/self/fd (the count includes the
// descriptor used for the listing itself, the same every time).
inline int OpenFdCount() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// NoChildLeft tells whether this process has no child at all, running or
// unreaped. A zombie would be reaped by the check, which then fails.
inline bool NoChildLeft() {
  int st = 0;
  return ::waitpid(-1, &st, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace lumra::process::testing
