#include "recording/ffmpeg_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/mutex.h"
#include "base/path.h"
#include "base/redact.h"
#include "base/strings.h"
#include "log/log.h"
#include "process/child.h"
#include "recording/format.h"
#include "recording/texts.h"

namespace lumra::recording {
namespace {

using SteadyClock = std::chrono::steady_clock;

// After ffmpeg has been reaped, its standard error is read on for at most
// this long: only a process it left behind could still hold the pipe.
constexpr std::chrono::milliseconds kStderrDrainLimit{2'000};
// ffmpeg's standard output is copied through one buffer of this size; a
// line of its standard error is at most this long (a longer one is logged
// in pieces).
constexpr size_t kCopyBufferBytes = 65'536;
constexpr size_t kStderrLineBytes = 65'536;

SegmentOutcome Failed(Status status) {
  SegmentOutcome outcome;
  outcome.status = std::move(status);
  return outcome;
}

// SegmentFile is the segment file of one segment: created, written, synced,
// and removed again when it goes away without data in it.
class SegmentFile {
 public:
  SegmentFile(const std::string& path, const FFmpegSegmentOptions& options)
      : path_(path), options_(options) {}
  ~SegmentFile() {
    if (fd_.valid() && outcome_.bytes_written == 0) {
      fd_.reset();
      ::unlink(path_.c_str());
    }
  }
  SegmentFile(const SegmentFile&) = delete;
  SegmentFile& operator=(const SegmentFile&) = delete;

  Status Create() {
    UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return Status::Errno("open " + path_, errno);
    fd_ = std::move(fd);
    // The mode does not depend on the process's umask.
    if (::fchmod(fd_.get(), 0644) != 0) return Status::Errno("chmod " + path_, errno);
    // The file's name is made durable now; its data and size follow with
    // every fdatasync, so a power cut never loses a segment's entry.
    if (const Status st = SyncDir(DirName(path_)); !st.ok()) {
      Log("ffmpeg segment sync failed: {}", st.message());
    }
    last_sync_ = SteadyClock::now();
    return Status::Ok();
  }

  // Write writes one chunk. A failure is logged (the first of the segment)
  // and the rest of the chunk counted as lost; the caller goes on.
  void Write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        outcome_.bytes_lost += static_cast<int64_t>(data.size());
        if (!write_failure_logged_) {
          write_failure_logged_ = true;
          Log("ffmpeg segment write failed: {}", Status::Errno("write " + path_, err).message());
        }
        return;
      }
      const SteadyTime now = SteadyClock::now();
      if (!outcome_.first_data) outcome_.first_data = now;
      outcome_.last_data = now;
      outcome_.bytes_written += n;
      unsynced_ += n;
      data.remove_prefix(static_cast<size_t>(n));
    }
    // Every sync_bytes the kernel is told to start writing them out, so
    // that the periodic sync finds little left to wait for.
    if (outcome_.bytes_written - written_out_from_ >= options_.sync_bytes) {
      if (::sync_file_range(fd_.get(), written_out_from_,
                            outcome_.bytes_written - written_out_from_,
                            SYNC_FILE_RANGE_WRITE) != 0) {
        LogSyncFailure(errno);
      }
      written_out_from_ = outcome_.bytes_written;
    }
    if (SteadyClock::now() - last_sync_ >= options_.sync_interval) Sync();
  }

  // Finish syncs what is not on disk yet and gives the file's part of the
  // outcome.
  SegmentOutcome Finish() {
    if (fd_.valid() && unsynced_ > 0) Sync();
    outcome_.kept = outcome_.bytes_written > 0;
    return outcome_;
  }

 private:
  void Sync() {
    last_sync_ = SteadyClock::now();
    unsynced_ = 0;
    if (::fdatasync(fd_.get()) != 0) LogSyncFailure(errno);
  }

  void LogSyncFailure(int err) {
    if (sync_failure_logged_) return;
    sync_failure_logged_ = true;
    Log("ffmpeg segment sync failed: {}", Status::Errno("sync " + path_, err).message());
  }

  const std::string& path_;
  const FFmpegSegmentOptions& options_;
  UniqueFd fd_;
  SegmentOutcome outcome_;
  int64_t unsynced_ = 0;
  int64_t written_out_from_ = 0;  // file offset of the last write-out request
  SteadyTime last_sync_;
  bool write_failure_logged_ = false;
  bool sync_failure_logged_ = false;
};

