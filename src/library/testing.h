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

namespace lumra::library::testing {

// TempDir creates a fresh directory under /tmp and removes it with all its
// content when it goes away.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/lumra_library_XXXXXX";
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
    for (const auto& e : std::filesystem::directory_iterator(path_, ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

}  // namespace lumra::library::testing
