#include "snapshot/snapshots.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <utility>

#include "base/path.h"
#include "base/strings.h"
#include "library/texts.h"

namespace lumra::snapshot {
namespace {

// NamesALogo: the last element, in any letter case, begins with the logo
// infix or holds it followed by ".".
bool NamesALogo(std::string_view path) {
  const std::string last = ToLowerAscii(LastElement(path));
  constexpr std::string_view infix = library::kLogoInfix;
  if (last.starts_with(infix)) return true;
  for (size_t pos = last.find(infix); pos != std::string::npos; pos = last.find(infix, pos + 1)) {
    if (pos + infix.size() < last.size() && last[pos + infix.size()] == '.') return true;
  }
  return false;
}

}  // namespace

Snapshots::Snapshots(SnapshotsOptions options)
    : options_(std::move(options)),
      capturer_(options_.capture, stop_source_.get_token()),
      tasks_(options_.max_running_tasks, stop_source_.get_token()),
      on_stop_(options_.stop, [this] { stop_source_.request_stop(); }) {}

Snapshots::~Snapshots() { Stop(); }

void Snapshots::Stop() {
  stop_source_.request_stop();  // kills running ffmpeg, drops waiting tasks
  std::set<TimerId> timers;
  {
    MutexLock lock(snapshotMu_);
    stopped_ = true;
    timers.swap(segment_timers_);
  }
  if (options_.timers != nullptr) {
    for (TimerId id : timers) (void)options_.timers->CancelAndWait(id);
  }
  tasks_.Stop();
}

std::string Snapshots::snapshotPath(const std::string& recording_path) const {
  if (recording_path.empty()) return "";
  return library::SidecarBase(recording_path) + std::string(kSnapshotExt);
}

template <typename Visit>
void Snapshots::ForEachCandidate(const std::string& recording_path,
                                 const std::optional<library::recordingMetadata>& metadata,
                                 Visit&& visit) const {
  if (recording_path.empty()) return;
  std::optional<std::string> dir;  // asked for only when a candidate is relative
  std::vector<std::string> offered;
  // offer: true once visit has taken a candidate.
  const auto offer = [&](std::string_view raw) {
    const std::string_view t = TrimSpace(raw);
    if (t.empty() || NamesALogo(t)) return false;
    std::string path;
    if (t[0] == '/') {
      path = CleanPath(t);
    } else {
      if (!dir) dir = options_.recordings_dir ? options_.recordings_dir() : std::string();
      path = JoinPath(*dir, t);
    }
    if (std::find(offered.begin(), offered.end(), path) != offered.end()) return false;
    offered.push_back(std::move(path));
    return visit(offered.back());
  };
  if (metadata && !metadata->SnapshotFilename.empty() && offer(metadata->SnapshotFilename)) return;
  const std::string base = library::SidecarBase(recording_path);
  std::string candidate;
  for (std::string_view ext : library::kPictureExtensions) {
    candidate = base;
    candidate += ext;
    if (offer(candidate)) return;
  }
}

std::vector<std::string> Snapshots::snapshotCandidatePaths(
    const std::string& recording_path,
    const std::optional<library::recordingMetadata>& metadata) const {
  std::vector<std::string> out;
  ForEachCandidate(recording_path, metadata, [&out](const std::string& path) {
    out.push_back(path);
    return false;
  });
  return out;
}

std::string Snapshots::existingSnapshotPath(
    const std::string& recording_path,
    const std::optional<library::recordingMetadata>& metadata) const {
  // The candidates are made one at a time: the first usually exists.
  std::string found;
  ForEachCandidate(recording_path, metadata, [&found](const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size < 1) return false;
    found = path;
    return true;
  });
  return found;
}

std::string Snapshots::snapshotFilename(
    const std::string& recording_path,
    const std::optional<library::recordingMetadata>& metadata) const {
  return std::string(LastElement(existingSnapshotPath(recording_path, metadata)));
}

bool Snapshots::captureSnapshotFromFileIfNeeded(const std::string& source,
                                                const std::string& recording_path) {
  const std::string target = snapshotPath(recording_path);
  if (target.empty() || LastElement(recording_path).starts_with('.')) return false;
  if (!existingSnapshotPath(recording_path, library::loadRecordingMetadata(recording_path))
           .empty()) {
    return true;
  }
  const CaptureResult got = capturer_.captureSnapshotWithFFmpeg(source, target);
  if (!got.ok) return false;
  const std::string name(LastElement(got.path));
  // A sidecar that cannot be written is ignored: the picture is found
  // under its default name all the same.
  (void)library::UpdateRecordingMetadata(recording_path, [&name](library::recordingMetadata& m) {
    if (!name.empty()) m.SnapshotFilename = name;
  });
  return true;
}

Snapshots::FileStamp Snapshots::StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

