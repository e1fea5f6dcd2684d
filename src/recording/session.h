// One started recording: what it records, where it goes, and the state that
// the capture loop shares with the stop path.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "library/metadata.h"
#include "recording/segment.h"

namespace lumra::recording {

// The fields fixed when a session is created.
struct SessionPlan {
  int64_t id = 0;      // the start time in nanoseconds since the Unix epoch
  std::string url;     // the source URL exactly as given
  std::string name;    // the recording name as given
  std::string format;  // recordingFormat(url)
  WallTime startTime;
  WallTime endTime;  // startTime plus the requested duration
  // The end on the steady clock: what actually ends the capture, so that a
  // step of the system clock neither cuts nor stretches the recording.
  SteadyTime end;
  std::string outputPath;
  std::string segmentsDir;  // outputPath + "_parts"
  library::recordingMetadata metadata;
};

// recordingSession is shared by the capture task, the stop path and status
// readers. The plan is constant and read without a lock.
//
// Locking: mu_ guards the segment counter, the segment list and their
// captured spans, the stopped flag and the registered cancel. The cancel is
// called with mu_ held (so that it can never run after the segment that
// registered it has cleared it); a cancel only signals (kills a child,
// wakes a transfer) and takes no other lock of the engine.
class recordingSession final : public SegmentControl {
 public:
  // first_index: the last segment number already used (a resumed
  // recording continues after its segments on disk).
  explicit recordingSession(SessionPlan plan, int first_index = 0);

  const SessionPlan& plan() const { return plan_; }

  // nextSegmentIndex: the next segment number (the first is 1).
  int nextSegmentIndex() EXCLUDES(mu_);
  // addSegment appends a segment that received data, with its captured
  // span (first to last data).
  void addSegment(const std::string& path, std::chrono::nanoseconds span) EXCLUDES(mu_);
  std::vector<std::string> segmentList() const EXCLUDES(mu_);
  // Spans known so far, by segment path (segments of an earlier run of a
  // resumed recording included).
  std::map<std::string, std::chrono::nanoseconds> spans() const EXCLUDES(mu_);
  void SetSpans(std::map<std::string, std::chrono::nanoseconds> spans) EXCLUDES(mu_);

  // stop ends the recording: the first call sets the flag, calls the
  // registered cancel under the lock, then requests the stop token. Later
  // calls do nothing. True for the call that stopped it.
  bool stop() EXCLUDES(mu_);
  bool isStopped() const EXCLUDES(mu_);

  // SegmentControl.
  std::stop_token stop_token() const override { return stopCh_.get_token(); }
  SteadyTime end() const override { return plan_.end; }
  bool RegisterCancel(std::function<void()> cancel) override EXCLUDES(mu_);
  // ClearCancel drops the registered cancel (after its segment ended).
  void ClearCancel() EXCLUDES(mu_);

 private:
  const SessionPlan plan_;
  std::stop_source stopCh_;

  mutable Mutex mu_;
  int segmentIx_ GUARDED_BY(mu_);
  std::vector<std::string> segments_ GUARDED_BY(mu_);
  std::map<std::string, std::chrono::nanoseconds> spans_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  std::function<void()> cancel_ GUARDED_BY(mu_);
};

}  // namespace lumra::recording
