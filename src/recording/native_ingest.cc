#include "recording/native_ingest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/mutex.h"
#include "base/path.h"
#include "base/strings.h"
#include "fetch/fetch.h"
#include "log/log.h"
#include "recording/texts.h"
#include "recording/ts_aligner.h"

namespace lumra::recording {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
// libcurl takes a transfer's time limit in milliseconds as a long, 32 bits
// on a 32-bit ARM box: a request ends after 24 days at most, and a
// recording that goes on longer (or has no end the clock can show) goes on
// with its next segment.
constexpr std::chrono::hours kLongestRequest{24 * 24};

// A segment's buffers take 64 KiB in all, in two halves:
// libcurl reads the body from the socket into one (it hands it over in
// pieces of at most 16 KiB), and the other gathers those pieces into whole
// units for the file. The page cache takes a write of a whole aligned
// 32 KiB unit in large pages; the same bytes in 16 KiB pieces at arbitrary
// offsets cost it about half as much CPU again (and as much more to write
// out and to drop), far more than the copy into the unit.
constexpr size_t kReadBytes = 32'768;
constexpr size_t kWriteUnit = 32'768;

// Syncer forces one segment file's written data to disk from a thread of
// its own, so that the reading thread never waits for the disk. A sync
// lasts as long as the disk needs (on a busy NAS disk, seconds); on the
// reading thread it would let the source's bytes pile up in the socket,
// and the stall watchdog would count the wait as silence from the source.
//
// The reader tells the syncer how far the file is written (Written). The
// thread syncs (fdatasync) when sync_interval has passed since its last
// sync began and something new was written, and at once when sync_bytes
// have been written since the reader last asked: back to back while a fast
// source keeps writing, so that what a power cut can lose stays within
// about one sync's time. Finish ends the thread and syncs the rest on the
// caller's thread. A failed sync is logged once per segment.
//
// Owned by an IngestSink on the capturing thread; the file descriptor
// belongs to the sink and outlives the thread. mu_ guards the stop and
// due flags; written_ is an atomic so that Written takes no lock; the
// syncs run without the lock. What only the thread touches while it runs
// (synced_, sync_failure_logged_) is touched by Finish only after the join.
class Syncer {
 public:
  Syncer(const std::string& path, const NativeIngestOptions& options)
      : path_(path), options_(options) {}
  ~Syncer() { Stop(); }
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // Start begins syncing `fd` (a file just created, still empty).
  void Start(int fd) {
    fd_ = fd;
    thread_ = std::jthread([this] { Run(); });
  }

  // Written records that the file now holds `bytes` bytes; it wakes the
  // thread only once every sync_bytes.
  void Written(int64_t bytes) {
    written_.store(bytes, std::memory_order_release);
    if (bytes - asked_at_ < options_.sync_bytes) return;
    asked_at_ = bytes;
    MutexLock lock(mu_);
    due_ = true;
    cv_.Signal();
  }

  // Finish ends the thread and syncs what it has not synced yet. The end
  // of a segment waits for its data to be on disk.
  void Finish() {
    Stop();
    if (fd_ >= 0 && written_.load(std::memory_order_acquire) > synced_) Sync();
  }

  // Stop ends the thread, waiting for a sync in progress, and syncs
  // nothing more.
  void Stop() {
    if (!thread_.joinable()) return;
    {
      MutexLock lock(mu_);
      stop_ = true;
      cv_.Signal();
    }
    thread_.join();
  }

 private:
  void Run() {
    SteadyTime next = SteadyClock::now() + options_.sync_interval;
    while (true) {
      {
        MutexLock lock(mu_);
        while (!stop_ && !due_ && SteadyClock::now() < next) cv_.WaitUntil(mu_, next);
        if (stop_) return;
        due_ = false;
      }
      const SteadyTime began = SteadyClock::now();
      if (written_.load(std::memory_order_acquire) > synced_) Sync();
      next = began + options_.sync_interval;
    }
  }

  // Sync forces everything written so far to disk.
  void Sync() {
    const int64_t target = written_.load(std::memory_order_acquire);
    if (::fdatasync(fd_) != 0 && !sync_failure_logged_) {
      const int err = errno;
      sync_failure_logged_ = true;
      Log("native ingest sync failed: {}", Status::Errno("sync " + path_, err).message());
    }
    synced_ = target;
  }