// Watchdog ends a segment's ffmpeg from its own thread: killed after the
// stall limit without output, asked to finish at the recording's end and
// killed after the grace, killed on a stop of the session's token. Run ends
// when the copy loop reports the end of the output, or after a stop.
//
// The copy loop writes the time of the last data (atomic); mu_ guards the
// rest, which the copy loop and the stop callback change and Run reads.
class Watchdog {
 public:
  Watchdog(process::Child& child, const FFmpegSegmentOptions& options, SteadyTime started,
           SteadyTime end)
      : child_(child),
        options_(options),
        started_(started),
        end_(end),
        last_data_(started.time_since_epoch().count()) {}

  void NoteData(SteadyTime now) {
    last_data_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }

  // OutputEnded ends Run.
  void OutputEnded() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    output_ended_ = true;
    cv_.SignalAll();
  }

  void Run(std::stop_token session_stop) EXCLUDES(mu_) {
    std::stop_callback on_stop(session_stop, [this] {
      MutexLock lock(mu_);
      stop_seen_ = true;
      cv_.SignalAll();
    });
    SteadyTime next_tick = started_ + options_.watchdog_tick;
    std::optional<SteadyTime> kill_at;  // set once ffmpeg was asked to finish
    while (true) {
      enum class Act { kNone, kTerminate, kKill } act = Act::kNone;
      bool leave = false;
      {
        MutexLock lock(mu_);
        SteadyTime wake = std::min(next_tick, kill_at ? *kill_at : end_);
        while (!output_ended_ && !stop_seen_ && SteadyClock::now() < wake) {
          cv_.WaitUntil(mu_, wake);
        }
        if (output_ended_) return;
        const SteadyTime now = SteadyClock::now();
        if (stop_seen_) {
          ended_by_server_ = true;
          act = Act::kKill;
          leave = true;
        } else {
          if (now >= next_tick) {
            while (next_tick <= now) next_tick += options_.watchdog_tick;
            const SteadyTime last(SteadyTime::duration(last_data_.load(std::memory_order_relaxed)));
            if (now - last >= options_.stall_limit) {
              ended_by_server_ = true;
              act = Act::kKill;
            }
          }
          if (!kill_at && now >= end_) {
            ended_by_server_ = true;
            kill_at = now + options_.terminate_grace;
            if (act == Act::kNone) act = Act::kTerminate;
          } else if (kill_at && now >= *kill_at) {
            act = Act::kKill;
            // Nothing is left to wait for but the end of the output.
            kill_at = now + options_.watchdog_tick;
          }
        }
      }
      // The signals go out without mu_ held.
      if (act == Act::kKill) child_.Kill();
      if (act == Act::kTerminate) child_.Terminate();
      if (leave) return;
    }
  }

  // The server ended the process (stall, end time, stop). Read after Run.
  bool ended_by_server() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return ended_by_server_;
  }

 private:
  process::Child& child_;
  const FFmpegSegmentOptions& options_;
  const SteadyTime started_;
  const SteadyTime end_;
  std::atomic<SteadyTime::rep> last_data_;

  Mutex mu_;
  CondVar cv_;
  bool output_ended_ GUARDED_BY(mu_) = false;
  bool stop_seen_ GUARDED_BY(mu_) = false;
  bool ended_by_server_ GUARDED_BY(mu_) = false;
};

