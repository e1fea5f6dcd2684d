// Snapshot pictures beside recordings: where a recording's picture lives, how
// an existing one is found again, and when one is made (from the first
// finished segment of a running recording, after the merge of a finished
// one, and in the background for a listed recording without one).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/timer.h"
#include "library/metadata.h"
#include "snapshot/capture.h"
#include "snapshot/task_queue.h"
#include "snapshot/texts.h"

namespace lumra::snapshot {

// SegmentSnapshotGate is the recording engine's side of the segment trigger:
// the active session's snapshotScheduled flag, read and written under the
// engine's own lock. Both are called with no lock of Snapshots held, and
// must not call back into Snapshots.
class SegmentSnapshotGate {
 public:
  virtual ~SegmentSnapshotGate() = default;
  // TryMarkScheduled: if there is an active session, its output path is
  // exactly output_path and its snapshotScheduled is false, sets it to true
  // and returns true; otherwise returns false and changes nothing.
  virtual bool TryMarkScheduled(const std::string& output_path) = 0;
  // ResetScheduled: if there is still an active session and its output path
  // is exactly output_path, sets its snapshotScheduled back to false.
  virtual void ResetScheduled(const std::string& output_path) = 0;
};

struct SnapshotsOptions {
  SnapshotCapturerOptions capture;
  // The recordings directory; takes the settings lock for a moment, so it
  // is never called with a lock of Snapshots held. Called only for a
  // relative candidate path.
  std::function<std::string()> recordings_dir;
  // The catalogue's test of a file name for a recording (by extension).
  std::function<bool(std::string_view)> is_video_file;
  // The process's timer service (for the segment trigger); must outlive
  // the Snapshots object.
  TimerService* timers = nullptr;
  // The server's shutdown: ends waiting and running snapshot work at once.
  std::stop_token stop;
  // Snapshot tasks (background pictures and segment captures) run at once.
  size_t max_running_tasks = kMaxRunningTasks;
  std::chrono::milliseconds segment_delay = kSegmentSnapshotDelay;
  // Recordings whose background capture failed that are remembered (the
  // oldest is forgotten first).
  size_t max_remembered_failures = kMaxRememberedFailures;
};

// Snapshots owns the snapshot work of the server.
//
// Ownership: the server owns one, built before the recording engine and the
// catalogue, which call it. A gate passed to
// scheduleSnapshotFromSegmentIfNeeded must stay valid until Stop() has
// returned (or the object is destroyed).
//
// Threads: captures run on the caller's thread (captureSnapshotFromFileIfNeeded
// at finalization) or on the object's own task threads, at most
// max_running_tasks at a time; timer callbacks only queue a task. Stop()
// (also on the stop token and in the destructor) drops waiting tasks, kills
// running ffmpeg children, cancels segment timers and joins the task
// threads.
//
// Locking: snapshotMu_ guards snapshotPending (the recordings with a
// background task queued or running), the remembered failures and the armed
// segment timers; it is
// held only to test-and-insert, to remove and to copy, never across a
// capture, a file access, a call of recordings_dir, the gate or the timer
// service. The metadata sidecar's own lock is taken inside
// library::UpdateRecordingMetadata, with nothing of ours held.
class Snapshots {
 public:
  explicit Snapshots(SnapshotsOptions options);
  ~Snapshots();  // Stop()
  Snapshots(const Snapshots&) = delete;
  Snapshots& operator=(const Snapshots&) = delete;

  // snapshotPath: the sidecar base of recording_path + ".jpg"; "" for "".
  std::string snapshotPath(const std::string& recording_path) const;

  // snapshotCandidatePaths lists where a picture of the recording may be:
  // the record's SnapshotFilename (when given and not empty), then the
  // sidecar base with ".jpg", ".jpeg", ".png" and ".webp". Each is trimmed
  // (skipped when blank), skipped when its last element names a logo
  // ("_logo" at the start or "_logo." inside, any letter case), joined to
  // the recordings directory when relative, cleaned, and skipped when
  // already listed. Empty for an empty recording path.
  std::vector<std::string> snapshotCandidatePaths(
      const std::string& recording_path,
      const std::optional<library::recordingMetadata>& metadata) const;