  const std::string& path_;
  const NativeIngestOptions& options_;
  int fd_ = -1;

  std::atomic<int64_t> written_{0};
  int64_t asked_at_ = 0;  // the reader's own: written_ when it last set due_

  Mutex mu_;
  CondVar cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  bool due_ GUARDED_BY(mu_) = false;  // sync_bytes written since the reader last asked

  int64_t synced_ = 0;
  bool sync_failure_logged_ = false;
  std::jthread thread_;  // last: ends before the members it uses go away
};

// IngestSink writes one response body into the segment file. It lives on
// the capturing thread only, inside fetch::Fetch; its Syncer's thread
// syncs the file meanwhile.
class IngestSink : public fetch::Sink {
 public:
  IngestSink(const std::string& path, const NativeIngestOptions& options, SteadyTime sent)
      : path_(path), options_(options), sent_(sent), syncer_(path, options) {}
  ~IngestSink() override {
    syncer_.Stop();  // before the file is closed
    if (fd_.valid() && outcome_.bytes_written == 0) {
      fd_.reset();
      ::unlink(path_.c_str());
    }
  }
  IngestSink(const IngestSink&) = delete;
  IngestSink& operator=(const IngestSink&) = delete;

  Status OnResponse(const fetch::ResponseHead& head) override {
    if (head.status < 200 || head.status > 299) {
      return Refuse(
          Status::Error(std::string(fetch::kHttpStatusPrefix) + std::to_string(head.status)));
    }
    long long length = 0;
    if (std::optional<std::string_view> v = head.Find("Content-Length");
        v && ParseInt64(*v, &length) && length >= 0) {
      declared_length_ = length;
    }
    UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return Refuse(Status::Errno("open " + path_, errno));
    fd_ = std::move(fd);
    // The mode does not depend on the process's umask.
    if (::fchmod(fd_.get(), 0644) != 0) return Refuse(Status::Errno("chmod " + path_, errno));
    // The file's name is made durable now; its data and size follow with
    // every fdatasync, so a power cut never loses a segment's entry.
    if (const Status st = SyncDir(DirName(path_)); !st.ok()) {
      Log("native ingest sync failed: {}", st.message());
    }
    stage_ = std::make_unique<char[]>(kWriteUnit);
    syncer_.Start(fd_.get());
    return Status::Ok();
  }

  Status OnData(std::string_view chunk) override {
    received_ += static_cast<int64_t>(chunk.size());
    const std::string_view out = aligner_.Feed(chunk);
    if (out.empty()) {
      // Bytes without a packet boundary are no data: such a source stalls.
      if (!aligner_.aligned() && SteadyClock::now() - sent_ >= options_.stall_limit) {
        stalled_ = true;
        return Refuse(Status::Error(std::string(kNativeIngestStalled)));
      }
      return Status::Ok();
    }
    Write(out);
    return Status::Ok();
  }

  void OnIdle() override {
    if (fd_.valid()) Flush();
  }

  // Finish syncs what is not yet on disk and fills in the file's part of
  // the outcome.
  SegmentOutcome Finish() {
    if (fd_.valid()) Flush();
    syncer_.Finish();
    outcome_.kept = outcome_.bytes_written > 0;
    return outcome_;
  }

  // The error this sink ended the transfer with, if it did.
  const std::optional<Status>& refusal() const { return refusal_; }
  bool stalled() const { return stalled_; }
  // The body ended exactly at its declared length.
  bool ReceivedDeclaredLength() const { return declared_length_ && *declared_length_ == received_; }

 private:
  Status Refuse(Status st) {
    refusal_ = st;
    return st;
  }

  // Write takes the next bytes of the segment. They go to the file in
  // whole units at unit-aligned offsets, through stage_ where the pieces
  // from the transfer are smaller or not aligned.
  void Write(std::string_view data) {
    const size_t unit = kWriteUnit;
    while (!data.empty()) {
      if (staged_ == 0 && data.size() >= unit) {
        const size_t n = data.size() - data.size() % unit;
        WriteOut(data.substr(0, n));
        data.remove_prefix(n);
        continue;
      }
      const size_t n = std::min(unit - staged_, data.size());
      std::memcpy(stage_.get() + staged_, data.data(), n);
      staged_ += n;
      data.remove_prefix(n);
      if (staged_ == unit) {
        WriteOut(std::string_view(stage_.get() + flushed_, staged_ - flushed_));
        staged_ = flushed_ = 0;
      }
    }
  }

