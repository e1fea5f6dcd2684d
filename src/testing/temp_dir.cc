/*
 * Creates a uniquely named directory with mkdtemp and deletes it on destruction; an empty path_
 * marks failure and skips the deletion.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace lumra::testing {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = "/tmp/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace lumra::testing
