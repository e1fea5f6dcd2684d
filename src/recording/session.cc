/*
 * Holds the state of one recording behind one mutex, so that a capture and a stop from another
 * thread agree on whether the recording still runs. A segment's cancel is registered here, and
 * stop() takes it out and calls it before it requests the token.
 */
#include "recording/session.h"

#include <utility>

namespace lumra::recording {

recordingSession::recordingSession(SessionPlan plan, int first_index)
    : plan_(std::move(plan)), segmentIx_(first_index) {}

// Increments before returning: a session built with first_index 4 hands out 5 next.
int recordingSession::nextSegmentIndex() {
  MutexLock lock(mu_);
  return ++segmentIx_;
}

void recordingSession::addSegment(const std::string& path, std::chrono::nanoseconds span) {
  MutexLock lock(mu_);
  segments_.push_back(path);
  spans_[path] = span;
}

std::vector<std::string> recordingSession::segmentList() const {
  MutexLock lock(mu_);
  return segments_;
}

std::map<std::string, std::chrono::nanoseconds> recordingSession::spans() const {
  MutexLock lock(mu_);
  return spans_;
}

void recordingSession::SetSpans(std::map<std::string, std::chrono::nanoseconds> spans) {
  MutexLock lock(mu_);
  spans_ = std::move(spans);
}

bool recordingSession::stop() {
  {
    MutexLock lock(mu_);
    if (stopped_) return false;
    stopped_ = true;
    if (cancel_) {
      std::function<void()> cancel = std::move(cancel_);
      cancel_ = nullptr;
      cancel();
    }
  }
  // Requested after mu_ is released, because request_stop() runs the token's callbacks on this
  // thread and one that calls isStopped() would need the lock.
  stopCh_.request_stop();
  return true;
}

bool recordingSession::isStopped() const {
  MutexLock lock(mu_);
  return stopped_;
}

bool recordingSession::RegisterCancel(std::function<void()> cancel) {
  MutexLock lock(mu_);
  // Checked under the lock stop() takes, so a cancel is either stored in time for stop() or
  // refused here.
  if (stopped_) return false;
  cancel_ = std::move(cancel);
  return true;
}

void recordingSession::ClearCancel() {
  MutexLock lock(mu_);
  cancel_ = nullptr;
}

}  // namespace lumra::recording