  // existingSnapshotPath: the first candidate that is not a directory and
  // holds at least one byte; "" when none does (a candidate that cannot be
  // examined counts as absent).
  std::string existingSnapshotPath(const std::string& recording_path,
                                   const std::optional<library::recordingMetadata>& metadata) const;

  // snapshotFilename: the last path element of existingSnapshotPath, or "".
  std::string snapshotFilename(const std::string& recording_path,
                               const std::optional<library::recordingMetadata>& metadata) const;

  // captureSnapshotFromFileIfNeeded makes the picture of recording_path
  // from source unless the recording has one, and records its file name in
  // the recording's sidecar (created when missing; a failed write is
  // ignored). True when the recording has a picture afterwards. Runs on the
  // caller's thread, bounded by the capture's series time limit.
  bool captureSnapshotFromFileIfNeeded(const std::string& source,
                                       const std::string& recording_path);

  // scheduleRecordingSnapshotAsync queues a background capture of a listed
  // recording (trimmed path) that is a video file without a picture, unless
  // one is queued or running for it already. A name beginning with "." is
  // never a recording (a merge being written, a Mac's metadata) and is never
  // captured. A recording whose background capture failed is not tried
  // again until its size or modification time changes (the last
  // max_remembered_failures failures are remembered). Never waits for a
  // capture.
  void scheduleRecordingSnapshotAsync(const std::string& recording_path);

  // scheduleSnapshotFromSegmentIfNeeded: when the gate marks the active
  // session of output_path as scheduled, a timer queues, after the segment
  // delay, a capture from segment_path into output_path's picture; when
  // that capture fails the gate's mark is reset, so that the next finished
  // segment schedules another attempt.
  void scheduleSnapshotFromSegmentIfNeeded(const std::string& segment_path,
                                           const std::string& output_path,
                                           SegmentSnapshotGate& gate);

  // captureSnapshotWithFFmpeg and logSnapshotFailureDiagnostics of the
  // object's capturer (see SnapshotCapturer).
  CaptureResult captureSnapshotWithFFmpeg(const std::string& source, const std::string& target);
  void logSnapshotFailureDiagnostics(const std::string& source);

  // IsSnapshotPending: a background capture of the (trimmed) path is
  // queued or running.
  bool IsSnapshotPending(const std::string& recording_path) const;
  // Snapshot tasks running and waiting now.
  size_t RunningTasks() const { return tasks_.running(); }
  size_t WaitingTasks() const { return tasks_.waiting(); }

  // Stop ends all snapshot work (see the class comment). Idempotent; not
  // from a snapshot task or a timer callback.
  void Stop();

 private:
  // What identifies one state of a recording file: its size and
  // modification time (size -1 when it cannot be examined).
  struct FileStamp {
    int64_t size = -1;
    int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  static FileStamp StampOf(const std::string& path);

  void OnSegmentTimer(const std::string& segment_path, const std::string& output_path,
                      SegmentSnapshotGate& gate);
  void ForgetPending(const std::string& path);
  void RememberFailure(const std::string& path, FileStamp stamp);
  // ForEachCandidate calls visit(path) for the paths of
  // snapshotCandidatePaths, in order, until visit returns true.
  template <typename Visit>
  void ForEachCandidate(const std::string& recording_path,
                        const std::optional<library::recordingMetadata>& metadata,
                        Visit&& visit) const;

  // Constant after construction.
  const SnapshotsOptions options_;
  std::stop_source stop_source_;  // ours: requested by Stop and by options_.stop
  SnapshotCapturer capturer_;

  mutable Mutex snapshotMu_;
  std::set<std::string> snapshotPending_ GUARDED_BY(snapshotMu_);
  // Recordings whose background capture failed, with the file's stamp then,
  // and their order, oldest first.
  struct Failure {
    FileStamp stamp;
    std::list<std::string>::iterator order;
  };
  std::unordered_map<std::string, Failure> failed_captures_ GUARDED_BY(snapshotMu_);
  std::list<std::string> failure_order_ GUARDED_BY(snapshotMu_);
  std::set<TimerId> segment_timers_ GUARDED_BY(snapshotMu_);
  bool stopped_ GUARDED_BY(snapshotMu_) = false;

  // After what its tasks use: destroyed (and joined) first.
  TaskQueue tasks_;
  std::stop_callback<std::function<void()>> on_stop_;
};

}  // namespace lumra::snapshot
