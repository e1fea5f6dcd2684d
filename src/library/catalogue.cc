#include "library/catalogue.h"

#include <array>

#include "base/strings.h"

namespace lumra::library {

bool isVideoFile(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = ToLowerAscii(name.substr(dot));
  static constexpr std::array<std::string_view, 7> kVideo = {".ts",  ".mp4", ".mkv", ".avi",
                                                             ".mov", ".mpg", ".mpeg"};
  for (std::string_view v : kVideo) {
    if (ext == v) return true;
  }
  return false;
}

}  // namespace lumra::library
