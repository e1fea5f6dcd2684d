// The recording engine: the one active recording, its capture loop, the
// merge of its segments, and the recovery of recordings interrupted by a
// crash or a kill.
//
// A recording is started with a source URL, a name and a duration. Its task
// captures numbered segment files into "<output>_parts/" one after another
// (a segment ends when the source ends or stalls; after an early end the
// task pauses and captures the next one) until the end time or a stop,
// then merges them into the output file. The segments directory also holds
// a small record of the session, so that a recording interrupted by a
// crash, a kill or a power cut is resumed in place (before its end) or
// merged (after it) at the next start.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/mutex.h"
#include "library/logo.h"
#include "library/metadata.h"
#include "recording/session.h"
#include "recording/session_record.h"
#include "snapshot/snapshots.h"

namespace lumra::recording {

// SegmentCapture captures one segment of a session into segment_path (the
// session is the segment's control) and reports how it went.
using SegmentCapture =
    std::function<SegmentOutcome(recordingSession& session, const std::string& segment_path)>;

struct RecorderOptions {
  // The recordings directory in force (takes the settings lock briefly).
  std::function<std::string()> recordings_dir;
  // The recording ffmpeg, for the concatenation at the merge.
  std::function<std::string()> ffmpeg_path;
  // How one segment is captured (ffmpeg or the built-in reader).
  SegmentCapture capture;
  // Pictures from the first segment and after the merge; may be null.
  snapshot::Snapshots* snapshots = nullptr;
  // The server's shutdown: ends logo downloads at once.
  std::stop_token shutdown;
  std::chrono::milliseconds retry_pause{10'000};
  library::LogoFetchOptions logo;
  const Clock* clock = &Clock::Real();
  const WallClock* wall = &WallClock::Real();
};

// What status readers see of the active recording.
struct ActiveRecording {
  std::string url;
  std::string name;
  std::string outputPath;
  WallTime startTime;
  WallTime endTime;
  library::recordingMetadata metadata;
};

// The engine as status readers see it, read as one picture.
struct RecorderState {
  bool isRecording = false;
  bool isRetrying = false;
  std::optional<ActiveRecording> session;
};

// Recorder owns the engine's state: the active session, the sessions still
// capturing or merging, and their tasks.
//
// Threads: one task (thread) per session runs its capture loop and its
// merge; a session with a remote logo has a second, short task for the
// download. Callers of startRecording and StopRecording (connection workers,
// the scheduler) never wait for a capture or a merge.
//
// Locking: mu_ guards the active session, isRecording/isRetrying, the
// active session's snapshot mark, the output paths in use, the tasks and the
// shutdown flag. It is never held across a file access, a process start, a
// session's own lock or a call into another subsystem: sessions to stop are
// copied out and stopped after mu_ is released.
class Recorder final : public snapshot::SegmentSnapshotGate {
 public:
  explicit Recorder(RecorderOptions options);
  // Stops every session and waits for their tasks (merges included).
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // startRecording stops the active recording (its merge goes on in the
  // background) and starts a new one. Never fails to the caller: a source
  // that is not http(s) is refused with a log line, other failures are
  // logged.
  void startRecording(const std::string& url, const std::string& name,
                      std::chrono::nanoseconds duration,
                      std::optional<library::recordingMetadata> metadata,
                      std::string_view user_agent) EXCLUDES(mu_);
  // StopRecording stops the active recording, if any, and returns at once.
  void StopRecording() EXCLUDES(mu_);
  bool IsRecording() const EXCLUDES(mu_);
  bool IsRetrying() const EXCLUDES(mu_);
  std::optional<ActiveRecording> Active() const EXCLUDES(mu_);
  RecorderState State() const EXCLUDES(mu_);

  // Recover looks at every segments directory in the recordings directory
  // that holds a session record (run once at start, before clients can
  // start recordings): leftover merge files are removed; a recording whose
  // end is still ahead is resumed in place; the others are merged on a
  // task of their own; a directory without data is removed. Returns the
  // number of recordings resumed or being merged.
  size_t Recover() EXCLUDES(mu_);

  // Shutdown stops every session and waits until their merges are done,
  // at most `limit`. True when every task ended (and was joined); false
  // when some were still running at the limit (their segments and records
  // stay for recovery). No recording starts afterwards.
  bool Shutdown(std::chrono::milliseconds limit) EXCLUDES(mu_);

  // Tasks (capturing or merging) still running.
  size_t runningTasks() const EXCLUDES(mu_);

  // SegmentSnapshotGate.
  bool TryMarkScheduled(const std::string& output_path) override EXCLUDES(mu_);
  void ResetScheduled(const std::string& output_path) override EXCLUDES(mu_);

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };

  // Starts the task of a session that is registered in busy_ (and, when
  // publish, makes it the active one).
  void Launch(std::shared_ptr<recordingSession> session, bool publish, bool capture) EXCLUDES(mu_);
  void runSession(const std::shared_ptr<recordingSession>& session, bool capture);
  void captureLoop(recordingSession& session);
  void finalizeSession(recordingSession& session);
  void setRetrying(const recordingSession& session, bool retrying) EXCLUDES(mu_);
  void PauseBeforeRetry() EXCLUDES(mu_);
  void SaveRecord(const recordingSession& session, bool finalizing);
  // OutputPathFor picks the output path of a recording of `name` started at
  // `now`: the first second from `now` on whose output and segments
  // directory are free (neither on disk nor used by a session still
  // capturing or merging) and reserves it.
  std::string ReserveOutputPath(const std::string& dir, const std::string& name, WallTime now,
                                WallTime* started) EXCLUDES(mu_);
  void JoinFinishedTasks() EXCLUDES(mu_);

  const RecorderOptions options_;

  mutable Mutex mu_;
  CondVar changed_;  // a task ended, or the shutdown began
  std::shared_ptr<recordingSession> session_ GUARDED_BY(mu_);
  bool isRecording_ GUARDED_BY(mu_) = false;
  bool isRetrying_ GUARDED_BY(mu_) = false;
  bool snapshotScheduled_ GUARDED_BY(mu_) = false;
  // Output paths of sessions not yet finalized.
  std::set<std::string> busy_ GUARDED_BY(mu_);
  // Sessions whose task runs (for the shutdown's stop).
  std::list<std::shared_ptr<recordingSession>> live_ GUARDED_BY(mu_);
  std::list<Task> tasks_ GUARDED_BY(mu_);
  size_t running_ GUARDED_BY(mu_) = 0;
  // Tasks still in their capture loop (at most one once a start returns).
  size_t capturing_ GUARDED_BY(mu_) = 0;
  bool shuttingDown_ GUARDED_BY(mu_) = false;
};

// isRecordableURL: the URL parses with the scheme http or https and a host.
// Anything else (a local path, "file:", "concat:", "pipe:") would let ffmpeg
// copy local files of the server into a recording.
bool isRecordableURL(std::string_view url);

// recordingFileName is the file name of a recording of `name` started at
// the local time `t`: "<name>_<YYYYMMDD_HHMMSS>.ts", cleaned.
std::string recordingFileName(std::string_view name, WallTime t);

// roundSeconds rounds to whole seconds, halves away from zero.
int64_t roundSeconds(std::chrono::nanoseconds d);

}  // namespace lumra::recording
