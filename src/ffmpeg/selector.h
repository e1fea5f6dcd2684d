// The server's two ffmpeg choices: one for recording, one for snapshots.
#pragma once

#include <mutex>
#include <string>

#include "ffmpeg/capabilities.h"
#include "ffmpeg/discovery.h"

namespace lumra {

// FFmpegSelector makes each choice once, on first use, and keeps it for the
// life of the process; an ffmpeg installed or removed later is seen only
// after a restart. Both choices share one FFmpegProbeMemo: an executable is
// run for its probes once, however many paths lead to it.
//
// Ownership: the server owns exactly one, constructed with a pointer to the
// configured ffmpeg path of its launch configuration, which must outlive it.
// The recording choice may overwrite that string with the executable it
// selected; it is written only inside the recording choice's once-guard,
// which the start sequence runs before any other thread uses the path.
//
// Locking: ffmpegProbeOnce_ guards ffmpegCaps_ and the write of the
// configured path; snapshotFFmpegProbeOnce_ guards snapshotFFmpegCaps_. The
// first caller of a choice probes on its own thread while concurrent callers
// wait for it; afterwards the records are only read. No lock is held
// elsewhere; the once-guards are never held while another is taken, except
// that the snapshot choice takes the recording choice first.
class FFmpegSelector {
 public:
  explicit FFmpegSelector(std::string* configured_ffmpeg_path, FFmpegPlaces places = {});
  FFmpegSelector(const FFmpegSelector&) = delete;
  FFmpegSelector& operator=(const FFmpegSelector&) = delete;

  // ensureFFmpegCapabilities makes the recording choice (body runs once):
  // runs the recording selection with the trimmed configured path, falls back
  // to that path with every flag false when nothing resolved, logs and stores
  // the selected path in place of the configured one when they differ, and
  // logs the capabilities, with a warning when neither http nor https is
  // supported.
  void ensureFFmpegCapabilities();

  // ffmpegCapabilitySnapshot returns a copy of the recording choice, making
  // it first if needed.
  ffmpegCapabilities ffmpegCapabilitySnapshot();

  // snapshotFFmpegCapabilitySnapshot returns a copy of the snapshot choice,
  // made once: the snapshot selection with the recording choice's path
  // preferred, or the recording choice when nothing resolved.
  ffmpegCapabilities snapshotFFmpegCapabilitySnapshot();

 private:
  // Constant after construction.
  std::string* const configured_path_;
  const FFmpegPlaces places_;

  std::once_flag ffmpegProbeOnce_;
  ffmpegCapabilities ffmpegCaps_;  // written only inside ffmpegProbeOnce_
  std::once_flag snapshotFFmpegProbeOnce_;
  ffmpegCapabilities snapshotFFmpegCaps_;  // written only inside snapshotFFmpegProbeOnce_
};

}  // namespace lumra
