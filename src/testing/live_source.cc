/*
 * Runs a loopback HTTP server for tests and supplies it with live media from ffmpeg. An accept
 * thread starts one thread per admitted connection; that thread reads GET requests, finds a route,
 * and either sends a file from a directory or hands the socket to a stream handler. The HLS source
 * has ffmpeg write into a served directory, while the transport-stream source relays a separate
 * ffmpeg for each streaming connection and can stall, close or refuse on request. Socket waits are
 * cut into short polls between which a predicate is asked, so shutdown, outage and route removal
 * are noticed soon.
 */
#include "testing/live_source.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <utility>

#include "nlohmann/json.hpp"
#include "process/run.h"

namespace lumra::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A connection that sends no complete request for this long is closed.
constexpr auto kIdleLimit = std::chrono::seconds(15);
// Longest request head read.
constexpr size_t kMaxHead = 16 * 1024;

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, which a plain char may hold.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The size test must come first: with a longer tail the subtraction would wrap and substr would
// throw.
bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string ContentType(std::string_view name) {
  if (EndsWith(name, ".m3u8")) return "application/vnd.apple.mpegurl";
  if (EndsWith(name, ".ts")) return "video/mp2t";
  return "application/octet-stream";
}

// Answer builds a whole answer with a Content-Length.
std::string Answer(std::string_view status, std::string_view type, std::string_view body,
                   bool keep_alive) {
  // Content-Length tells the client where the body ends, without which a kept-open connection
  // could not carry a second answer.
  std::string a =
      "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
      "\r\nContent-Length: " + std::to_string(body.size()) +
      (keep_alive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
  a.append(body);
  return a;
}

std::string NotFound(bool keep_alive) {
  return Answer("404 Not Found", "text/plain", "not found\n", keep_alive);
}

// There is no Content-Length here, so the body ends when the connection closes. Handle therefore
// never reuses a connection after a stream.
constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nConnection: close\r\n\r\n";

// Garbage returns n bytes from a fixed pseudo-random sequence that holds no
// transport-stream sync byte (0x47), so the first 0x47 a reader sees starts
// the first packet.
std::string Garbage(size_t n) {
  std::string g(n, '\0');
  // The fixed seed makes each call return the same bytes. Unsigned arithmetic wraps by definition;
  // the first step gives 3554416254, whose bits 16 to 23 make the first byte 0xDC.
  uint32_t x = 12345;
  for (char& c : g) {
    x = x * 1103515245u + 12345u;
    uint8_t b = static_cast<uint8_t>(x >> 16);
    if (b == 0x47) b = 0x46;
    c = static_cast<char>(b);
  }
  return g;
}

}  // namespace

// Held by shared_ptr because a request may still use a route that Remove has taken out of routes_.
// A non-empty stream marks a stream route; active counts the requests between Find and the end of
// Handle.
struct MediaServer::Route {
  std::string path;      // the prefix of a directory route, the path of a stream
  std::string dir;       // directory routes
  StreamHandler stream;  // stream routes
  std::atomic<bool> removed{false};
  std::atomic<int> active{0};
};

