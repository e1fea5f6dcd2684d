#include "recording/recorder.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "base/url.h"
#include "base/redact.h"
#include "library/deletion.h"
#include "library/names.h"
#include "library/texts.h"
#include "log/log.h"
#include "recording/format.h"
#include "recording/merge.h"
#include "recording/session_texts.h"

namespace lumra::recording {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

using library::kPartsSuffix;
// How many seconds after the wanted one the output name may move on to
// when every earlier one is taken.
constexpr int kMaxNameSeconds = 3600;
// A start waits at most this long for the capture of the recording it
// stopped to end (a killed ffmpeg exits within moments).
constexpr milliseconds kCaptureEndWait{15'000};
// After Shutdown's limit has cut the merges, their tasks get this long to
// end.
constexpr milliseconds kCutMergeWait{2'000};

// SaturatingAdd is t + d, or the clock's last (first) point when the sum
// would pass it: a duration too long for the clock gives an end that never
// comes.
template <typename TimePoint>
TimePoint SaturatingAdd(TimePoint t, nanoseconds d) {
  using Duration = typename TimePoint::duration;
  using Rep = typename Duration::rep;
  const Rep step = duration_cast<Duration>(d).count();
  const Rep at = t.time_since_epoch().count();
  if (step > 0 && at > std::numeric_limits<Rep>::max() - step) return TimePoint::max();
  if (step < 0 && at < std::numeric_limits<Rep>::min() - step) return TimePoint::min();
  return t + Duration(step);
}

int64_t UnixNanos(WallTime t) { return duration_cast<nanoseconds>(t.time_since_epoch()).count(); }

WallTime FromUnixNanos(int64_t ns) {
  return WallTime(duration_cast<WallTime::duration>(nanoseconds(ns)));
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The number in a "part_<n>.ts" name; 0 when it is not one.
int SegmentNumber(const std::string& path) {
  std::string name(LastElement(path));
  if (!name.starts_with("part_") || !name.ends_with(".ts")) return 0;
  std::string digits = name.substr(5, name.size() - 8);
  if (digits.empty() || digits.size() > 9) return 0;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string LocalStamp(WallTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return std::string(buf, n);
}

std::string ReportTime(WallTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[40];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace

bool IsRecordableURL(std::string_view url) {
  const std::optional<Url> u = ParseUrl(url);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

std::string RecordingFileName(std::string_view name, WallTime t) {
  return library::sanitizeFilename(fmt::format("{}_{}.ts", name, LocalStamp(t)));
}

int64_t RoundSeconds(nanoseconds d) { return std::llround(static_cast<double>(d.count()) / 1e9); }

Recorder::Recorder(RecorderOptions options) : options_(std::move(options)) {}

Recorder::~Recorder() { Shutdown(milliseconds::max()); }

void Recorder::startRecording(const std::string& url, const std::string& name, nanoseconds duration,
                              std::optional<library::recordingMetadata> metadata,
                              std::string_view user_agent) {
  // A source that is not http(s) is refused before anything else, so that
  // it cannot even stop the running recording.
  if (!IsRecordableURL(url)) {
    Log("recording refused: the source is not an http or https URL: {}", RedactURLPasswords(url));
    return;
  }
  uint64_t stops_seen = 0;
  {
    MutexLock lock(mu_);
    stops_seen = stops_;
  }
  bool stopped = false;
  bool started = false;
  {
    // Starts run one after another: each stops the recording of the one
    // before and waits for its capture to end, so two captures never run
    // at once and no started session is left unpublished.
    MutexLock start_lock(start_mu_);
    if (StopForStart(stops_seen, &stopped)) {
      std::optional<PreparedRecording> prepared =
          PrepareRecording(url, name, duration, std::move(metadata));
      if (prepared) started = LaunchPrepared(std::move(*prepared), stops_seen);
    }
  }
  NotifyStart(stopped, started, url, duration, user_agent);
}

void Recorder::startPrepared(PreparedRecording prepared, std::string_view user_agent) {
  uint64_t stops_seen = 0;
  {
    MutexLock lock(mu_);
    stops_seen = stops_;
  }
  const std::string url = prepared.url;
  const nanoseconds duration = prepared.duration;
  bool stopped = false;
  bool started = false;
  {
    MutexLock start_lock(start_mu_);
    if (StopForStart(stops_seen, &stopped)) {
      started = LaunchPrepared(std::move(prepared), stops_seen);
    } else {
      DropPrepared(prepared);
    }
  }
  NotifyStart(stopped, started, url, duration, user_agent);
}

void Recorder::NotifyStart(bool stopped, bool started, std::string_view url, nanoseconds duration,
                           std::string_view user_agent) const {
  if (stopped && options_.on_stopped) options_.on_stopped();
  if (started && options_.on_started) {
    options_.on_started(recordingFormat(url),
                        duration_cast<std::chrono::seconds>(duration).count(), user_agent);
  }
}

bool Recorder::StopForStart(uint64_t stops_seen, bool* stopped) {
  // A running recording is stopped first; its task merges it. Its capture
  // ends within moments of the stop, and the new one starts only then.
  *stopped = StopActive();
  JoinFinishedTasks();
  bool still_capturing = false;
  bool stopped_meanwhile = false;
  {
    const SteadyTime deadline = std::chrono::steady_clock::now() + kCaptureEndWait;
    MutexLock lock(mu_);
    while (capturing_ > 0 && !shutting_down_) {
      if (!changed_.WaitUntil(mu_, deadline)) break;
    }
    still_capturing = capturing_ > 0 && !shutting_down_;
    stopped_meanwhile = stops_ != stops_seen;
  }
  if (stopped_meanwhile) {
    Log("recording start cancelled: a stop came while it waited");
    return false;
  }
  if (still_capturing) {
    Log("warning: recording start: the capture of the stopped recording has not ended after {} s",
        duration_cast<std::chrono::seconds>(kCaptureEndWait).count());
  }
  return true;
}

std::optional<PreparedRecording> Recorder::PrepareRecording(
    const std::string& url, const std::string& name, nanoseconds duration,
    std::optional<library::recordingMetadata> metadata) {
  if (!IsRecordableURL(url)) {
    Log("recording refused: the source is not an http or https URL: {}", RedactURLPasswords(url));
    return std::nullopt;
  }
  // The start time, the format and the log line.
  const WallTime now = options_.wall->Now();
  Log(kLogRecordingStart, recordingFormat(url), RedactURLPasswords(url), name,
      duration_cast<std::chrono::seconds>(duration).count());
  // Names: the first free second from now on.
  const std::string dir = options_.recordings_dir();
  WallTime started = now;
  const std::string output = ReserveOutputPath(dir, name, now, &started);
  if (output.empty()) return std::nullopt;
  const std::string segments_dir = output + std::string(kPartsSuffix);
  if (Status st = MakeDirs(segments_dir); !st.ok()) {
    Log("recording segments dir {}: {}", segments_dir, st.message());
  }
  // The metadata carries the planned length.
  library::recordingMetadata m = metadata.value_or(library::recordingMetadata{});
  if (int64_t secs = RoundSeconds(duration); secs > 0) {
    m.DurationSeconds = static_cast<int32_t>(std::min<int64_t>(secs, INT32_MAX));
  }
  // The metadata sidecar and the session record; the logo is fetched
  // beside the capture, so that the first seconds are not lost to it.
  library::ensureRecordingMetadataExists(output, m);
  SessionRecord r;
  r.url = url;
  r.name = name;
  r.metadata = library::encodeRecordingMetadata(m);
  r.start_unix_ns = UnixNanos(started);
  r.end_unix_ns = UnixNanos(SaturatingAdd(started, duration));
  if (Status st = WriteSessionRecord(segments_dir, r); !st.ok()) {
    Log("recording session record in {}: {}", segments_dir, st.message());
  }
  return PreparedRecording{url, name, duration, std::move(m), output, segments_dir, started};
}

void Recorder::DropPrepared(const PreparedRecording& prepared) {
  std::error_code ec;
  std::filesystem::remove(SessionRecordPath(prepared.segmentsDir), ec);
  // Only an empty segments directory goes: a prepared recording captured
  // nothing.
  std::filesystem::remove(prepared.segmentsDir, ec);
  library::deleteRecordingSidecars(prepared.outputPath);
  MutexLock lock(mu_);
  busy_.erase(prepared.outputPath);
}

bool Recorder::LaunchPrepared(PreparedRecording prepared, uint64_t stops_seen) {
  // The full duration from now: a start that waited for the stopped
  // capture, or came late, is not shortened.
  const WallTime now = options_.wall->Now();
  const SteadyTime steady_now = options_.clock->Now();
  SessionPlan plan;
  plan.id = UnixNanos(prepared.startTime);
  plan.url = std::move(prepared.url);
  plan.name = std::move(prepared.name);
  plan.format = recordingFormat(plan.url);
  plan.startTime = prepared.startTime;
  plan.endTime = SaturatingAdd(std::max(now, prepared.startTime), prepared.duration);
  plan.end = SaturatingAdd(steady_now, prepared.duration);
  plan.outputPath = std::move(prepared.outputPath);
  plan.segmentsDir = std::move(prepared.segmentsDir);
  plan.metadata = std::move(prepared.metadata);
  // The record written by the preparation holds the planned end; it is
  // rewritten only when the end moved.
  const bool end_moved = plan.endTime != SaturatingAdd(plan.startTime, prepared.duration);
  auto session = std::make_shared<recordingSession>(std::move(plan));
  if (end_moved) SaveRecord(*session, false);
  return Launch(std::move(session), /*publish=*/true, /*capture=*/true, stops_seen);
}

std::string Recorder::ReserveOutputPath(const std::string& dir, const std::string& name,
                                        WallTime now, WallTime* started) {
  // Candidate names are computed without the lock; only the test against
  // sessions in progress and the reservation hold it.
  for (int k = 0; k < kMaxNameSeconds; ++k) {
    const WallTime t = now + std::chrono::seconds(k);
    const std::string output = JoinPath(dir, RecordingFileName(name, t));
    if (PathExists(output) || PathExists(output + std::string(kPartsSuffix))) continue;
    MutexLock lock(mu_);
    if (shutting_down_) {
      Log("recording refused: the server is stopping");
      return "";
    }
    if (busy_.contains(output)) continue;
    busy_.insert(output);
    *started = k == 0 ? now : t;
    return output;
  }
  return "";
}

bool Recorder::Launch(std::shared_ptr<recordingSession> session, bool publish, bool capture,
                      std::optional<uint64_t> stops_seen) {
  bool refused = false;
  bool cancelled = false;
  {
    MutexLock lock(mu_);
    if (shutting_down_) {
      busy_.erase(session->plan().outputPath);
      refused = true;
    } else {
      if (stops_seen && *stops_seen != stops_) {
        // A stop came after this start began: the task captures nothing
        // and removes what the start wrote.
        cancelled = true;
        publish = false;
        capture = false;
      }
      if (publish) {
        session_ = session;
        isRecording_ = true;
        isRetrying_ = false;
        snapshotScheduled_ = false;
      }
      live_.push_back(session);
      if (capture) ++capturing_;
      StartTaskLocked([this, session, capture] {
        runSession(session, capture);
        SessionDone(session);
      });
    }
  }
  // Refused during shutdown: its record stays for the next start.
  if (refused) Log("recording refused: the server is stopping");
  if (cancelled) Log("recording start cancelled: a stop came while it waited");
  return publish && !refused;
}

void Recorder::QueueRecoveryMerge(std::shared_ptr<recordingSession> session) {
  MutexLock lock(mu_);
  if (shutting_down_) {
    busy_.erase(session->plan().outputPath);
    return;
  }
  live_.push_back(session);
  merge_queue_.push_back(std::move(session));
  if (merge_tasks_ >= std::max<size_t>(1, options_.max_recovery_merges)) return;
  ++merge_tasks_;
  StartTaskLocked([this] { RecoveryMerges(); });
}

void Recorder::RecoveryMerges() {
  while (true) {
    std::shared_ptr<recordingSession> session;
    {
      MutexLock lock(mu_);
      if (merge_queue_.empty()) {
        --merge_tasks_;
        return;
      }
      session = std::move(merge_queue_.front());
      merge_queue_.pop_front();
    }
    runSession(session, /*capture=*/false);
    SessionDone(session);
  }
}

void Recorder::StartTaskLocked(std::function<void()> body) {
  ++running_;
  tasks_.emplace_back();
  Task* task = &tasks_.back();  // list nodes stay put until joined
  task->thread = std::thread([this, task, body = std::move(body)] {
    body();
    MutexLock lock(mu_);
    task->done = true;
    --running_;
    changed_.SignalAll();
  });
}

void Recorder::SessionDone(const std::shared_ptr<recordingSession>& session) {
  MutexLock lock(mu_);
  live_.remove(session);
  busy_.erase(session->plan().outputPath);
}

void Recorder::JoinFinishedTasks() {
  std::list<Task> finished;
  {
    MutexLock lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
  }
  for (Task& t : finished) t.thread.join();
}

void Recorder::StopRecording() {
  {
    MutexLock lock(mu_);
    ++stops_;
  }
  if (StopActive() && options_.on_stopped) options_.on_stopped();
}

bool Recorder::StopActive() {
  std::shared_ptr<recordingSession> session;
  {
    MutexLock lock(mu_);
    session = std::move(session_);
    session_ = nullptr;
    isRecording_ = false;
    isRetrying_ = false;
    snapshotScheduled_ = false;
  }
  if (!session) return false;
  Log(kLogStopRequested);
  session->stop();
  return true;
}

bool Recorder::IsRecording() const {
  MutexLock lock(mu_);
  return isRecording_;
}

bool Recorder::IsRetrying() const {
  MutexLock lock(mu_);
  return isRetrying_;
}

namespace {
ActiveRecording ActiveFromPlan(const SessionPlan& p) {
  return ActiveRecording{p.url, p.name, p.outputPath, p.startTime, p.endTime, p.metadata};
}
}  // namespace

std::optional<ActiveRecording> Recorder::Active() const {
  std::shared_ptr<recordingSession> s;
  {
    MutexLock lock(mu_);
    s = session_;
  }
  if (!s) return std::nullopt;
  return ActiveFromPlan(s->plan());
}

RecorderState Recorder::State() const {
  std::shared_ptr<recordingSession> s;
  RecorderState state;
  {
    MutexLock lock(mu_);
    s = session_;
    state.isRecording = isRecording_;
    state.isRetrying = isRetrying_;
  }
  // The plan is constant: read without the lock.
  if (s) state.session = ActiveFromPlan(s->plan());
  return state;
}

size_t Recorder::RunningTasks() const {
  MutexLock lock(mu_);
  return running_;
}

void Recorder::setRetrying(const recordingSession& session, bool retrying) {
  MutexLock lock(mu_);
  if (session_.get() == &session) isRetrying_ = retrying;
}

bool Recorder::TryMarkScheduled(const std::string& output_path) {
  MutexLock lock(mu_);
  if (!session_ || session_->plan().outputPath != output_path || snapshotScheduled_) return false;
  snapshotScheduled_ = true;
  return true;
}

void Recorder::ResetScheduled(const std::string& output_path) {
  MutexLock lock(mu_);
  if (session_ && session_->plan().outputPath == output_path) snapshotScheduled_ = false;
}

void Recorder::SaveRecord(const recordingSession& session, bool finalizing) {
  const SessionPlan& p = session.plan();
  SessionRecord r;
  r.url = p.url;
  r.name = p.name;
  r.metadata = library::encodeRecordingMetadata(p.metadata);
  r.start_unix_ns = UnixNanos(p.startTime);
  r.end_unix_ns = UnixNanos(p.endTime);
  r.finalizing = finalizing;
  for (const auto& [path, span] : session.spans()) {
    r.spans_ms[std::string(LastElement(path))] = duration_cast<milliseconds>(span).count();
  }
  if (Status st = WriteSessionRecord(p.segmentsDir, r); !st.ok()) {
    Log("recording session record in {}: {}", p.segmentsDir, st.message());
  }
}

void Recorder::PauseBeforeRetry(const recordingSession& session) {
  // The session's stop (requested after its lock is released, never under
  // mu_) and the shutdown both end the pause at once.
  const std::stop_token stopped = session.stop_token();
  std::stop_callback wake(stopped, [this] {
    MutexLock lock(mu_);
    changed_.SignalAll();
  });
  const SteadyTime until = std::chrono::steady_clock::now() + options_.retry_pause;
  MutexLock lock(mu_);
  while (!shutting_down_ && !stopped.stop_requested()) {
    if (!changed_.WaitUntil(mu_, until)) break;
  }
}

void Recorder::runSession(const std::shared_ptr<recordingSession>& session, bool capture) {
  const SessionPlan& plan = session->plan();
  std::thread logo;
  if (capture && library::isRemoteLogoURL(plan.metadata.Logo)) {
    logo = std::thread([this, plan] {
      library::recordingMetadata m = plan.metadata;
      library::downloadLogoIfNeeded(&m, plan.outputPath, options_.shutdown, options_.logo);
    });
  }
  if (capture) {
    CaptureLoop(*session);
    MutexLock lock(mu_);
    --capturing_;
    changed_.SignalAll();
  }
  setRetrying(*session, false);
  SaveRecord(*session, true);
  if (logo.joinable()) logo.join();
  finalizeSession(*session);
  MutexLock lock(mu_);
  if (session_ == session) {
    session_ = nullptr;
    isRecording_ = false;
    isRetrying_ = false;
    snapshotScheduled_ = false;
  }
}

void Recorder::CaptureLoop(recordingSession& session) {
  const SessionPlan& plan = session.plan();
  while (options_.clock->Now() < plan.end && !session.isStopped()) {
    const int index = session.nextSegmentIndex();
    const std::string segment = JoinPath(plan.segmentsDir, fmt::format("part_{:05d}.ts", index));
    SegmentOutcome outcome = options_.capture(session, segment);
    session.ClearCancel();
    if (outcome.kept) {
      nanoseconds span{0};
      if (outcome.first_data && outcome.last_data) span = *outcome.last_data - *outcome.first_data;
      // A finite source is read as fast as it comes, not in real time: its
      // length is its content's.
      if (outcome.source_complete) {
        const std::string ffmpeg = options_.ffmpeg_path ? options_.ffmpeg_path() : "ffmpeg";
        if (Result<MediaInfo> info = ProbeMedia("", ffmpeg, segment, finalize_stop_.get_token());
            info) {
          span = duration_cast<nanoseconds>(std::chrono::duration<double>(info->duration_seconds));
        }
      }
      session.addSegment(segment, span);
      SaveRecord(session, false);
      if (options_.snapshots != nullptr) {
        options_.snapshots->scheduleSnapshotFromSegmentIfNeeded(segment, plan.outputPath, *this);
      }
    }
    if (outcome.source_complete) {
      Log("recording source complete: {} was captured to its end", RedactURLPasswords(plan.url));
      break;
    }
    if (session.isStopped()) break;
    if (options_.clock->Now() < plan.end) {
      setRetrying(session, true);
      if (!outcome.status.ok()) {
        Log(kLogSegmentError, RedactURLPasswords(outcome.status.message()));
      }
      PauseBeforeRetry(session);
    }
  }
}

void Recorder::finalizeSession(recordingSession& session) {
  const SessionPlan& plan = session.plan();
  MergeRequest request;
  request.segment_list = session.segmentList();
  request.segments_dir = plan.segmentsDir;
  request.output_path = plan.outputPath;
  request.format = plan.format;
  request.ffmpeg_path = options_.ffmpeg_path ? options_.ffmpeg_path() : std::string("ffmpeg");
  request.session_record = SessionRecordPath(plan.segmentsDir);
  request.stop = finalize_stop_.get_token();

  // The captured time: the spans of the segments to be merged, measured
  // while they were written; a segment whose span was not recorded (the one
  // a crash interrupted) is measured from its content.
  const std::vector<std::string> segments =
      CollectSegments(request.segment_list, request.segments_dir);
  const std::map<std::string, nanoseconds> spans = session.spans();
  nanoseconds captured{0};
  for (const std::string& seg : segments) {
    auto it = spans.find(seg);
    if (it != spans.end()) {
      captured += it->second;
    } else if (Result<MediaInfo> info = ProbeMedia("", request.ffmpeg_path, seg, request.stop);
               info) {
      captured += duration_cast<nanoseconds>(std::chrono::duration<double>(info->duration_seconds));
    }
  }

  MergeResult merged = MergeSegments(request);
  if (merged.segments == 0) {
    // Nothing was captured: the recording does not exist.
    library::deleteRecordingSidecars(plan.outputPath);
    std::error_code ec;
    std::filesystem::remove_all(plan.segmentsDir, ec);
    return;
  }
  // A failed merge keeps the segments and the record: the next start tries
  // again.
  if (!merged.complete) return;

  const int64_t secs = RoundSeconds(captured);
  const std::optional<library::recordingMetadata> on_disk =
      library::loadRecordingMetadata(plan.outputPath);
  library::recordingMetadata m = on_disk.value_or(plan.metadata);
  m.DurationSeconds = static_cast<int32_t>(std::clamp<int64_t>(secs, 0, INT32_MAX));
  if (on_disk) {
    // A failed write leaves the planned length; the recording itself is
    // complete either way.
    (void)library::UpdateRecordingMetadata(
        plan.outputPath,
        [secs = m.DurationSeconds](library::recordingMetadata& r) { r.DurationSeconds = secs; });
  } else {
    library::saveRecordingMetadata(m, plan.outputPath);
  }
  Log("recording saved: {} ({} bytes, {} s)", plan.outputPath, merged.size, secs);
  if (options_.snapshots != nullptr && !options_.shutdown.stop_requested()) {
    options_.snapshots->captureSnapshotFromFileIfNeeded(plan.outputPath, plan.outputPath);
  }
}

size_t Recorder::Recover() {
  const std::string dir = options_.recordings_dir();
  RemoveLeftoverMergeFiles(dir);
  std::vector<std::string> parts_dirs;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (name.size() > kPartsSuffix.size() && name.ends_with(kPartsSuffix)) {
      parts_dirs.push_back(JoinPath(dir, name));
    }
  }
  std::sort(parts_dirs.begin(), parts_dirs.end());

  // Every record first: of the recordings whose end is still ahead, the one
  // that started last is resumed (a start replaces the recording before
  // it, and a prepared scheduled start may sit beside the recording it was
  // about to replace); the others are merged.
  const WallTime now = options_.wall->Now();
  std::vector<std::pair<std::string, SessionRecord>> records;
  std::optional<size_t> resume_index;
  for (const std::string& parts : parts_dirs) {
    Result<std::optional<SessionRecord>> read = ReadSessionRecord(parts);
    if (!read) {
      Log("recording recovery: {} left alone: {}", parts, read.error().message());
      continue;
    }
    if (!read->has_value()) continue;  // not a session of this engine
    const SessionRecord& r = **read;
    if (!r.finalizing && FromUnixNanos(r.end_unix_ns) > now &&
        (!resume_index || r.start_unix_ns >= records[*resume_index].second.start_unix_ns)) {
      resume_index = records.size();
    }
    records.emplace_back(parts, std::move(**read));
  }

  size_t recovered = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string& parts = records[i].first;
    const SessionRecord& r = records[i].second;
    const std::string output = parts.substr(0, parts.size() - kPartsSuffix.size());
    const std::vector<std::string> segments = discoverSegmentFiles(parts);
    const WallTime end = FromUnixNanos(r.end_unix_ns);
    const bool ahead = !r.finalizing && end > now;

    if (segments.empty() && !ahead) {
      if (PathExists(output)) {
        // The merge renamed its output into place; only the clean-up was
        // left.
        Log("recording recovery: {} was merged before the interruption", output);
      } else {
        Log("recording recovery: no data in {}; removed", parts);
        library::deleteRecordingSidecars(output);
      }
      std::filesystem::remove_all(parts, ec);
      continue;
    }

    SessionPlan plan;
    plan.id = r.start_unix_ns;
    plan.url = r.url;
    plan.name = r.name;
    plan.format = recordingFormat(r.url);
    plan.startTime = FromUnixNanos(r.start_unix_ns);
    plan.endTime = end;
    plan.outputPath = output;
    plan.segmentsDir = parts;
    // The record holds the metadata as the engine encoded it, which may be
    // longer than the 65,536 characters a client may send (escapes grow it):
    // it is read without that limit.
    if (std::optional<std::string> json = library::DecodeBase64URL(r.metadata)) {
      plan.metadata = library::DecodeMetadataJSON(*json).value_or(library::recordingMetadata{});
    }
    const bool resume = resume_index == i;
    plan.end = resume ? SaturatingAdd(options_.clock->Now(), duration_cast<nanoseconds>(end - now))
                      : options_.clock->Now();
    int last = 0;
    for (const std::string& seg : segments) last = std::max(last, SegmentNumber(seg));
    auto session = std::make_shared<recordingSession>(std::move(plan), last);
    std::map<std::string, nanoseconds> spans;
    for (const auto& [file, ms] : r.spans_ms) spans[JoinPath(parts, file)] = milliseconds(ms);
    session->SetSpans(std::move(spans));
    {
      MutexLock lock(mu_);
      busy_.insert(output);
    }
    if (resume) {
      Log("recording recovery: resuming {} until {}", output, ReportTime(end));
      Launch(std::move(session), /*publish=*/true, /*capture=*/true);
    } else {
      Log("recording recovery: finalizing {}", output);
      QueueRecoveryMerge(std::move(session));
    }
    ++recovered;
  }
  return recovered;
}

bool Recorder::Shutdown(milliseconds limit) {
  std::list<std::shared_ptr<recordingSession>> live;
  size_t running = 0;
  {
    MutexLock lock(mu_);
    shutting_down_ = true;
    // Merges not begun stay for the next start.
    for (const std::shared_ptr<recordingSession>& s : merge_queue_) {
      live_.remove(s);
      busy_.erase(s->plan().outputPath);
    }
    merge_queue_.clear();
    live = live_;
    running = running_;
    session_ = nullptr;
    isRecording_ = false;
    isRetrying_ = false;
    changed_.SignalAll();
  }
  if (running > 0 && limit != milliseconds::max()) {
    Log("recording shutdown: stopping and finalizing {} recording(s)", running);
  }
  for (const auto& s : live) s->stop();
  const auto wait_all = [this](SteadyTime deadline) {
    MutexLock lock(mu_);
    while (running_ > 0) {
      if (deadline == SteadyTime::max()) {
        changed_.Wait(mu_);
      } else if (!changed_.WaitUntil(mu_, deadline) && running_ > 0) {
        return false;
      }
    }
    return true;
  };
  const SteadyTime deadline =
      limit == milliseconds::max() ? SteadyTime::max() : std::chrono::steady_clock::now() + limit;
  if (!wait_all(deadline)) {
    Log("recording shutdown: finalization did not end within {} s; segments kept for recovery at "
        "the next start",
        duration_cast<std::chrono::seconds>(limit).count());
    // The merges still running are cut: their ffmpeg children are killed
    // now rather than left to write on after the process has ended.
    finalize_stop_.request_stop();
    if (wait_all(std::chrono::steady_clock::now() + kCutMergeWait)) JoinFinishedTasks();
    return false;
  }
  JoinFinishedTasks();
  return true;
}

}  // namespace lumra::recording
