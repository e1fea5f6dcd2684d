/*
 * Resolves a command name through stat checks alone: a name with a slash is tested as given, any
 * other under the absolute search directories in order.
 */
#include "process/look_path.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/path.h"
#include "base/strings.h"

namespace lumra::process {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Mode 0610 & 0111 leaves 0010, so one execute bit passes, whoever the caller is.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

Result<std::string> LookPath(std::string_view name, const std::optional<std::string>& search_path) {
  auto not_found = [&] {
    return Status::Error(fmt::format("exec: \"{}\": executable file not found in $PATH", name));
  };
  if (name.empty()) return not_found();
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (IsExecutableFile(path)) return path;
    return not_found();
  }
  std::string dirs;
  // A set but empty search_path finds nothing; it does not fall back to PATH.
  if (search_path) {
    dirs = *search_path;
  } else if (const char* env = std::getenv("PATH")) {
    dirs = env;
  }
  for (std::string_view dir : Split(dirs, ":")) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string path = JoinPath(dir, name);
    if (IsExecutableFile(path)) return path;
  }
  return not_found();
}

}  // namespace lumra::process