// The thread sets done as its last statement, so erasing an entry whose flag is set joins almost
// at once. The flag is shared because both the thread and the accept loop use it.
struct MediaServer::Connection {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. If any
// step fails, no thread is started. port_ is set before the accept thread exists.
MediaServer::MediaServer(std::chrono::seconds lifetime) : deadline_(Clock::now() + lifetime) {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (!listener_.valid() ||
      ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::listen(listener_.get(), 64) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::jthread([this](std::stop_token stop) { AcceptLoop(stop); });
}

// Joining the accept thread also waits for the connections, since AcceptLoop stops and joins them
// before it returns.
MediaServer::~MediaServer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::string MediaServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// The prefix should end in a slash, because Handle takes everything after it as the file name:
// "/cam/" turns "/cam/index.m3u8" into "index.m3u8". When routes overlap, the one registered first
// wins.
void MediaServer::ServeDirectory(const std::string& prefix, const std::string& dir) {
  auto r = std::make_shared<Route>();
  r->path = prefix;
  r->dir = dir;
  MutexLock lock(mu_);
  routes_.push_back(std::move(r));
}

void MediaServer::ServeStream(const std::string& path, StreamHandler handler) {
  auto r = std::make_shared<Route>();
  r->path = path;
  r->stream = std::move(handler);
  MutexLock lock(mu_);
  routes_.push_back(std::move(r));
}

// Works in three steps: take the route out so that no new request finds it, flag it so that
// running streams end, then wait up to ten seconds for active to reach zero. The wait matters to
// owners whose handler points back at them. It runs without mu_, which other requests need. A
// handler must not remove its own route, as it would wait for itself.
void MediaServer::Remove(const std::string& path) {
  std::shared_ptr<Route> gone;
  {
    MutexLock lock(mu_);
    auto it = std::find_if(routes_.begin(), routes_.end(),
                           [&](const std::shared_ptr<Route>& r) { return r->path == path; });
    if (it == routes_.end()) return;
    gone = *it;
    routes_.erase(it);
  }
  gone->removed.store(true);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (gone->active.load() > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
}

// The mode is stored before the flag, so a request that sees the server go down also sees the mode
// meant for it.
void MediaServer::SetDown(bool down, DownMode mode) {
  down_mode_.store(mode);
  down_.store(down);
}

// Compares the raw targets, query included, and counts requests answered with 404 or refused
// during an outage too. An empty prefix counts every recorded request.
size_t MediaServer::RequestCount(std::string_view prefix) const {
  MutexLock lock(mu_);
  return static_cast<size_t>(std::count_if(
      targets_.begin(), targets_.end(),
      [&](const std::string& t) { return t.compare(0, prefix.size(), prefix) == 0; }));
}

// True means that all bytes were handed to the socket, not that the client has read them.
// keep_going is asked before each poll of at most 100 ms, so a client that stops reading cannot
// hold the thread after a stop.
bool MediaServer::WriteAll(int fd, std::string_view data, const KeepGoing& keep_going) {
  while (!data.empty()) {
    if (!keep_going()) return false;
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process. MSG_DONTWAIT keeps a full buffer from blocking past the keep_going check.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Keeps a connection open without sending anything. Bytes from the client are read and discarded,
// so that its close can be seen as a recv of 0.
void MediaServer::WaitWhileOpen(int fd, const KeepGoing& keep_going) {
  char buf[1024];
  while (keep_going()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::recv(fd, buf, sizeof(buf), MSG_DONTWAIT) == 0) return;
    if ((p.revents & (POLLERR | POLLHUP)) != 0) return;
  }
}

void MediaServer::AcceptLoop(std::stop_token stop) {
  std::vector<Connection> connections;
  while (!stop.stop_requested() && Clock::now() < deadline_) {
    std::erase_if(connections, [](Connection& c) { return c.done->load(); });  // joins them
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) continue;
    // Finished connections were erased at the top of the loop, so they do not count here. The
    // refusal is written on the accept thread.
    if (connections.size() >= kMaxConnections) {
      WriteAll(conn.get(), Answer("503 Service Unavailable", "text/plain", "busy\n", false),
               [&] { return !stop.stop_requested(); });
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The descriptor is released into the lambda and owned closes it when the thread ends;
    // handlers must not close it themselves.
    std::jthread t([this, fd = conn.release(), done](std::stop_token conn_stop) {
      UniqueFd owned(fd);
      ServeConnection(owned.get(), conn_stop);
      done->store(true);
    });
    connections.push_back(Connection{std::move(t), std::move(done)});
  }
  // Destroying the threads asks each to stop and joins it.
  connections.clear();
}

// Serves requests one after another. buf outlives each round because a read may bring part of the
// next request along with the current one.
void MediaServer::ServeConnection(int fd, std::stop_token stop) {
  std::string buf;
  auto idle_deadline = Clock::now() + kIdleLimit;
  char chunk[4096];
  while (!stop.stop_requested() && Clock::now() < deadline_) {
    const size_t end = buf.find("\r\n\r\n");
    if (end == std::string::npos) {
      // Received bytes do not extend idle_deadline, only an answered request does, so a head sent
      // in tiny pieces still has to be complete within the limit.
      if (buf.size() > kMaxHead || Clock::now() > idle_deadline) return;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
      continue;
    }
    // Keeps the line break of the last header, so that the search for "\r\nconnection: close\r\n"
    // also matches when that header comes last. The erase below takes the blank line as well,
    // leaving buf at the start of the next request.
    const std::string head = buf.substr(0, end + 2);
    buf.erase(0, end + 4);
    // Request line: METHOD SP TARGET SP VERSION.
    const size_t line_end = head.find("\r\n");
    std::istringstream line(head.substr(0, line_end));
    std::string method, target, version;
    line >> method >> target >> version;
    const std::string lower = Lower(head);
    const bool keep_alive =
        version == "HTTP/1.1" && lower.find("\r\nconnection: close\r\n") == std::string::npos;
    // The connection closes after a refusal, since the body of, say, a POST is not read and would
    // otherwise be parsed as the next request.
    if (method != "GET" || target.empty()) {
      WriteAll(fd, Answer("405 Method Not Allowed", "text/plain", "", false),
               [&] { return !stop.stop_requested(); });
      return;
    }
    if (!Handle(fd, target, keep_alive, stop)) return;
    idle_deadline = Clock::now() + kIdleLimit;
  }
}

// Raises active while mu_ is still held, so Remove cannot see a count of zero for a route just
// handed out. The caller must lower it again. A directory route needs at least one character after
// its prefix, which Handle relies on when it looks at name[0].
std::shared_ptr<MediaServer::Route> MediaServer::Find(const std::string& path) {
  MutexLock lock(mu_);
  for (const auto& r : routes_) {
    const bool match =
        r->stream ? path == r->path
                  : path.size() > r->path.size() && path.compare(0, r->path.size(), r->path) == 0;
    if (match) {
      r->active.fetch_add(1);
      return r;
    }
  }
  return nullptr;
}

// Returns whether the connection may carry another request; false makes ServeConnection close it.
bool MediaServer::Handle(int fd, const std::string& target, bool keep_alive,
                         const std::stop_token& stop) {
  {
    // Recorded before the outage check, so tests can count the retries a client makes while the
    // server is down.
    MutexLock lock(mu_);
    targets_.push_back(target);
  }
  const KeepGoing server_up = [&] { return !stop.stop_requested() && Clock::now() < deadline_; };
  if (down_.load()) {
    if (down_mode_.load() == DownMode::kClose) return false;
    return WriteAll(fd, NotFound(keep_alive), server_up) && keep_alive;
  }
  const std::string path = target.substr(0, target.find('?'));
  std::shared_ptr<Route> route = Find(path);
  if (route == nullptr) return WriteAll(fd, NotFound(keep_alive), server_up) && keep_alive;
  // Lowers the count on every way out. It is declared after route and so destroyed before it,
  // which keeps the reference valid.
  struct Release {
    Route& r;
    ~Release() { r.active.fetch_sub(1); }
  } release{*route};

  if (route->stream) {
    // Streams also end on an outage or removal, whereas a file answer already begun is only cut by
    // server shutdown. The predicate refers to locals of this call, so a handler must not keep it
    // after returning.
    const KeepGoing keep_going = [&] {
      return server_up() && !down_.load() && !route->removed.load();
    };
    route->stream(fd, keep_going);
    return false;
  }
  const std::string name = path.substr(route->path.size());
  std::string body;
  bool found = false;
  // Serves only files directly in the directory; the leading-dot test also rules out "..".
  if (name.find('/') == std::string::npos && name[0] != '.') {
    // The file is read whole before the head is built, so Content-Length matches the bytes sent
    // even if ffmpeg replaces or deletes the file meanwhile.
    std::ifstream f(route->dir + "/" + name, std::ios::binary);
    if (f) {
      body.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      found = !f.bad();
    }
  }
  if (!found) return WriteAll(fd, NotFound(keep_alive), server_up) && keep_alive;
  return WriteAll(fd, Answer("200 OK", ContentType(name), body, keep_alive), server_up) &&
         keep_alive;
}

// Holds inputs and encoding only; callers append the output format and target. "-re" is given for
// each input and paces it in real time. A keyframe every 50 frames at 25 frames per second is one
// every 2 seconds, and scene-cut keyframes are off, so segments can be cut evenly.
std::vector<std::string> TestSourceArgs(std::chrono::seconds duration) {
  return {"-hide_banner",
          "-nostdin",
          "-loglevel",
          "error",
          "-re",
          "-f",
          "lavfi",
          "-i",
          "testsrc=size=320x180:rate=25",
          "-re",
          "-f",
          "lavfi",
          "-i",
          "sine=frequency=440:sample_rate=48000",
          "-t",
          std::to_string(duration.count()),
          "-map",
          "0:v",
          "-map",
          "1:a",
          "-c:v",
          "libx264",
          "-preset",
          "ultrafast",
          "-tune",
          "zerolatency",
          "-pix_fmt",
          "yuv420p",
          "-g",
          "50",
          "-keyint_min",
          "50",
          "-sc_threshold",
          "0",
          "-c:a",
          "aac",
          "-b:a",
          "64k"};
}

LiveHls::LiveHls(MediaServer& server, std::string name, std::chrono::seconds lifetime)
    : server_(server), prefix_("/" + name + "/"), dir_("lumra-hls-") {
  std::vector<std::string> args = TestSourceArgs(lifetime);
  // The 2-second segments match the keyframe interval. The playlist lists the latest 6, about 12
  // seconds, and older files are deleted as it moves on.
  for (const char* a : {"-f", "hls", "-hls_time", "2", "-hls_list_size", "6", "-hls_flags",
                        "delete_segments", "-hls_segment_filename"}) {
    args.emplace_back(a);
  }
  args.push_back(dir_.Sub("seg_%05d.ts"));
  args.push_back(dir_.Sub("index.m3u8"));
  // A failed start is kept in status_ and the route is registered all the same, so requests then
  // get a 404.
  auto child = process::Child::Start("ffmpeg", args);
  if (child) {
    ffmpeg_ = std::move(*child);
  } else {
    status_ = child.error();
  }
  server_.ServeDirectory(prefix_, dir_.path());
}

LiveHls::~LiveHls() {
  // The route goes first, so requests in progress finish before the process is ended.
  server_.Remove(prefix_);
  ffmpeg_.reset();  // kills and reaps ffmpeg if it still runs
}

std::string LiveHls::url() const { return server_.url(prefix_ + "index.m3u8"); }

// Polls the playlist until it lists two segments, about 4 seconds of media. A playlist not written
// yet reads as empty text and counts zero. If ffmpeg exits before that, the wait ends early with
// false.
bool LiveHls::WaitReady(std::chrono::milliseconds timeout) {
  if (ffmpeg_ == nullptr) return false;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    std::ifstream f(dir_.Sub("index.m3u8"));
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t segments = 0;
    for (size_t at = text.find("#EXTINF"); at != std::string::npos;
         at = text.find("#EXTINF", at + 1)) {
      ++segments;
    }
    if (segments >= 2) return true;
    Status exit;
    if (ffmpeg_->TryWait(&exit)) return false;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return false;
}

// Ends ffmpeg but leaves the route in place, so clients keep getting the last playlist and its
// segments, as from a source that froze.
void LiveHls::Stop() {
  if (ffmpeg_ == nullptr) return;
  ffmpeg_->Kill();
  (void)ffmpeg_->Wait();
}

// The handler captures this, so the object must stay at its address until the destructor has
// removed the route.
LiveTs::LiveTs(MediaServer& server, std::string name, std::chrono::seconds lifetime)
    : server_(server), path_("/" + name + ".ts"), lifetime_(lifetime) {
  server_.ServeStream(
      path_, [this](int fd, const MediaServer::KeepGoing& keep_going) { Serve(fd, keep_going); });
}

LiveTs::~LiveTs() { server_.Remove(path_); }

std::string LiveTs::url() const { return server_.url(path_); }

// Applies to connections that start afterwards; a running Serve keeps the copy it made at its
// start.
void LiveTs::SetBehaviour(const TsBehaviour& behaviour) {
  MutexLock lock(mu_);
  behaviour_ = behaviour;
}

// Runs on the connection's thread and blocks until the stream ends. Each connection is counted
// first, whatever answer it then gets.
void LiveTs::Serve(int fd, const MediaServer::KeepGoing& keep_going) {
  connections_.fetch_add(1);
  TsBehaviour b;
  {
    MutexLock lock(mu_);
    b = behaviour_;
  }
  switch (b.answer) {
    case TsBehaviour::Answer::kNotFound:
      MediaServer::WriteAll(fd, NotFound(false), keep_going);
      return;
    case TsBehaviour::Answer::kSilent:
      MediaServer::WaitWhileOpen(fd, keep_going);
      return;
    case TsBehaviour::Answer::kHeadersOnly:
      if (MediaServer::WriteAll(fd, kStreamHead, keep_going))
        MediaServer::WaitWhileOpen(fd, keep_going);
      return;
    case TsBehaviour::Answer::kStream:
      break;
  }
  // Each streaming connection gets its own ffmpeg, so its media starts from the beginning.
  // "-flush_packets 1" pushes packets into the pipe without waiting for a buffer to fill.
  std::vector<std::string> args = TestSourceArgs(lifetime_);
  for (const char* a : {"-flush_packets", "1", "-f", "mpegts", "pipe:1"}) args.emplace_back(a);
  process::SpawnOptions spawn;
  spawn.output = process::Output::kPipes;
  auto child = process::Child::Start("ffmpeg", args, spawn);
  if (!child) {
    // An error status is still possible here because kStreamHead has not been sent.
    MediaServer::WriteAll(
        fd, Answer("500 Internal Server Error", "text/plain", child.error().message(), false),
        keep_going);
    return;
  }
  std::unique_ptr<process::Child> ffmpeg = std::move(*child);  // killed and reaped when it goes
  UniqueFd out = ffmpeg->TakeStdout();
  // Kept open and unread: with "-loglevel error" ffmpeg writes at most a few
  // lines, and a closed pipe would end it with SIGPIPE.
  UniqueFd err = ffmpeg->TakeStderr();
  if (!MediaServer::WriteAll(fd, kStreamHead, keep_going)) return;
  if (b.garbage_bytes > 0 && !MediaServer::WriteAll(fd, Garbage(b.garbage_bytes), keep_going))
    return;
  char buf[64 * 1024];
  // The times of a behaviour count from the first media byte sent: on a
  // loaded machine ffmpeg may take longer than a stall's delay to start.
  std::optional<Clock::time_point> streaming_since;
  while (keep_going()) {
    // Stays zero until media flows, so neither limit can trigger during start-up. The earlier
    // limit wins: with a stall at 3 s and a close at 5 s, the stall branch returns without ever
    // reaching the close. At equal times the close is taken.
    const auto elapsed = streaming_since ? Clock::now() - *streaming_since : Clock::duration{};
    if (b.close_after.count() > 0 && elapsed >= b.close_after) return;
    if (b.stall_after.count() > 0 && elapsed >= b.stall_after) {
      ffmpeg->Kill();
      MediaServer::WaitWhileOpen(fd, keep_going);
      return;
    }
    pollfd p{out.get(), POLLIN, 0};
    // The short timeout brings the loop back to the time checks even when ffmpeg writes nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(out.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // ffmpeg ended
    if (!streaming_since) {
      streaming_since = Clock::now();
      // Stored before the bytes are sent, so the time is not later than their arrival at the
      // client. A later connection overwrites it.
      first_media_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                streaming_since->time_since_epoch())
                                .count());
    }
    if (!MediaServer::WriteAll(fd, std::string_view(buf, static_cast<size_t>(n)), keep_going))
      return;
  }
}

std::optional<Clock::time_point> LiveTs::FirstMediaByte() const {
  const int64_t ns = first_media_ns_.load();
  // Zero stands for no media sent yet.
  if (ns == 0) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

bool MediaInfo::HasStream(std::string_view codec_type) const {
  return std::find(streams.begin(), streams.end(), codec_type) != streams.end();
}

// Fails when the run fails, when the output holds no JSON, or when the JSON lacks "format". A
// missing duration is no error and leaves duration_seconds at its initial value.
Result<MediaInfo> FFprobe(const std::string& path, std::chrono::milliseconds time_limit) {
  process::RunOptions options;
  options.time_limit = time_limit;
  const process::RunResult r =
      process::Run({"ffprobe",
                    {"-v", "error", "-show_entries",
                     "format=duration,format_name:stream=codec_type", "-of", "json", path}},
                   options);
  if (!r.status.ok()) {
    return Status::Error("ffprobe " + path + ": " + r.status.message() + ": " + r.output);
  }
  // Warnings (at level "error") may come before the document.
  const size_t open = r.output.find('{');
  if (open == std::string::npos) return Status::Error("ffprobe " + path + ": no JSON: " + r.output);
  MediaInfo info;
  try {
    const nlohmann::json j = nlohmann::json::parse(r.output.substr(open));
    const nlohmann::json& format = j.at("format");
    info.format_name = format.value("format_name", "");
    const std::string duration = format.value("duration", "");
    if (!duration.empty()) {
      // The duration arrives as a JSON string, such as "12.480000". from_chars ignores the locale
      // and leaves the value untouched when the text is not a number.
      std::from_chars(duration.data(), duration.data() + duration.size(), info.duration_seconds);
    }
    if (j.contains("streams")) {
      for (const auto& s : j.at("streams")) info.streams.push_back(s.value("codec_type", ""));
    }
  } catch (const nlohmann::json::exception& e) {
    return Status::Error("ffprobe " + path + ": " + e.what() + ": " + r.output);
  }
  return info;
}

// Records without re-encoding and overwrites out. "-t" follows the input, so it limits the media
// written, while time_limit bounds the whole run; for a live source it must exceed seconds plus
// the time to connect.
Status FFmpegCopy(const std::string& url, double seconds, const std::string& out,
                  std::chrono::milliseconds time_limit) {
  process::RunOptions options;
  options.time_limit = time_limit;
  const process::RunResult r =
      process::Run({"ffmpeg",
                    {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-i", url, "-t",
                     std::to_string(seconds), "-c", "copy", "-f", "mpegts", out}},
                   options);
  if (!r.status.ok())
    return Status::Error("ffmpeg copy " + url + ": " + r.status.message() + ": " + r.output);
  return Status::Ok();
}

}  // namespace lumra::testing
