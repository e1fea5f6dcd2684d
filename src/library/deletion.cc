#include "library/deletion.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "library/catalogue.h"
#include "library/names.h"
#include "library/texts.h"
#include "log/log.h"

namespace lumra::library {

namespace {

// Directories nested deeper than this are not emptied (a segments
// directory has no subdirectories at all).
constexpr int kMaxRemoveDepth = 16;

// ListNamesAt returns the names in the directory open as fd (without "." and
// ".."), sorted; the descriptor stays open. Empty when it cannot be read.
std::vector<std::string> ListNamesAt(int fd) {
  std::vector<std::string> names;
  const int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return names;
  DIR* d = ::fdopendir(dup_fd);
  if (d == nullptr) {
    ::close(dup_fd);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

UniqueFd OpenDir(const std::string& dir) {
  return UniqueFd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// RemoveTreeAt removes the entry `name` of the directory dir_fd: a file or
// a symbolic link is unlinked (a link is never followed), a directory is
// emptied through a descriptor opened without following links and then
// removed. Returns 0 or the first errno met (ENOENT when the entry is not
// there); goes on past failures inside the directory.
int RemoveTreeAt(int dir_fd, const std::string& name, int depth) {
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0) return 0;
  if (errno != EISDIR) return errno;
  if (depth >= kMaxRemoveDepth) return ELOOP;
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return errno;
  int first_error = 0;
  for (const std::string& child : ListNamesAt(fd.get())) {
    const int err = RemoveTreeAt(fd.get(), child, depth + 1);
    if (err != 0 && err != ENOENT && first_error == 0) first_error = err;
  }
  fd.reset();
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && first_error == 0) {
    first_error = errno;
  }
  return first_error;
}

// RemoveEntryAt removes a file, a link or an empty directory.
int RemoveEntryAt(int dir_fd, const std::string& name) {
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0) return 0;
  if (errno != EISDIR) return errno;
  return ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

int UnlinkAt(int dir_fd, const std::string& name) {
  return ::unlinkat(dir_fd, name.c_str(), 0) == 0 ? 0 : errno;
}

// ActiveParts: the segments directory of the recording being captured.
std::string ActiveParts(std::string_view active_output) {
  return active_output.empty() ? std::string()
                               : CleanPath(std::string(active_output) + std::string(kPartsSuffix));
}

// Stems: B, B without ".ts", B without ".mp4", each once, none empty.
std::vector<std::string> Stems(std::string_view base) {
  std::vector<std::string> stems;
  for (std::string_view cut :
       {std::string_view(), std::string_view(".ts"), std::string_view(".mp4")}) {
    std::string_view stem = base;
    if (!cut.empty()) {
      if (!stem.ends_with(cut)) continue;
      stem.remove_suffix(cut.size());
    }
    if (!stem.empty() && std::find(stems.begin(), stems.end(), stem) == stems.end()) {
      stems.emplace_back(stem);
    }
  }
  return stems;
}

// RemoveSidecars removes the sidecars of the recording file `file` in the
// directory dir (open as dir_fd), whose entries are `entries`.
void RemoveSidecars(int dir_fd, const std::string& dir, std::string_view file,
                    const std::vector<std::string>& entries, std::string_view active_output) {
  const std::string spared = ActiveParts(active_output);
  auto remove_parts = [&](const std::string& name) {
    if (!spared.empty() && CleanPath(JoinPath(dir, name)) == spared) return;
    RemoveTreeAt(dir_fd, name, 0);
  };
  remove_parts(std::string(file) + std::string(kPartsSuffix));
  for (const std::string& stem : Stems(WithoutExtension(file))) {
    UnlinkAt(dir_fd, stem + std::string(kMetadataSidecarSuffix));
    for (std::string_view ext : kPictureExtensions) UnlinkAt(dir_fd, stem + std::string(ext));
    remove_parts(stem + std::string(kPartsSuffix));
    const std::string logo = stem + std::string(kLogoInfix);
    for (const std::string& name : entries) {
      if (name == logo || name.starts_with(logo + ".")) RemoveEntryAt(dir_fd, name);
    }
  }
}

// DeleteRecordingFileIn deletes the recording file `file` of the directory
// dir (open as dir_fd, every removal relative to it); entries, when given,
// are the names in that directory, read by the caller. True when the file
// was there and is gone, false when it was not there.
Result<bool> DeleteRecordingFileIn(int dir_fd, const std::string& dir, std::string_view file_view,
                                   const std::vector<std::string>* entries,
                                   std::string_view active_output) {
  const std::string file(file_view);
  bool removed = false;
  struct stat st {};
  if (::fstatat(dir_fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode) || !isVideoFile(file)) {
      return Status::InvalidArgument(std::string(kNotARecordingFile));
    }
    if (::unlinkat(dir_fd, file.c_str(), 0) == 0) {
      removed = true;
    } else if (errno != ENOENT) {
      return Status::Errno(errno);
    }
  } else if (errno != ENOENT) {
    return Status::Errno(errno);
  }

  const std::string base(WithoutExtension(file));
  for (std::string_view ext : {".ts", ".mp4"}) {
    const std::string alt = base + std::string(ext);
    if (alt != file) UnlinkAt(dir_fd, alt);
  }
  std::vector<std::string> listed;
  if (entries == nullptr) {
    listed = ListNamesAt(dir_fd);
    entries = &listed;
  }
  RemoveSidecars(dir_fd, dir, file, *entries, active_output);
  if (removed) Log(kLogDeletedRecording, JoinPath(dir, file));
  return removed;
}

// OpenDirInside opens the directory dir when its real path (links
// resolved) is the real path of recordings_dir or lies below it. NotFound
// when either is not there; "invalid path" when dir leads elsewhere.
Result<UniqueFd> OpenDirInside(const std::string& dir, const std::string& recordings_dir) {
  const Result<std::string> root = RealPath(recordings_dir.empty() ? "." : recordings_dir);
  if (!root) return root.error();
  UniqueFd fd = OpenDir(dir);
  if (!fd.valid()) return Status::Errno("open " + dir, errno);
  const Result<std::string> real = RealPathOfFd(fd.get(), dir);
  if (!real) return real.error();
  if (!PathWithin(*root, *real, /*or_equal=*/true)) {
    return Status::InvalidArgument(std::string(kInvalidPath));
  }
  return fd;
}

// URLPathLastElement returns the last element of the decoded path of a
// URL, or nullopt when the text does not parse as one.
std::optional<std::string> URLPathLastElement(std::string_view url) {
  const std::optional<Url> u = ParseUrl(url);
  if (!u) return std::nullopt;
  return std::string(LastElement(u->path));
}

}  // namespace

std::optional<std::string> resolveRecordingPath(std::string_view reference,
                                                std::string_view recordings_dir) {
  std::string v(reference);
  if (v.starts_with("http://") || v.starts_with("https://")) {
    if (std::optional<std::string> last = URLPathLastElement(v)) v = std::move(*last);
  }
  v = std::string(TrimSpace(v));
  if (v.find('\0') != std::string::npos) return std::nullopt;
  const std::string root = CleanPath(recordings_dir);
  if (v.starts_with('/')) {
    const std::string cleaned = CleanPath(v);
    const std::string prefix = root == "/" ? root : root + "/";
    if (cleaned.size() > prefix.size() && cleaned.starts_with(prefix)) return cleaned;
    return std::nullopt;
  }
  while (v.ends_with('/')) v.pop_back();
  const std::string name(LastElement(v));
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return JoinPath(root, name);
}

Status deleteRecordingFile(const std::string& path, const std::string& recordings_dir,
                           std::string_view active_output) {
  if (path.empty()) return Status::InvalidArgument(std::string(kEmptyPath));
  const std::string dir = DirName(path);
  Result<UniqueFd> dir_fd = OpenDirInside(dir, recordings_dir);
  Status st = dir_fd ? DeleteRecordingFileIn(dir_fd->get(), dir, LastElement(path), nullptr,
                                             active_output)
                           .status()
                     : dir_fd.error();
  // A recording whose directory is not there is gone already.
  if (st.code() == StatusCode::kNotFound) return Status::Ok();
  if (!st.ok()) Log(kLogDeleteFailed, path, st.message());
  return st;
}

Status deleteRecording(std::string_view reference, std::string_view recordings_dir,
                       std::string_view active_output) {
  std::optional<std::string> path = resolveRecordingPath(reference, recordings_dir);
  if (!path) return Status::InvalidArgument(std::string(kInvalidPath));
  return deleteRecordingFile(*path, std::string(recordings_dir), active_output);
}

void deleteRecordingSidecars(const std::string& path, std::string_view active_output) {
  if (path.empty()) return;
  const std::string dir = DirName(path);
  UniqueFd dir_fd = OpenDir(dir);
  if (!dir_fd.valid()) return;
  RemoveSidecars(dir_fd.get(), dir, LastElement(path), ListNamesAt(dir_fd.get()), active_output);
}

bool deleteAllRecordings(const std::string& recordings_dir, std::string_view active_output) {
  UniqueFd dir_fd = OpenDir(recordings_dir);
  if (!dir_fd.valid()) return false;
  const std::vector<std::string> entries = ListNamesAt(dir_fd.get());
  const std::string spared = ActiveParts(active_output);
  bool ok = true;
  size_t removed = 0;
  for (const std::string& name : entries) {
    const std::string path = JoinPath(recordings_dir, name);
    struct stat st {};
    if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) ok = false;  // gone with an earlier recording
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!name.ends_with(kPartsSuffix) || CleanPath(path) == spared) continue;
      const int err = RemoveTreeAt(dir_fd.get(), name, 0);
      if (err != 0 && err != ENOENT) ok = false;
    } else if (name.starts_with('.')) {
      // Hidden files are never recordings: a merge's file being written,
      // a snapshot being taken, the metadata a Mac leaves on a share.
      continue;
    } else if (isVideoFile(name)) {
      const Result<bool> deleted =
          DeleteRecordingFileIn(dir_fd.get(), recordings_dir, name, &entries, active_output);
      if (!deleted) {
        ok = false;
        Log(kLogDeleteFailed, path, deleted.error().message());
      } else if (*deleted) {
        ++removed;
      }
    } else if (isRecordingArtifactName(name)) {
      const int err = UnlinkAt(dir_fd.get(), name);
      if (err != 0 && err != ENOENT) ok = false;
    }
  }
  Log(kLogDeletedAllRecordings, removed, recordings_dir);
  return ok;
}

bool isRecordingArtifactName(std::string_view name) {
  const std::string n = ToLowerAscii(TrimSpace(name));
  if (n.empty()) return false;
  if (n.ends_with(kMetadataSidecarSuffix) || n.find(kLogoInfix) != std::string::npos) return true;
  const size_t dot = n.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string_view ext = std::string_view(n).substr(dot);
  return ext == ".gif" || std::find(std::begin(kPictureExtensions), std::end(kPictureExtensions),
                                    ext) != std::end(kPictureExtensions);
}

}  // namespace lumra::library
