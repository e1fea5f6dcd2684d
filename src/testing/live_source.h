// Live media sources for tests: a small HTTP server on loopback that serves
// a live HLS playlist written by Debian's ffmpeg and live MPEG-TS streams
// produced by ffmpeg in real time, with switches that make a source fail
// the way real IPTV sources do (drops, garbage, stalls, early ends, 404s).
// Also an ffprobe helper that tells what a recorded file holds.
//
// Every thread is joined and every child process killed and reaped when its
// owner goes away; every wait inside is bounded in time; every ffmpeg run
// ends by itself after the source's lifetime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/status.h"
#include "process/child.h"
#include "testing/temp_dir.h"

namespace lumra::testing {

// The longest any source or server of this file lives by default.
inline constexpr std::chrono::seconds kDefaultSourceLifetime{300};

// MediaServer is an HTTP/1.1 server on 127.0.0.1 at a free port. Each
// connection gets its own thread (at most kMaxConnections at once; more are
// answered "503" and closed). Answers from directories carry a
// Content-Length and keep the connection open for the next request (ffmpeg's
// HLS reader reuses its connections); streams and errors end with
// "Connection: close".
//
// Routes: ServeDirectory answers GET <prefix><file> with the file's content;
// ServeStream hands GET <path> (exactly, query ignored) to a handler that
// writes the whole answer. Anything else is answered "404".
//
// SetDown(true) simulates a dropped source: every new request is answered
// "404" (or its connection closed, by mode) and every running stream is cut.
//
// The server stops accepting after its lifetime; its destructor stops every
// connection and joins every thread. Routes may be added and removed from
// any thread; Remove waits until no handler of the route runs any more.
class MediaServer {
 public:
  static constexpr int kMaxConnections = 16;

  // KeepGoing tells a stream handler whether it may go on: false once the
  // server stops, its lifetime ends, it goes down or the route is removed.
  using KeepGoing = std::function<bool()>;
  // A StreamHandler writes the whole answer (head and body) on fd, a
  // connected socket, and returns soon (within about 100 ms) after
  // keep_going() turns false. The connection is closed when it returns.
  using StreamHandler = std::function<void(int fd, const KeepGoing& keep_going)>;

  enum class DownMode {
    kNotFound,  // answer "404 Not Found"
    kClose,     // close the connection without an answer
  };

  explicit MediaServer(std::chrono::seconds lifetime = kDefaultSourceLifetime);
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // port is 0 when the server could not listen.
  int port() const { return port_; }
  // url returns "http://127.0.0.1:<port><path>".
  std::string url(std::string_view path) const;

  // ServeDirectory serves the files of dir (not its subfolders) under
  // prefix, which starts and ends with "/". Types: ".m3u8" as
  // "application/vnd.apple.mpegurl", ".ts" as "video/mp2t", others as
  // "application/octet-stream".
  void ServeDirectory(const std::string& prefix, const std::string& dir) EXCLUDES(mu_);
  void ServeStream(const std::string& path, StreamHandler handler) EXCLUDES(mu_);
  // Remove drops the route added for path and waits (at most 10 s) until no
  // handler of it runs.
  void Remove(const std::string& path) EXCLUDES(mu_);

  void SetDown(bool down, DownMode mode = DownMode::kNotFound);
  bool down() const { return down_.load(); }

  // RequestCount counts the requests read so far whose target starts with
  // prefix, whatever their answer.
  size_t RequestCount(std::string_view prefix = "/") const EXCLUDES(mu_);

  // Helpers for stream handlers.
  // WriteAll sends all of data; false when the peer is gone or keep_going
  // turned false first.
  static bool WriteAll(int fd, std::string_view data, const KeepGoing& keep_going);
  // WaitWhileOpen returns when the peer closes the connection or keep_going
  // turns false; what the peer sends meanwhile is read and dropped.
  static void WaitWhileOpen(int fd, const KeepGoing& keep_going);

 private:
  struct Route;
  struct Connection;

  void AcceptLoop(std::stop_token stop);
  void ServeConnection(int fd, std::stop_token stop);
  // Handle answers one request; false when the connection is to be closed.
  bool Handle(int fd, const std::string& target, bool client_keeps_alive,
              const std::stop_token& stop) EXCLUDES(mu_);
  std::shared_ptr<Route> Find(const std::string& path) EXCLUDES(mu_);

  // Constant after construction.
  const std::chrono::steady_clock::time_point deadline_;
  UniqueFd listener_;
  int port_ = 0;

  std::atomic<bool> down_{false};
  std::atomic<DownMode> down_mode_{DownMode::kNotFound};

  mutable Mutex mu_;
  std::vector<std::shared_ptr<Route>> routes_ GUARDED_BY(mu_);
  std::vector<std::string> targets_ GUARDED_BY(mu_);

