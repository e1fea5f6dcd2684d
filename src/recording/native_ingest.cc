#include "recording/native_ingest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/fd.h"
#include "base/strings.h"
#include "fetch/fetch.h"
#include "log/log.h"
#include "recording/texts.h"
#include "recording/ts_aligner.h"

namespace lumra::recording {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;

// IngestSink writes one response body into the segment file. It lives on
// the capturing thread only, inside fetch::Fetch.
class IngestSink : public fetch::Sink {
 public:
  IngestSink(const std::string& path, const NativeIngestOptions& options, SteadyTime sent)
      : path_(path), options_(options), sent_(sent) {}
  ~IngestSink() override {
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
    last_sync_ = SteadyClock::now();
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

  // Finish syncs what is not yet on disk and fills in the file's part of
  // the outcome.
  SegmentOutcome Finish() {
    if (fd_.valid() && unsynced_ > 0) Sync();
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

  void Write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        outcome_.bytes_lost += static_cast<int64_t>(data.size());
        if (!write_failure_logged_) {
          write_failure_logged_ = true;
          LogLine(fmt::format(fmt::runtime(kNativeIngestWriteFailedLog),
                              Status::Errno("write " + path_, err).message()));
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
    // that the periodic sync finds little left to wait for; the sync itself
    // follows the clock.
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

  void Sync() {
    last_sync_ = SteadyClock::now();
    unsynced_ = 0;
    if (::fdatasync(fd_.get()) != 0) LogSyncFailure(errno);
  }

  void LogSyncFailure(int err) {
    if (sync_failure_logged_) return;
    sync_failure_logged_ = true;
    LogLine(fmt::format(fmt::runtime(kNativeIngestSyncFailedLog),
                        Status::Errno("sync " + path_, err).message()));
  }

  const std::string& path_;
  const NativeIngestOptions& options_;
  const SteadyTime sent_;
  TsAligner aligner_;
  UniqueFd fd_;
  SegmentOutcome outcome_;
  std::optional<int64_t> declared_length_;
  int64_t received_ = 0;
  int64_t unsynced_ = 0;
  int64_t written_out_from_ = 0;  // file offset of the last write-out request
  SteadyTime last_sync_;
  bool write_failure_logged_ = false;
  bool sync_failure_logged_ = false;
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
  // The body is read 65,536 bytes at a time.
  request.receive_buffer_bytes = kNativeIngestReadBytes;
  request.max_redirects = kMaxRedirects;
  request.proxy_from_environment = true;
  request.deadline = end;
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