// StderrLogger logs ffmpeg's standard error line by line from its own
// thread, until the end of the pipe or, once FinishBy was called, until its
// deadline.
class StderrLogger {
 public:
  explicit StderrLogger(UniqueFd err)
      : err_(std::move(err)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // FinishBy lets Run read on until deadline at most.
  void FinishBy(SteadyTime deadline) {
    deadline_.store(deadline.time_since_epoch().count(), std::memory_order_release);
    const uint64_t one = 1;
    if (wake_.valid()) (void)!::write(wake_.get(), &one, sizeof(one));
  }

  void Run() {
    if (!err_.valid()) return;
    std::string buf(4096, '\0');
    // Without the wake-up descriptor only the end of the pipe ends it.
    bool finishing = !wake_.valid();
    while (true) {
      pollfd fds[2] = {{err_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int timeout_ms = -1;
      if (finishing) {
        const SteadyTime deadline(SteadyTime::duration(deadline_.load(std::memory_order_acquire)));
        const auto left = deadline - SteadyClock::now();
        if (left <= SteadyTime::duration::zero()) break;
        timeout_ms = static_cast<int>(
            std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 60'000));
      }
      const int r = ::poll(fds, finishing ? 1 : 2, timeout_ms);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
      if (r == 0) continue;
      if (!finishing && fds[1].revents != 0) finishing = true;
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(err_.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      Take(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    if (!line_.empty()) Emit();
  }

 private:
  void Take(std::string_view data) {
    for (char c : data) {
      if (c == '\n') {
        // The line feed right after a line split at the size limit ends
        // nothing more.
        if (!line_.empty() || !split_) Emit();
        split_ = false;
        continue;
      }
      line_ += c;
      if (line_.size() == kStderrLineBytes) {
        Emit();
        split_ = true;
      }
    }
  }

  void Emit() {
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    // ffmpeg quotes its input URL in its errors, credentials included.
    Log(kFFmpegStderrLog, RedactURLPasswords(line_));
    line_.clear();
  }

  const UniqueFd err_;
  const UniqueFd wake_;
  std::atomic<SteadyTime::rep> deadline_{SteadyTime::max().time_since_epoch().count()};
  // Run's thread only.
  std::string line_;
  bool split_ = false;
};

}  // namespace

std::vector<std::string> buildFFmpegArgs(std::string_view url, const ffmpegCapabilities& caps) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "warning"};
  if (caps.supportsReconnect) {
    args.insert(args.end(), {"-reconnect", "1", "-reconnect_streamed", "1"});
    const std::string format = recordingFormat(url);
    if (format != "hls" && format != "dash" && format != "mp4" && format != "mkv") {
      args.insert(args.end(), {"-reconnect_at_eof", "1"});
    }
    args.insert(args.end(), {"-reconnect_delay_max", "10"});
  }
  if (caps.supportsUserAgent) args.insert(args.end(), {"-user_agent", std::string(kIngestUserAgent)});
  if (caps.supportsHeaders) {
    args.insert(args.end(), {"-headers", "Cache-Control: no-cache\r\nPragma: no-cache\r\n"});
  }
  if (caps.supportsLiveStartIndex && ToLowerAscii(url).find(".m3u8") != std::string::npos) {
    args.insert(args.end(), {"-live_start_index", "-1"});
  }
  args.insert(args.end(), {"-i", std::string(url), "-c", "copy", "-f", "mpegts", "pipe:1"});
  return args;
}

SegmentOutcome runFFmpegSegment(const std::string& ffmpeg_path,
                                const std::vector<std::string>& args,
                                const std::string& segment_path, bool finite_source,
                                SegmentControl& control, const FFmpegSegmentOptions& options) {
  const SteadyTime end = control.end();
  if (control.stop_token().stop_requested() || SteadyClock::now() >= end) return {};

  SegmentFile file(segment_path, options);  // removed on the way out unless written
  if (Status st = file.Create(); !st.ok()) return Failed(std::move(st));

  process::SpawnOptions spawn;
  spawn.output = process::Output::kPipes;
  Result<std::unique_ptr<process::Child>> started = process::Child::Start(ffmpeg_path, args, spawn);
  if (!started) return Failed(started.error());
  // Shared with the registered cancel, which may outlive this call; after
  // the reaping its Kill does nothing.
  const std::shared_ptr<process::Child> child = std::move(*started);
  const SteadyTime start = SteadyClock::now();
  UniqueFd out = child->TakeStdout();

  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  if (!control.RegisterCancel([weak = std::weak_ptr<process::Child>(child), cancelled] {
        cancelled->store(true);
        if (std::shared_ptr<process::Child> c = weak.lock()) c->Kill();
      })) {
    // The session was stopped meanwhile.
    child->Kill();
    (void)child->Wait();
    return {};
  }

  StderrLogger logger(child->TakeStderr());
  Watchdog watchdog(*child, options, start, end);
  std::jthread logger_thread([&logger] { logger.Run(); });
  std::jthread watchdog_thread([&watchdog, stop = control.stop_token()] { watchdog.Run(stop); });

  // The copy loop: until the end of the output, which comes when ffmpeg
  // exits or is killed (with its group, so no process of it holds the pipe).
  std::string buf(kCopyBufferBytes, '\0');
  while (true) {
    const ssize_t n = ::read(out.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    file.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    watchdog.NoteData(SteadyClock::now());
  }
  watchdog.OutputEnded();
  watchdog_thread.join();

  // ffmpeg closes its output when it exits; one that closed it and lingers
  // gets the grace, then the kill.
  Status exit;
  if (!child->WaitUntil(SteadyClock::now() + options.terminate_grace, &exit)) {
    child->Kill();
    exit = child->Wait();
  }
  logger.FinishBy(SteadyClock::now() + kStderrDrainLimit);
  logger_thread.join();

  SegmentOutcome outcome = file.Finish();
  outcome.status = exit;
  const bool ended_by_server = watchdog.ended_by_server() || cancelled->load();
  outcome.source_complete =
      finite_source && exit.ok() && outcome.kept && outcome.bytes_lost == 0 && !ended_by_server;
  return outcome;
}

}  // namespace lumra::recording