  std::jthread thread_;  // last: stops before the members it uses go
};

// LiveHls runs ffmpeg in real time (a 320x180 test picture at 25 frames per
// second with a sine tone, H.264 and AAC) writing a live HLS playlist with
// 2-second segments, the last 6 listed and older ones deleted, into a
// temporary directory that server serves under "/<name>/". The server must
// outlive the source.
class LiveHls {
 public:
  LiveHls(MediaServer& server, std::string name = "hls",
          std::chrono::seconds lifetime = kDefaultSourceLifetime);
  ~LiveHls();
  LiveHls(const LiveHls&) = delete;
  LiveHls& operator=(const LiveHls&) = delete;

  // Ok when ffmpeg started.
  const Status& status() const { return status_; }
  // url is the playlist's: "http://127.0.0.1:<port>/<name>/index.m3u8".
  std::string url() const;
  const std::string& dir() const { return dir_.path(); }
  // WaitReady returns true once the playlist lists at least two segments;
  // false when it does not within timeout or ffmpeg did not start.
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Stop ends ffmpeg at once (killed): the playlist stays as it was and
  // gets no new segment, as with an encoder that died.
  void Stop();

 private:
  MediaServer& server_;
  const std::string prefix_;
  TempDir dir_;
  Status status_;
  std::unique_ptr<process::Child> ffmpeg_;
};

// What a LiveTs connection gets.
struct TsBehaviour {
  enum class Answer {
    kStream,       // "200 OK" and the live stream
    kNotFound,     // "404 Not Found"
    kHeadersOnly,  // "200 OK" head, then never a byte, the connection open
    kSilent,       // no byte at all, the connection open
  };
  Answer answer = Answer::kStream;
  // Bytes that are no transport-stream packets, sent before the first one.
  size_t garbage_bytes = 0;
  // After this long (zero: never; counted from the first media byte sent)
  // the stream stops sending but keeps the connection open.
  std::chrono::milliseconds stall_after{0};
  // After this long (zero: never; counted likewise) the stream closes the
  // connection.
  std::chrono::milliseconds close_after{0};
};

// LiveTs serves a live MPEG transport stream at "/<name>.ts": every
// connection gets its own ffmpeg started in real time (the same picture and
// tone as LiveHls, H.264 and AAC), so every reader is paced at the real rate
// from its first byte, and is treated by the behaviour set at the time it
// connects. The server must outlive the source.
class LiveTs {
 public:
  LiveTs(MediaServer& server, std::string name = "live",
         std::chrono::seconds lifetime = kDefaultSourceLifetime);
  ~LiveTs();
  LiveTs(const LiveTs&) = delete;
  LiveTs& operator=(const LiveTs&) = delete;

  std::string url() const;
  // SetBehaviour applies to the connections that come after it.
  void SetBehaviour(const TsBehaviour& behaviour) EXCLUDES(mu_);
  // How many connections the source has answered so far.
  int connections() const { return connections_.load(); }
  // When the latest connection got its first media byte (its encoder starts
  // when the connection comes, and on a loaded machine takes a while);
  // nullopt before any.
  std::optional<std::chrono::steady_clock::time_point> FirstMediaByte() const;

 private:
  void Serve(int fd, const MediaServer::KeepGoing& keep_going) EXCLUDES(mu_);

  MediaServer& server_;
  const std::string path_;
  const std::chrono::seconds lifetime_;
  std::atomic<int> connections_{0};
  // FirstMediaByte's time since the steady clock's epoch, in nanoseconds; 0
  // before any.
  std::atomic<int64_t> first_media_ns_{0};
  mutable Mutex mu_;
  TsBehaviour behaviour_ GUARDED_BY(mu_);
};

// TestSourceArgs returns ffmpeg's input and encoder arguments for the test
// picture and tone in real time, ending after duration; an output format and
// target follow them.
std::vector<std::string> TestSourceArgs(std::chrono::seconds duration);

// What ffprobe tells of a media file.
struct MediaInfo {
  double duration_seconds = 0;
  std::string format_name;           // "mpegts"
  std::vector<std::string> streams;  // each stream's codec type, in order

  bool HasStream(std::string_view codec_type) const;
};

// FFprobe runs Debian's ffprobe on path (killed after time_limit). Errors:
// ffprobe's failure with its output, or an answer that is no JSON.
Result<MediaInfo> FFprobe(const std::string& path,
                          std::chrono::milliseconds time_limit = std::chrono::seconds(30));

// FFmpegCopy runs Debian's ffmpeg to copy seconds of url into out (a
// transport stream) without re-encoding; killed after time_limit.
Status FFmpegCopy(const std::string& url, double seconds, const std::string& out,
                  std::chrono::milliseconds time_limit = std::chrono::seconds(60));

}  // namespace lumra::testing