void Snapshots::scheduleRecordingSnapshotAsync(const std::string& recording_path) {
  const std::string path(TrimSpace(recording_path));
  if (path.empty()) return;
  const std::string_view name = LastElement(path);
  if (name.starts_with('.')) return;
  if (!options_.is_video_file || !options_.is_video_file(name)) return;
  if (!existingSnapshotPath(path, library::loadRecordingMetadata(path)).empty()) return;
  const FileStamp stamp = StampOf(path);
  {
    MutexLock lock(snapshotMu_);
    if (stopped_) return;
    if (auto failed = failed_captures_.find(path);
        failed != failed_captures_.end() && failed->second.stamp == stamp) {
      return;  // failed on this very file; tried again once it changes
    }
    if (!snapshotPending_.insert(path).second) return;
  }
  // The guard leaves snapshotPending on every end of the task: after it
  // ran, when it threw, and when it is dropped unrun at shutdown.
  class PendingGuard {
   public:
    PendingGuard(Snapshots* self, std::string path) : self_(self), path_(std::move(path)) {}
    ~PendingGuard() { self_->ForgetPending(path_); }
    PendingGuard(const PendingGuard&) = delete;
    PendingGuard& operator=(const PendingGuard&) = delete;
    const std::string& path() const { return path_; }

   private:
    Snapshots* const self_;
    const std::string path_;
  };
  auto guard = std::make_shared<PendingGuard>(this, path);
  tasks_.Post([this, guard, stamp] {
    if (captureSnapshotFromFileIfNeeded(guard->path(), guard->path())) return;
    // A capture cut short by the shutdown has not failed.
    if (!stop_source_.stop_requested()) RememberFailure(guard->path(), stamp);
  });
}

void Snapshots::ForgetPending(const std::string& path) {
  MutexLock lock(snapshotMu_);
  snapshotPending_.erase(path);
}

void Snapshots::RememberFailure(const std::string& path, FileStamp stamp) {
  MutexLock lock(snapshotMu_);
  if (options_.max_remembered_failures == 0) return;
  auto [it, inserted] = failed_captures_.try_emplace(path);
  if (inserted) {
    failure_order_.push_back(path);
    it->second.order = std::prev(failure_order_.end());
  }
  it->second.stamp = stamp;
  while (failed_captures_.size() > options_.max_remembered_failures) {
    failed_captures_.erase(failure_order_.front());
    failure_order_.pop_front();
  }
}

bool Snapshots::IsSnapshotPending(const std::string& recording_path) const {
  MutexLock lock(snapshotMu_);
  return snapshotPending_.count(std::string(TrimSpace(recording_path))) > 0;
}

void Snapshots::scheduleSnapshotFromSegmentIfNeeded(const std::string& segment_path,
                                                    const std::string& output_path,
                                                    SegmentSnapshotGate& gate) {
  if (segment_path.empty() || output_path.empty()) return;
  if (options_.timers == nullptr || stop_source_.stop_requested()) return;
  if (!gate.TryMarkScheduled(output_path)) return;
  // The timer's id is known only once After returns; a callback that runs
  // before then finds nothing to forget, and the id left behind is of a
  // finished timer, which Stop's cancel passes over.
  auto id_cell = std::make_shared<std::atomic<TimerId>>(kNoTimer);
  const TimerId id = options_.timers->After(options_.segment_delay,
                                            [this, segment_path, output_path, &gate, id_cell] {
                                              {
                                                MutexLock lock(snapshotMu_);
                                                segment_timers_.erase(id_cell->load());
                                                if (stopped_) return;
                                              }
                                              OnSegmentTimer(segment_path, output_path, gate);
                                            });
  if (id == kNoTimer) {  // the timer service has stopped
    gate.ResetScheduled(output_path);
    return;
  }
  id_cell->store(id);
  bool cancel = false;
  {
    MutexLock lock(snapshotMu_);
    if (stopped_) {
      cancel = true;
    } else {
      segment_timers_.insert(id);
    }
  }
  if (cancel) (void)options_.timers->CancelAndWait(id);
}

void Snapshots::OnSegmentTimer(const std::string& segment_path, const std::string& output_path,
                               SegmentSnapshotGate& gate) {
  // On the timer thread: only queue the capture, ahead of background work.
  tasks_.Post(
      [this, segment_path, output_path, &gate] {
        // A short recording may have been merged (its segments removed)
        // before the delay passed; the merge makes the picture from the
        // recording itself.
        struct stat st;
        if (::stat(segment_path.c_str(), &st) != 0) return;
        if (captureSnapshotFromFileIfNeeded(segment_path, output_path)) return;
        if (stop_source_.stop_requested()) return;
        gate.ResetScheduled(output_path);
      },
      /*urgent=*/true);
}

CaptureResult Snapshots::captureSnapshotWithFFmpeg(const std::string& source,
                                                   const std::string& target) {
  return capturer_.captureSnapshotWithFFmpeg(source, target);
}

void Snapshots::logSnapshotFailureDiagnostics(const std::string& source) {
  capturer_.logSnapshotFailureDiagnostics(source);
}

}  // namespace lumra::snapshot
