#include "library/deletion.h"

#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/path.h"

namespace lumra::library {

namespace {

std::string_view WithoutExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

}  // namespace

void deleteRecordingSidecars(const std::string& path) {
  if (path.empty()) return;
  const std::string dir = DirName(path);
  const std::string_view file = std::string_view(path).substr(path.rfind('/') + 1);
  const std::string_view base = WithoutExtension(file);

  std::vector<std::string> stems;
  for (std::string_view cut :
       {std::string_view(), std::string_view(".ts"), std::string_view(".mp4")}) {
    std::string_view stem = base;
    if (!cut.empty()) {
      if (!stem.ends_with(cut)) continue;
      stem.remove_suffix(cut.size());
    }
    if (stem.empty()) continue;
    bool seen = false;
    for (const std::string& s : stems) seen = seen || s == stem;
    if (!seen) stems.emplace_back(stem);
  }

  std::vector<std::string> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir.empty() ? "." : dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    entries.push_back(it->path().filename().string());
  }

  for (const std::string& stem : stems) {
    for (std::string_view ext : {".meta.json", ".jpg", ".jpeg", ".png", ".webp"}) {
      ::unlink(JoinPath(dir, stem + std::string(ext)).c_str());
    }
    std::filesystem::remove_all(JoinPath(dir, stem + "_parts"), ec);
    const std::string logo = stem + "_logo";
    for (const std::string& name : entries) {
      if (name == logo || name.starts_with(logo + ".")) {
        std::filesystem::remove(JoinPath(dir, name), ec);
      }
    }
  }
}

}  // namespace lumra::library
