#include "recording/recorder.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "base/url.h"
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

bool isRecordableURL(std::string_view url) {
  const std::optional<Url> u = ParseUrl(url);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

std::string recordingFileName(std::string_view name, WallTime t) {
  return library::sanitizeFilename(fmt::format("{}_{}.ts", name, LocalStamp(t)));
}

int64_t roundSeconds(nanoseconds d) { return std::llround(static_cast<double>(d.count()) / 1e9); }

Recorder::Recorder(RecorderOptions options) : options_(std::move(options)) {}

Recorder::~Recorder() { Shutdown(milliseconds::max()); }

void Recorder::startRecording(const std::string& url, const std::string& name, nanoseconds duration,
                              std::optional<library::recordingMetadata> metadata,
                              std::string_view /*user_agent*/) {
  // A source that is not http(s) is refused before anything else, so that
  // it cannot even stop the running recording.
  if (!isRecordableURL(url)) {
    Log(fmt::runtime(kLogRefusedURL), url);
    return;
  }
  // 1. A running recording is stopped first; its task merges it. Its
  // capture ends within moments of the stop, and the new one starts only
  // then: two captures never run at once.
  StopRecording();
  JoinFinishedTasks();
  {
    const SteadyTime deadline = std::chrono::steady_clock::now() + kCaptureEndWait;
    MutexLock lock(mu_);
    while (capturing_ > 0 && !shuttingDown_) {
      if (!changed_.WaitUntil(mu_, deadline)) break;
    }
  }
  // 2.-3. The start, the format and the log line.
  const WallTime now = options_.wall->Now();
  const SteadyTime steady_now = options_.clock->Now();
  const std::string format = recordingFormat(url);
  Log(fmt::runtime(kLogRecordingStart), format, url, name,
      duration_cast<std::chrono::seconds>(duration).count());
  // 5. Names: the first free second from now on.
  const std::string dir = options_.recordings_dir();
  WallTime started = now;
  const std::string output = ReserveOutputPath(dir, name, now, &started);
  if (output.empty()) return;
  const std::string segments_dir = output + std::string(kPartsSuffix);
  if (Status st = MakeDirs(segments_dir); !st.ok()) {
    Log(fmt::runtime(kLogSegmentsDirFailed), segments_dir, st.message());
  }
  // 6. Metadata with the planned length.
  library::recordingMetadata m = metadata.value_or(library::recordingMetadata{});
  if (int64_t secs = roundSeconds(duration); secs > 0) {
    m.DurationSeconds = static_cast<int32_t>(std::min<int64_t>(secs, INT32_MAX));
  }
  // 7. The session.
  SessionPlan plan;
  plan.id = UnixNanos(started);
  plan.url = url;
  plan.name = name;
  plan.format = format;
  plan.startTime = started;
  plan.endTime = started + duration_cast<WallTime::duration>(duration);
  plan.end = steady_now + duration;
  plan.outputPath = output;
  plan.segmentsDir = segments_dir;
  plan.metadata = m;
  auto session = std::make_shared<recordingSession>(std::move(plan));
  // 8. The metadata sidecar and the session record; the logo is fetched
  // beside the capture, so that the first seconds are not lost to it.
  library::ensureRecordingMetadataExists(output, m);
  SaveRecord(*session, false);
  // 9.-10. Publish and start.
  Launch(std::move(session), /*publish=*/true, /*capture=*/true);
}

std::string Recorder::ReserveOutputPath(const std::string& dir, const std::string& name,
                                        WallTime now, WallTime* started) {
  // Candidate names are computed without the lock; only the test against
  // sessions in progress and the reservation hold it.
  for (int k = 0; k < kMaxNameSeconds; ++k) {
    const WallTime t = now + std::chrono::seconds(k);
    const std::string output = JoinPath(dir, recordingFileName(name, t));
    if (PathExists(output) || PathExists(output + std::string(kPartsSuffix))) continue;
    MutexLock lock(mu_);
    if (shuttingDown_) {
      Log(fmt::runtime(kLogRefusedShutdown));
      return "";
    }
    if (busy_.contains(output)) continue;
    busy_.insert(output);
    *started = k == 0 ? now : t;
    return output;
  }
  return "";
}

void Recorder::Launch(std::shared_ptr<recordingSession> session, bool publish, bool capture) {
  std::shared_ptr<recordingSession> refused;
  {
    MutexLock lock(mu_);
    if (shuttingDown_) {
      busy_.erase(session->plan().outputPath);
      refused = session;
    } else {
      if (publish) {
        session_ = session;
        isRecording_ = true;
        isRetrying_ = false;
        snapshotScheduled_ = false;
      }
      live_.push_back(session);
      ++running_;
      if (capture) ++capturing_;
      tasks_.emplace_back();
      Task* task = &tasks_.back();  // list nodes stay put until joined
      task->thread = std::thread([this, session, capture, task] {
        runSession(session, capture);
        MutexLock task_lock(mu_);
        task->done = true;
        live_.remove(session);
        busy_.erase(session->plan().outputPath);
        --running_;
        changed_.SignalAll();
      });
    }
  }
  // Refused during shutdown: its record stays for the next start.
  if (refused) Log(fmt::runtime(kLogRefusedShutdown));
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
  std::shared_ptr<recordingSession> session;
  {
    MutexLock lock(mu_);
    session = std::move(session_);
    session_ = nullptr;
    isRecording_ = false;
    isRetrying_ = false;
    snapshotScheduled_ = false;
  }
  if (!session) return;
  Log(fmt::runtime(kLogStopRequested));
  session->stop();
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

size_t Recorder::runningTasks() const {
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
  if (Status st = writeSessionRecord(p.segmentsDir, r); !st.ok()) {
    Log(fmt::runtime(kLogRecordFailed), p.segmentsDir, st.message());
  }
}

void Recorder::PauseBeforeRetry() {
  // A stop does not cut the pause short (the loop sees it afterwards); the
  // shutdown does.
  const SteadyTime until = std::chrono::steady_clock::now() + options_.retry_pause;
  MutexLock lock(mu_);
  while (!shuttingDown_) {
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
    captureLoop(*session);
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

void Recorder::captureLoop(recordingSession& session) {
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
        if (Result<MediaInfo> info = probeMedia("", ffmpeg, segment); info) {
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
      Log(fmt::runtime(kLogSourceComplete), plan.url);
      break;
    }
    if (session.isStopped()) break;
    if (options_.clock->Now() < plan.end) {
      setRetrying(session, true);
      if (!outcome.status.ok()) Log(fmt::runtime(kLogSegmentError), outcome.status.message());
      PauseBeforeRetry();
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
  request.session_record = sessionRecordPath(plan.segmentsDir);

  // The captured time: the spans of the segments to be merged, measured
  // while they were written; a segment whose span was not recorded (the one
  // a crash interrupted) is measured from its content.
  const std::vector<std::string> segments =
      collectSegments(request.segment_list, request.segments_dir);
  const std::map<std::string, nanoseconds> spans = session.spans();
  nanoseconds captured{0};
  for (const std::string& seg : segments) {
    auto it = spans.find(seg);
    if (it != spans.end()) {
      captured += it->second;
    } else if (Result<MediaInfo> info = probeMedia("", request.ffmpeg_path, seg); info) {
      captured += duration_cast<nanoseconds>(std::chrono::duration<double>(info->duration_seconds));
    }
  }

  MergeResult merged = mergeSegments(request);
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

  const int64_t secs = roundSeconds(captured);
  const std::optional<library::recordingMetadata> on_disk =
      library::loadRecordingMetadata(plan.outputPath);
  library::recordingMetadata m = on_disk.value_or(plan.metadata);
  m.DurationSeconds = static_cast<int32_t>(std::clamp<int64_t>(secs, 0, INT32_MAX));
  if (on_disk) {
    // A failed write leaves the planned length; the recording itself is
    // complete either way.
    (void)library::updateRecordingMetadata(
        plan.outputPath,
        [secs = m.DurationSeconds](library::recordingMetadata& r) { r.DurationSeconds = secs; });
  } else {
    library::saveRecordingMetadata(m, plan.outputPath);
  }
  Log(fmt::runtime(kLogSaved), plan.outputPath, merged.size, secs);
  if (options_.snapshots != nullptr && !options_.shutdown.stop_requested()) {
    options_.snapshots->captureSnapshotFromFileIfNeeded(plan.outputPath, plan.outputPath);
  }
}

size_t Recorder::Recover() {
  const std::string dir = options_.recordings_dir();
  removeLeftoverMergeFiles(dir);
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

  size_t recovered = 0;
  bool resumed = false;
  const WallTime now = options_.wall->Now();
  for (const std::string& parts : parts_dirs) {
    Result<std::optional<SessionRecord>> read = readSessionRecord(parts);
    if (!read) {
      Log(fmt::runtime(kLogRecoverBadRecord), parts, read.error().message());
      continue;
    }
    if (!read->has_value()) continue;  // not a session of this engine
    const SessionRecord& r = **read;
    const std::string output = parts.substr(0, parts.size() - kPartsSuffix.size());
    const std::vector<std::string> segments = discoverSegmentFiles(parts);
    const WallTime end = FromUnixNanos(r.end_unix_ns);
    const bool ahead = !r.finalizing && end > now;

    if (segments.empty() && !ahead) {
      if (PathExists(output)) {
        // The merge renamed its output into place; only the clean-up was
        // left.
        Log(fmt::runtime(kLogRecoverDone), output);
      } else {
        Log(fmt::runtime(kLogRecoverEmpty), parts);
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
    plan.metadata =
        library::decodeRecordingMetadata(r.metadata).value_or(library::recordingMetadata{});
    const bool resume = ahead && !resumed;
    plan.end = resume ? options_.clock->Now() + duration_cast<nanoseconds>(end - now)
                      : options_.clock->Now();
    int last = 0;
    for (const std::string& seg : segments) last = std::max(last, SegmentNumber(seg));
    auto session = std::make_shared<recordingSession>(std::move(plan), last);
    std::map<std::string, nanoseconds> spans;
    for (const auto& [file, ms] : r.spans_ms) spans[JoinPath(parts, file)] = milliseconds(ms);
    session->setSpans(std::move(spans));
    {
      MutexLock lock(mu_);
      busy_.insert(output);
    }
    if (resume) {
      resumed = true;
      Log(fmt::runtime(kLogResuming), output, ReportTime(end));
    } else {
      Log(fmt::runtime(kLogRecoverFinalize), output);
    }
    Launch(std::move(session), /*publish=*/resume, /*capture=*/resume);
    ++recovered;
  }
  return recovered;
}

bool Recorder::Shutdown(milliseconds limit) {
  std::list<std::shared_ptr<recordingSession>> live;
  size_t running = 0;
  {
    MutexLock lock(mu_);
    shuttingDown_ = true;
    live = live_;
    running = running_;
    session_ = nullptr;
    isRecording_ = false;
    isRetrying_ = false;
    changed_.SignalAll();
  }
  if (running > 0 && limit != milliseconds::max()) Log(fmt::runtime(kLogShutdownWaiting), running);
  for (const auto& s : live) s->stop();
  {
    const SteadyTime deadline =
        limit == milliseconds::max() ? SteadyTime::max() : std::chrono::steady_clock::now() + limit;
    MutexLock lock(mu_);
    while (running_ > 0) {
      if (deadline == SteadyTime::max()) {
        changed_.Wait(mu_);
      } else if (!changed_.WaitUntil(mu_, deadline) && running_ > 0) {
        Log(fmt::runtime(kLogShutdownTimeout), duration_cast<std::chrono::seconds>(limit).count());
        return false;
      }
    }
  }
  JoinFinishedTasks();
  return true;
}

}  // namespace lumra::recording
