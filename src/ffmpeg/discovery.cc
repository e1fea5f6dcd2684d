/*
 * Builds an ordered list of places where ffmpeg may be, turns each into a runnable path, probes it
 * and picks a record. Candidates flow from ForEachCandidate through ForEachProbed, which resolves
 * them and drops repeats, into a callback whose false return ends the search. The selection
 * functions differ only in that callback: stop at the first with http or https, keep the highest
 * score, or collect everything. An optional memo, shared through FFmpegPlaces, spares repeated
 * probes of one file.
 */
#include "ffmpeg/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/path.h"
#include "base/strings.h"
#include "log/log.h"
#include "process/look_path.h"

namespace lumra {
namespace {

struct DirEntry {
  std::string name;
  bool is_dir = false;  // the entry itself: a link to a directory is not one
};

// ListDir reads one directory's entries, sorted by name; empty when the
// directory cannot be opened.
std::vector<DirEntry> ListDir(const std::string& dir) {
  std::vector<DirEntry> entries;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return entries;
  DIR* d = ::fdopendir(fd);
  // fdopendir takes over fd only on success, so the failure path closes it here; afterwards
  // closedir releases both.
  if (d == nullptr) {
    ::close(fd);
    return entries;
  }
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems don't report a type, so the entry is then examined without following
    // links. If that fails too, it counts as a non-directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(DirEntry{std::string(name), is_dir});
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the walk, and so the choice among packages,
  // repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// The root is depth 0. With limit 4, root/a/b/c/d is still listed, but root/a/b/c/d/e returns at
// once. Since links count as files, a link cycle can't trap the recursion.
void Visit(const std::string& dir, int depth, int limit, std::vector<std::string>* found) {
  if (depth > limit) return;
  for (const DirEntry& e : ListDir(dir)) {
    std::string child = JoinPath(dir, e.name);
    if (e.is_dir) {
      Visit(child, depth + 1, limit, found);
    } else if (ToLowerAscii(e.name).starts_with(kFFmpegNamePrefix)) {
      found->push_back(std::move(child));
    }
  }
}

// ForEachCandidate hands the candidates to fn in order until fn returns
// false. The package root is walked only if the earlier candidates did not
// end the search.
template <typename Fn>
void ForEachCandidate(std::string_view configured, const FFmpegPlaces& places, Fn fn) {
  if (!fn(configured)) return;
  for (const std::string& c : places.fixed_candidates) {
    if (!fn(c)) return;
  }
  // The whole walk finishes before its first result reaches fn, so stopping early here saves
  // probes but no directory reads.
  for (const std::string& c : discoverFFmpegCandidates(places.packages_root, places.walk_depth)) {
    if (!fn(c)) return;
  }
}

// ForEachProbed probes every distinct resolvable candidate and hands the
// result to fn until fn returns false.
template <typename Fn>
void ForEachProbed(std::string_view first, const FFmpegPlaces& places, Fn fn) {
  std::set<std::string> probed;
  ForEachCandidate(first, places, [&](std::string_view candidate) {
    std::optional<std::string> path = resolveFFmpegExecutable(candidate, places);
    // Repeats are recognised by resolved path text, so two links to one binary both reach fn; only
    // the memo joins those. Returning true skips the candidate and goes on.
    if (!path || !probed.insert(*path).second) return true;
    return fn(places.memo ? places.memo->Probe(*path) : probeFFmpegCapabilities(*path));
  });
}

// Decoding h264 weighs as much as both output features together, and http with https adds just 1,
// so the top score is 9.
int SnapshotScore(const ffmpegCapabilities& c) {
  return (c.supportsH264Decoder ? 4 : 0) + (c.supportsImage2Muxer ? 2 : 0) +
         (c.supportsMJPEGEncoder ? 2 : 0) + (c.supportsHTTP || c.supportsHTTPS ? 1 : 0);
}

}  // namespace

ffmpegCapabilities FFmpegProbeMemo::Probe(const std::string& path) {
  struct stat st {};
  // Without a key the result can't be stored, so this probe is neither remembered nor counted.
  if (::stat(path.c_str(), &st) != 0) return probeFFmpegCapabilities(path);
  // stat follows links, so every link to a file yields its key. A changed size or modification
  // time gives a new key and thus a fresh probe.
  const FileKey key{st.st_dev, st.st_ino, st.st_size,
                    static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  {
    MutexLock lock(mu_);
    if (auto it = found_.find(key); it != found_.end()) {
      ffmpegCapabilities caps = it->second;
      // The stored record carries the path that was probed first.
      caps.path = path;
      return caps;
    }
  }
  // Runs unlocked so that a slow probe doesn't hold up other callers. If two threads race here,
  // both are counted and emplace keeps the earlier record.
  ffmpegCapabilities caps = probeFFmpegCapabilities(path);
  MutexLock lock(mu_);
  ++probed_;
  found_.emplace(key, caps);
  return caps;
}

size_t FFmpegProbeMemo::executables_probed() const {
  MutexLock lock(mu_);
  return probed_;
}

std::vector<std::string> discoverFFmpegCandidates(std::string_view root, int depth_limit) {
  std::vector<std::string> found;
  std::string dir(TrimSpace(root));
  if (dir.empty() || depth_limit < 0) return found;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return found;
  Visit(dir, 0, depth_limit, &found);
  return found;
}

std::optional<std::string> resolveFFmpegExecutable(std::string_view candidate,
                                                   const FFmpegPlaces& places) {
  std::string c(TrimSpace(candidate));
  if (c.empty()) return std::nullopt;
  if (c.find('/') == std::string::npos) {
    Result<std::string> found = process::LookPath(c, places.search_path);
    if (!found || TrimSpace(*found).empty()) return std::nullopt;
    return std::move(*found);
  }
  struct stat st {};
  // One execute bit of the three is enough: mode 0610 passes, 0644 doesn't.
  if (::stat(c.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
    return std::nullopt;
  }
  return c;
}

std::vector<std::string> ffmpegCandidatePaths(std::string_view configured,
                                              const FFmpegPlaces& places) {
  std::vector<std::string> out;
  ForEachCandidate(configured, places, [&](std::string_view c) {
    out.emplace_back(c);
    return true;
  });
  return out;
}

ffmpegCapabilities detectBestFFmpegCapabilities(std::string_view configured,
                                                const FFmpegPlaces& places) {
  std::optional<ffmpegCapabilities> fallback;
  std::optional<ffmpegCapabilities> chosen;
  ForEachProbed(configured, places, [&](ffmpegCapabilities caps) {
    Log(kFFmpegProbeLine, caps.path, caps.supportsHTTP, caps.supportsHTTPS, caps.supportsReconnect,
        caps.supportsUserAgent, caps.supportsHeaders, caps.supportsLiveStartIndex,
        caps.supportsH264Decoder, caps.supportsImage2Muxer, caps.supportsMJPEGEncoder);
    // Copied before the move below empties caps.
    if (!fallback) fallback = caps;
    if (caps.supportsHTTP || caps.supportsHTTPS) {
      chosen = std::move(caps);
      return false;
    }
    return true;
  });
  if (chosen) return *chosen;
  return fallback.value_or(ffmpegCapabilities{});
}

ffmpegCapabilities detectBestSnapshotFFmpegCapabilities(std::string_view preferred,
                                                        const FFmpegPlaces& places) {
  ffmpegCapabilities best;
  // Below the lowest real score, so a candidate scoring 0 can still be chosen.
  int best_score = -1;
  ForEachProbed(preferred, places, [&](ffmpegCapabilities caps) {
    int score = SnapshotScore(caps);
    Log(kSnapshotFFmpegProbeLine, caps.path, score, caps.supportsH264Decoder,
        caps.supportsImage2Muxer, caps.supportsMJPEGEncoder, caps.supportsHTTP, caps.supportsHTTPS);
    // Strictly greater, so on a tie the earlier candidate stays.
    if (score > best_score) {
      best_score = score;
      best = std::move(caps);
    }
    return true;
  });
  return best;
}

std::vector<ffmpegCapabilities> listFFmpegCandidateCapabilities(std::string_view configured,
                                                                const FFmpegPlaces& places) {
  std::vector<ffmpegCapabilities> out;
  ForEachProbed(configured, places, [&](ffmpegCapabilities caps) {
    out.push_back(std::move(caps));
    return true;
  });
  return out;
}

}  // namespace lumra
