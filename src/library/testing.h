// Helpers for the library's tests: a temporary folder with small file
// helpers.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "testing/temp_dir.h"

namespace lumra::library::testing {

// TempDir is the shared temporary directory with small file helpers for
// these tests.
class TempDir : public ::lumra::testing::TempDir {
 public:
  TempDir() : ::lumra::testing::TempDir("lumra_library_") {}

  // Put writes text to rel, replacing it.
  std::string Put(const std::string& rel, const std::string& text) const {
    const std::string full = Sub(rel);
    std::ofstream f(full, std::ios::binary | std::ios::trunc);
    f << text;
    return full;
  }
  // Get returns the content of rel ("" when it cannot be read).
  std::string Get(const std::string& rel) const {
    std::ifstream f(Sub(rel), std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool Exists(const std::string& rel) const {
    struct stat st {};
    return ::lstat(Sub(rel).c_str(), &st) == 0;
  }
  // Mode returns the permission bits of rel, or -1.
  int Mode(const std::string& rel) const {
    struct stat st {};
    if (::stat(Sub(rel).c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
  }
  // Names returns the names in the folder, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path(), ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace lumra::library::testing
