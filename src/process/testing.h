// Helpers for tests that run real child processes: a folder for scripts, the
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

#include "testing/temp_dir.h"

namespace lumra::process::testing {

// ScriptDir is a temporary directory with helpers that write files and
// shell scripts into it (stand-ins for ffmpeg and other programs).
class ScriptDir : public ::lumra::testing::TempDir {
 public:
  ScriptDir() : ::lumra::testing::TempDir("lumra_test_") {}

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
