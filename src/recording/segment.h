// The contract between the capture loop of a recording session and the
// capture of one segment (by ffmpeg, or by the built-in transport-stream
// reader).
//
// The session gives a segment capture a SegmentControl: the stop signal, the
// end of the recording on the steady clock, and the place where the capture
// registers how a stop ends it. The capture reports a SegmentOutcome.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/status.h"

namespace lumra::recording {

class SegmentControl {
 public:
  virtual ~SegmentControl() = default;
  // Requested once when the recording is stopped (or the server shuts
  // down).
  virtual std::stop_token stop_token() const = 0;
  // The end of the recording on the steady clock: a running segment ends
  // there, whatever its source does.
  virtual SteadyTime end() const = 0;
  // RegisterCancel records how a stop ends the running segment (kill the
  // child, cancel the request). It returns false when the session is
  // already stopped: the caller must then end its capture at once. A stop
  // landing after registration calls `cancel` (from another thread, at most
  // once).
  virtual bool RegisterCancel(std::function<void()> cancel) = 0;
};

struct SegmentOutcome {
  // Ok, or the error the capture loop logs as "ffmpeg exited: %v".
  Status status;
  // The segment file received data and was kept (else it was deleted).
  bool kept = false;
  // The source is finite and was captured to its end (a media file copied
  // to its end, a body that ended exactly at its declared length): the
  // recording is complete and must not be captured again.
  bool source_complete = false;
  int64_t bytes_written = 0;
  // Bytes that could not be written (a full disk); logged once per segment.
  int64_t bytes_lost = 0;
  // When the first and the last data of the segment were written, on the
  // steady clock: the captured span of this segment.
  std::optional<SteadyTime> first_data;
  std::optional<SteadyTime> last_data;
};

}  // namespace lumra::recording
