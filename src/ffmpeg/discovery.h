// Finding ffmpeg executables and choosing one for recording and one for
// snapshots.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/mutex.h"
#include "ffmpeg/capabilities.h"
#include "ffmpeg/texts.h"

namespace lumra {

// FFmpegProbeMemo keeps what the probes of each executable found, by the
// file a path leads to (device, inode, size and modification time), so that
// one executable reached by several paths ("/bin/ffmpeg" and
// "/usr/bin/ffmpeg" on a system whose /bin is a link to /usr/bin, a link,
// the search path) or asked for by both choices runs its eight probe runs
// once. Each path still counts as a candidate of its own: its record is the
// memo's with its own path. Thread-safe; two first probes of one file at the
// same time may both run.
class FFmpegProbeMemo {
 public:
  ffmpegCapabilities Probe(const std::string& path) EXCLUDES(mu_);
  // Probe runs so far (eight per executable probed).
  size_t executables_probed() const EXCLUDES(mu_);

 private:
  using FileKey = std::tuple<dev_t, ino_t, off_t, int64_t>;
  mutable Mutex mu_;
  std::map<FileKey, ffmpegCapabilities> found_ GUARDED_BY(mu_);
  size_t probed_ GUARDED_BY(mu_) = 0;
};

// FFmpegPlaces are the places looked at for ffmpeg. The defaults are the real
// ones; tests point them at temporary folders.
struct FFmpegPlaces {
  std::string packages_root{kFFmpegPackagesRoot};
  int walk_depth = kFFmpegPackagesWalkDepth;
  // Candidates after the configured path, in order; bare names are looked up
  // on search_path.
  std::vector<std::string> fixed_candidates{kFFmpegFixedCandidates.begin(),
                                            kFFmpegFixedCandidates.end()};
  // ":"-separated directories for bare names; the PATH environment variable
  // when unset.
  std::optional<std::string> search_path;
  // Probe results shared between selections; none: every probe runs.
  std::shared_ptr<FFmpegProbeMemo> memo;
};

// discoverFFmpegCandidates walks root (trimmed) depth-first, entries in
// ascending byte order of their names, and returns every non-directory entry
// whose lowercased name begins with "ffmpeg". Directories up to depth_limit
// levels below root are listed; symbolic links are never followed (they count
// as files); a directory that cannot be listed is skipped. Empty for a blank
// root, a negative limit, or a root that is not a directory.
std::vector<std::string> discoverFFmpegCandidates(std::string_view root, int depth_limit);

// resolveFFmpegExecutable: a trimmed candidate without "/" is looked up on the
// search path; one with "/" must exist, not be a directory and have an
// execute bit, and is returned as it is (not made absolute, links kept).
std::optional<std::string> resolveFFmpegExecutable(std::string_view candidate,
                                                   const FFmpegPlaces& places = {});

// ffmpegCandidatePaths: the configured path (as given, possibly empty), the
// fixed candidates, then what the walk of the package root finds.
std::vector<std::string> ffmpegCandidatePaths(std::string_view configured,
                                              const FFmpegPlaces& places = {});

// detectBestFFmpegCapabilities probes the distinct resolvable candidates in
// order, logging each probe, and returns the first that speaks http or https
// (later ones are not probed); failing that the first probed; the zero record
// if none resolved.
ffmpegCapabilities detectBestFFmpegCapabilities(std::string_view configured,
                                                const FFmpegPlaces& places = {});

// detectBestSnapshotFFmpegCapabilities probes every distinct resolvable
// candidate (preferred first), logs each with its score (h264 4, image2 2,
// mjpeg 2, http or https 1) and returns the earliest with the highest score;
// the zero record if none resolved.
ffmpegCapabilities detectBestSnapshotFFmpegCapabilities(std::string_view preferred,
                                                        const FFmpegPlaces& places = {});

// listFFmpegCandidateCapabilities probes every distinct resolvable candidate,
// in candidate order, without logging.
std::vector<ffmpegCapabilities> listFFmpegCandidateCapabilities(std::string_view configured,
                                                                const FFmpegPlaces& places = {});

}  // namespace lumra