  // Flush writes out what stage_ holds and has not yet written; the rest of
  // its unit is still gathered there, so the next writes stay aligned.
  void Flush() {
    if (staged_ == flushed_) return;
    WriteOut(std::string_view(stage_.get() + flushed_, staged_ - flushed_));
    flushed_ = staged_;
  }

  void WriteOut(std::string_view data) {
    bool wrote = false;
    while (!data.empty()) {
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        outcome_.bytes_lost += static_cast<int64_t>(data.size());
        if (!write_failure_logged_) {
          write_failure_logged_ = true;
          Log("native ingest write failed: {}", Status::Errno("write " + path_, err).message());
        }
        break;
      }
      wrote = true;
      outcome_.bytes_written += n;
      data.remove_prefix(static_cast<size_t>(n));
    }
    if (!wrote) return;
    const SteadyTime now = SteadyClock::now();
    if (!outcome_.first_data) outcome_.first_data = now;
    outcome_.last_data = now;
    syncer_.Written(outcome_.bytes_written);
  }

  const std::string& path_;
  const NativeIngestOptions& options_;
  const SteadyTime sent_;
  TsAligner aligner_;
  UniqueFd fd_;
  Syncer syncer_;  // after fd_: its thread ends before the file is closed
  SegmentOutcome outcome_;
  std::optional<int64_t> declared_length_;
  int64_t received_ = 0;
  std::unique_ptr<char[]> stage_;  // kWriteUnit bytes, from the 2xx head on
  size_t staged_ = 0;              // bytes of the current unit in stage_
  size_t flushed_ = 0;             // of those, already written out
  bool write_failure_logged_ = false;
  bool stalled_ = false;
  std::optional<Status> refusal_;
};

}  // namespace

SegmentOutcome runNativeHTTPIngestSegment(const std::string& url, const std::string& segment_path,
                                          SegmentControl& control,
                                          const NativeIngestOptions& options) {
  const SteadyTime end = control.end();
  if (SteadyClock::now() >= end || control.stop_token().stop_requested()) return {};

  // The request's own stop: requested by the session's stop token and by
  // the cancel the session calls on a stop. The cancel holds its own copy
  // of the stop state, so it may outlive this call.
  std::stop_source cancel;
  if (!control.RegisterCancel([cancel]() mutable { cancel.request_stop(); })) return {};
  std::stop_callback on_stop(control.stop_token(), [&cancel] { cancel.request_stop(); });

  fetch::Request request;
  request.url = url;
  for (const FixedHeader& h : kNativeIngestHeaders) {
    request.headers.push_back({std::string(h.name), std::string(h.value)});
  }
  request.http_1_1 = true;
  request.receive_buffer_bytes = kReadBytes;
  request.max_redirects = kMaxRedirects;
  request.proxy_from_environment = true;
  request.deadline = std::min(end, SteadyClock::now() + kLongestRequest);
  request.stall_limit = options.stall_limit;
  request.stop = cancel.get_token();

  SegmentOutcome outcome;
  Status result;
  bool stalled = false;
  bool refused = false;
  bool complete = false;
  {
    IngestSink sink(segment_path, options, SteadyClock::now());
    result = fetch::Fetch(request, sink);
    outcome = sink.Finish();
    stalled =
        sink.stalled() || (!sink.refusal() && !result.ok() && result.message() == fetch::kStalled);
    refused = sink.refusal().has_value();
    complete = result.ok() && sink.ReceivedDeclaredLength();
  }  // an empty segment file is deleted here

  if (stalled) {
    outcome.status = Status::Error(std::string(kNativeIngestStalled));
  } else if (refused) {
    outcome.status = result;  // a refused status, or a file that cannot be created
  } else if (!result.ok() && !cancel.stop_requested() && SteadyClock::now() < end &&
             result.message() != fetch::kTimeout && result.message() != fetch::kCancelled) {
    outcome.status = result;  // a network error before the end
  }
  outcome.source_complete = complete;
  return outcome;
}

}  // namespace lumra::recording
