// TempDir: a fresh directory for one test, removed with all its content.
#pragma once

#include <string>
#include <string_view>

namespace lumra::testing {

// TempDir creates a fresh directory under /tmp and removes it with all its
// content when it goes away. path() is empty when the directory could not be
// made.
class TempDir {
 public:
  // prefix names the directory ("/tmp/<prefix>XXXXXX"), so that one left
  // behind by a crashed test tells where it came from.
  explicit TempDir(std::string_view prefix = "lumra-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Sub returns the path of rel inside the directory.
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

}  // namespace lumra::testing
