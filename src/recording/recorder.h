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
#include <deque>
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

// The time SIGTERM gives running recordings to stop and be merged.
inline constexpr std::chrono::milliseconds kShutdownFinalizeLimit{60'000};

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
  // Every early end of a segment before the end time costs this pause (a
  // stop ends it at once).
  std::chrono::milliseconds retry_pause{10'000};
  // Interrupted recordings that Recover merges run this many at a time.
  size_t max_recovery_merges = 2;
  library::LogoFetchOptions logo;
  // Told when a recording session starts (its format, its duration in
  // whole seconds, the user agent of the client that asked, "" for none)
  // and when a stop, or a start that replaces it, stops a running
  // recording; called with no lock of the engine held. May be null.
  std::function<void(std::string_view format, int64_t duration_seconds,
                     std::string_view user_agent)>
      on_started;
  std::function<void()> on_stopped;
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

// A recording whose files are written but whose capture has not started:
// its output name is reserved, its segments directory, metadata sidecar and
// session record exist, so that a crash or a kill from here on leaves a
// record that the next start's recovery resumes (until its end) into the
// same file. Made by PrepareRecording; handed to startPrepared, or to
// DropPrepared when it will not be started.
struct PreparedRecording {
  std::string url;
  std::string name;
  std::chrono::nanoseconds duration{0};
  library::recordingMetadata metadata;  // with the planned length
  std::string outputPath;
  std::string segmentsDir;
  WallTime startTime;  // the time in the output's name
};

// RecordingStarter is the narrow part of the engine that the scheduler
// uses: a start in two steps, so that the session record is on disk before
// a scheduled entry leaves the schedule file.
class RecordingStarter {
 public:
  virtual ~RecordingStarter() = default;
  // nullopt when nothing was written (the URL is not http(s), no free
  // output name, the engine is stopping); the reason is logged.
  virtual std::optional<PreparedRecording> PrepareRecording(
      const std::string& url, const std::string& name, std::chrono::nanoseconds duration,
      std::optional<library::recordingMetadata> metadata) = 0;
  // Starts a prepared recording through the same serialised start as
  // startRecording (the running recording is stopped first); it records
  // for its full duration from now.
  virtual void startPrepared(PreparedRecording prepared, std::string_view user_agent) = 0;
  // Removes what PrepareRecording wrote and frees its output name.
  virtual void DropPrepared(const PreparedRecording& prepared) = 0;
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
// Threads: one task (thread) per started or resumed session runs its
// capture loop and its merge; a session with a remote logo has a second,
// short task for the download. The merges of interrupted recordings found by
// Recover run on at most max_recovery_merges tasks, one after another.
// Callers of startRecording (connection workers, the scheduler) wait for
// each other and for the capture of the recording they replace (at most
// 15 s), never for a merge; StopRecording never waits.
//
// Locking: start_mu_ is held for the whole of a start, so that starts run one
// after another: two captures never run at once, and the session a start
// replaces is always the one published by the start before it. It is taken
// before mu_ and held across file accesses and the wait for the capture
// end, never inside a call out of the engine. mu_ guards the active session,
// isRecording/isRetrying, the active session's snapshot mark, the count of
// user stops, the output paths in use, the tasks, the queue of recovery
// merges and the shutdown flag. It is never held across a file access, a
// process start, a session's own lock or a call into another subsystem:
// sessions to stop are copied out and stopped after mu_ is released.
class Recorder final : public snapshot::SegmentSnapshotGate, public RecordingStarter {
 public:
  explicit Recorder(RecorderOptions options);
  // Stops every session and waits for their tasks (merges included).
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // startRecording stops the active recording (its merge goes on in the
  // background) and starts a new one once that recording's capture has
  // ended. Concurrent calls run one after another, each replacing the
  // recording of the one before. A StopRecording that comes while a start
  // waits cancels that start too. Never fails to the caller: a source that
  // is not http(s) is refused with a log line, other failures are logged. A
  // duration too long for the clocks records until it is stopped.
  void startRecording(const std::string& url, const std::string& name,
                      std::chrono::nanoseconds duration,
                      std::optional<library::recordingMetadata> metadata,
                      std::string_view user_agent) EXCLUDES(mu_);
  // RecordingStarter: startRecording in two steps (see PreparedRecording).
  // PrepareRecording takes no start lock: it writes the files of a start
  // that is still to come, while another recording may run.
  std::optional<PreparedRecording> PrepareRecording(
      const std::string& url, const std::string& name, std::chrono::nanoseconds duration,
      std::optional<library::recordingMetadata> metadata) override EXCLUDES(mu_);
  void startPrepared(PreparedRecording prepared, std::string_view user_agent) override
      EXCLUDES(mu_);
  void DropPrepared(const PreparedRecording& prepared) override EXCLUDES(mu_);

  // StopRecording stops the active recording, if any, and the starts that
  // are waiting to replace it; it returns at once.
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

  // Shutdown stops every session, drops the recovery merges not begun yet
  // and waits until the running merges are done, at most `limit`. True when
  // every task ended (and was joined). At the limit the merges still
  // running are cut (their ffmpeg children killed; their segments and
  // records stay for recovery), their tasks get a short while to end, and
  // the result is false. No recording starts afterwards.
  bool Shutdown(std::chrono::milliseconds limit) EXCLUDES(mu_);

  // Tasks (capturing, merging or waiting to merge) still running.
  size_t RunningTasks() const EXCLUDES(mu_);

  // SegmentSnapshotGate.
  bool TryMarkScheduled(const std::string& output_path) override EXCLUDES(mu_);
  void ResetScheduled(const std::string& output_path) override EXCLUDES(mu_);

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };

  // StopForStart stops the active recording and waits (at most 15 s) for
  // its capture to end; the caller holds start_mu_. *stopped tells whether
  // there was one to stop. False when a user stop counted since stops_seen
  // cancels the start.
  bool StopForStart(uint64_t stops_seen, bool* stopped) EXCLUDES(mu_);
  // LaunchPrepared makes the session of a prepared recording, recording
  // for its duration from now, rewrites its record and starts its task.
  // True when the session became the active one.
  bool LaunchPrepared(PreparedRecording prepared, uint64_t stops_seen) EXCLUDES(mu_);
  // Tells on_stopped and on_started what a start did, after start_mu_ is
  // released.
  void NotifyStart(bool stopped, bool started, std::string_view url,
                   std::chrono::nanoseconds duration, std::string_view user_agent) const;
  // Starts the task of a session that is registered in busy_ (and, when
  // publish, makes it the active one). With stops_seen (a start), a user
  // stop counted since then turns the session into one that captures
  // nothing: its task only cleans up what the start wrote. True when the
  // session was published.
  bool Launch(std::shared_ptr<recordingSession> session, bool publish, bool capture,
              std::optional<uint64_t> stops_seen = std::nullopt) EXCLUDES(mu_);
  // Queues the merge of an interrupted recording registered in busy_; a
  // task takes it when fewer than max_recovery_merges run.
  void QueueRecoveryMerge(std::shared_ptr<recordingSession> session) EXCLUDES(mu_);
  void RecoveryMerges() EXCLUDES(mu_);
  // Starts a thread that runs body and is joined by JoinFinishedTasks.
  void StartTaskLocked(std::function<void()> body) REQUIRES(mu_);
  // Forgets a session whose task is done with it.
  void SessionDone(const std::shared_ptr<recordingSession>& session) EXCLUDES(mu_);
  // Unpublishes the active session and stops it; false when there was none.
  bool StopActive() EXCLUDES(mu_);
  void runSession(const std::shared_ptr<recordingSession>& session, bool capture);
  void CaptureLoop(recordingSession& session);
  void finalizeSession(recordingSession& session);
  void setRetrying(const recordingSession& session, bool retrying) EXCLUDES(mu_);
  // Waits retry_pause, or less when the session is stopped or the engine
  // shuts down.
  void PauseBeforeRetry(const recordingSession& session) EXCLUDES(mu_);
  void SaveRecord(const recordingSession& session, bool finalizing);
  // ReserveOutputPath picks the output path of a recording of `name` started at
  // `now`: the first second from `now` on whose output and segments
  // directory are free (neither on disk nor used by a session still
  // capturing or merging) and reserves it.
  std::string ReserveOutputPath(const std::string& dir, const std::string& name, WallTime now,
                                WallTime* started) EXCLUDES(mu_);
  void JoinFinishedTasks() EXCLUDES(mu_);

  const RecorderOptions options_;
  // Requested when Shutdown's limit passes: merges and probes still running
  // are cut (their children killed).
  std::stop_source finalize_stop_;

  // Serialises starts (see the class comment); taken before mu_.
  Mutex start_mu_;

  mutable Mutex mu_;
  CondVar changed_;  // a task ended, or the shutdown began
  std::shared_ptr<recordingSession> session_ GUARDED_BY(mu_);
  bool isRecording_ GUARDED_BY(mu_) = false;
  bool isRetrying_ GUARDED_BY(mu_) = false;
  bool snapshotScheduled_ GUARDED_BY(mu_) = false;
  // Calls of StopRecording so far: a start that began before one of them is
  // cancelled.
  uint64_t stops_ GUARDED_BY(mu_) = 0;
  // Output paths of sessions not yet finalized.
  std::set<std::string> busy_ GUARDED_BY(mu_);
  // Sessions whose task runs (for the shutdown's stop).
  std::list<std::shared_ptr<recordingSession>> live_ GUARDED_BY(mu_);
  std::list<Task> tasks_ GUARDED_BY(mu_);
  // Threads of tasks_ that have not ended yet.
  size_t running_ GUARDED_BY(mu_) = 0;
  // Interrupted recordings waiting for their merge, and the tasks that
  // merge them.
  std::deque<std::shared_ptr<recordingSession>> merge_queue_ GUARDED_BY(mu_);
  size_t merge_tasks_ GUARDED_BY(mu_) = 0;
  // Tasks still in their capture loop (at most one once a start returns).
  size_t capturing_ GUARDED_BY(mu_) = 0;
  bool shutting_down_ GUARDED_BY(mu_) = false;
};

// IsRecordableURL: the URL parses with the scheme http or https and a host.
// Anything else (a local path, "file:", "concat:", "pipe:") would let ffmpeg
// copy local files of the server into a recording.
bool IsRecordableURL(std::string_view url);

// RecordingFileName is the file name of a recording of `name` started at
// the local time `t`: "<name>_<YYYYMMDD_HHMMSS>.ts", cleaned.
std::string RecordingFileName(std::string_view name, WallTime t);

// RoundSeconds rounds to whole seconds, halves away from zero.
int64_t RoundSeconds(std::chrono::nanoseconds d);

}  // namespace lumra::recording
