// Memory of the server while it records a live source, beside a plain client
// that receives the same source in the same run.
//
// Starts the server binary with temporary data and recordings folders on a
// free loopback port and serves two live sources from a thread of this
// process on 127.0.0.1:
//  - a transport stream over HTTP, paced at its mux rate (4 Mbit/s, made
//    once by ffmpeg from lavfi testsrc and sine, sent in a loop), which the
//    server records with its built-in reader;
//  - an HLS playlist written live by `ffmpeg -re ... -f hls -hls_time 2` from
//    the same stream into a temporary folder, which the server records
//    through a child ffmpeg (one ffmpeg producer per consumer, so that each
//    starts at the live edge).
// Each recording is started with one line "record <url> <name> now <s>" and
// stopped with "stopRecording" after the window. During each window of
// 20 s (by default) RssAnon, VmRSS and the thread count are read from
// /proc/<pid>/status every 500 ms: of the server, of its capture ffmpeg
// (the child that writes a transport stream to its standard output or into
// the segments folder) and of any other child. The references, in the same
// run and sampled the same way: `curl -s --noproxy * -o file URL` on the
// same live stream, and `ffmpeg -i playlist -c copy -f mpegts out.ts` on a
// fresh live playlist. Prints the medians and maxima, the ratios to the
// references, the goal of 6 MiB RssAnon for the server while it records,
// and where the server's anonymous memory is (from /proc/<pid>/smaps at the
// end of each window: main heap, other malloc arenas, thread stacks, written
// pages of mapped files, other anonymous mappings).
//
// Usage: lumra_recording_rss_bench [server binary] [window seconds]
//   server binary   default: the lumra-server of this build
//   window seconds  default: 20 (5 to 120)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/mutex.h"
#include "bench/common/anon_breakdown.h"
#include "bench/common/bench_process.h"
#include "bench/common/server_under_test.h"
#include "process/child.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace fs = std::filesystem;
using lumra::UniqueFd;
using lumra::benchutil::BenchTempDir;
using lumra::benchutil::PrintAnonBreakdown;
using lumra::benchutil::ReadAnonBreakdown;
using lumra::benchutil::ServerUnderTest;
using lumra::benchutil::StartChild;
using lumra::benchutil::StopChild;
using lumra::process::Child;

constexpr int kMuxBitsPerSecond = 4'000'000;
constexpr int kSourceSeconds = 60;
constexpr size_t kTsPacket = 188;
constexpr milliseconds kSampleEvery{500};
constexpr double kGoalMiB = 6.0;
constexpr int kMaxConnections = 64;

// Set when SIGINT, SIGTERM or SIGHUP came: every wait ends early and the
// run unwinds, stopping its children on the way.
std::atomic<bool> g_interrupted{false};

double MiB(long long kib) { return static_cast<double>(kib) / 1024.0; }

// ---------------------------------------------------------------------------
// /proc readings

// ReadSmall reads a /proc file of at most 4 MiB.
std::string ReadSmall(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string out;
  if (!fd.valid()) return out;
  char buf[16384];
  while (out.size() < (4u << 20)) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct ProcStatus {
  long long rss_anon_kib = 0;
  long long vm_rss_kib = 0;
  int threads = 0;
};

std::optional<ProcStatus> ReadStatus(pid_t pid) {
  const std::string text = ReadSmall("/proc/" + std::to_string(pid) + "/status");
  if (text.empty()) return std::nullopt;
  ProcStatus s;
  bool anon = false;
  std::istringstream in(text);
  std::string line;
  for (int i = 0; i < 200 && std::getline(in, line); ++i) {
    if (line.rfind("RssAnon:", 0) == 0) {
      s.rss_anon_kib = std::atoll(line.c_str() + 8);
      anon = true;
    } else if (line.rfind("VmRSS:", 0) == 0) {
      s.vm_rss_kib = std::atoll(line.c_str() + 6);
    } else if (line.rfind("Threads:", 0) == 0) {
      s.threads = std::atoi(line.c_str() + 8);
    }
  }
  // A zombie has no memory lines.
  if (!anon) return std::nullopt;
  return s;
}

// Children lists the direct children of pid, from every thread's list.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec);
  for (int i = 0; !ec && it != fs::directory_iterator() && i < 1000; it.increment(ec), ++i) {
    std::istringstream in(ReadSmall(it->path().string() + "/children"));
    pid_t child = 0;
    for (int j = 0; j < 1000 && (in >> child); ++j) out.push_back(child);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string Cmdline(pid_t pid) {
  std::string s = ReadSmall("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}

std::string Comm(pid_t pid) {
  std::string s = ReadSmall("/proc/" + std::to_string(pid) + "/comm");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// StartTicks is field 22 of /proc/<pid>/stat: tells a process from a later
// one that got the same pid.
unsigned long long StartTicks(pid_t pid) {
  const std::string s = ReadSmall("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = s.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream in(s.substr(paren + 2));
  std::string field;
  for (int i = 3; i < 22 && (in >> field); ++i) {
  }
  unsigned long long t = 0;
  in >> t;
  return t;
}

std::string LoadAverage() {
  std::string s = ReadSmall("/proc/loadavg");
  std::istringstream in(s);
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// ---------------------------------------------------------------------------
// Sources

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// SourceServer answers on 127.0.0.1: "/live.ts" with the transport stream
// file sent in a loop at its mux rate (for at most 3 source lengths), and
// "/hls/<file>" with that file of the HLS folder, whole. One thread per
// connection, at most kMaxConnections at once; every connection is closed
// after its answer; a peer that stops reading for 5 s is dropped.
class SourceServer {
 public:
  SourceServer(std::string ts_file, std::string hls_dir)
      : ts_file_(std::move(ts_file)), hls_dir_(std::move(hls_dir)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (!listener_.valid() ||
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::jthread([this](std::stop_token stop) { Accept(stop); });
  }
  ~SourceServer() {
    accept_thread_.request_stop();
    if (accept_thread_.joinable()) accept_thread_.join();
    // Connection threads end at their next tick once asked to stop.
    for (Connection& c : connections_) c.thread.request_stop();
    connections_.clear();
  }
  bool ok() const { return port_ != 0; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return accepted_.load(); }

 private:
  void Accept(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) continue;
      // Threads that have answered are joined here; at most
      // kMaxConnections run at once, further peers are closed at once.
      std::erase_if(connections_, [](const Connection& c) { return c.done->load(); });
      if (static_cast<int>(connections_.size()) >= kMaxConnections) continue;
      timeval send_limit{5, 0};
      ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof(send_limit));
      accepted_.fetch_add(1);
      Connection& c = connections_.emplace_back();
      c.done = std::make_shared<std::atomic<bool>>(false);
      c.thread =
          std::jthread([this, done = c.done,
                        fd = std::make_shared<UniqueFd>(std::move(conn))](std::stop_token s) {
            Serve(fd->get(), s);
            done->store(true);
          });
    }
  }

  void Serve(int fd, const std::stop_token& stop) {
    std::string head;
    char buf[4096];
    const auto head_deadline = Clock::now() + seconds(5);
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
      if (stop.stop_requested() || Clock::now() >= head_deadline) return;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    std::istringstream line(head.substr(0, head.find("\r\n")));
    std::string method, target;
    line >> method >> target;
    target = target.substr(0, target.find('?'));
    if (target == "/live.ts") {
      Live(fd, stop);
    } else if (target.rfind("/hls/", 0) == 0 && target.find('/', 5) == std::string::npos &&
               target.find("..") == std::string::npos && target.size() > 5) {
      File(fd, hls_dir_ + "/" + target.substr(5));
    } else {
      static constexpr char kNotFound[] =
          "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      SendAll(fd, kNotFound, sizeof(kNotFound) - 1);
    }
  }

  void File(int fd, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) body.clear();
    const bool playlist = path.ends_with(".m3u8");
    std::string reply;
    if (!fs::exists(path)) {
      reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
      reply = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") +
              (playlist ? "application/vnd.apple.mpegurl" : "video/mp2t") +
              "\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n" + body;
    }
    SendAll(fd, reply.data(), reply.size());
  }

  // Live sends the file in a loop, as many whole packets as are due at the
  // mux rate, every 20 ms.
  void Live(int fd, const std::stop_token& stop) {
    static constexpr char kHead[] =
        "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nConnection: close\r\n\r\n";
    if (!SendAll(fd, kHead, sizeof(kHead) - 1)) return;
    UniqueFd file(::open(ts_file_.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || st.st_size < 1) return;
    const auto size = static_cast<unsigned long long>(st.st_size);
    const double bytes_per_second = kMuxBitsPerSecond / 8.0;
    const auto start = Clock::now();
    const auto end = start + seconds(3 * kSourceSeconds);
    unsigned long long sent = 0;
    std::vector<char> chunk(64 * 1024);
    for (auto tick = start; !stop.stop_requested() && Clock::now() < end;) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      auto due = static_cast<unsigned long long>(elapsed * bytes_per_second);
      due -= due % kTsPacket;
      while (sent < due) {
        const unsigned long long at = sent % size;
        const size_t n = static_cast<size_t>(std::min<unsigned long long>(
            {due - sent, size - at, static_cast<unsigned long long>(chunk.size())}));
        const ssize_t got = ::pread(file.get(), chunk.data(), n, static_cast<off_t>(at));
        if (got <= 0 || !SendAll(fd, chunk.data(), static_cast<size_t>(got))) return;
        sent += static_cast<unsigned long long>(got);
      }
      tick += milliseconds(20);
      std::this_thread::sleep_until(tick);
    }
  }

  const std::string ts_file_;
  const std::string hls_dir_;
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  struct Connection {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Connection> connections_;  // accept thread only, then the destructor
  std::jthread accept_thread_;
};

// ---------------------------------------------------------------------------
// Processes

// Command sends one line to the server and returns its reply ("" on failure).
std::string Command(int port, const std::string& line) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  timeval limit{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    return "";
  }
  const std::string text = line + "\n";
  if (!SendAll(fd.get(), text.data(), text.size())) return "";
  std::string reply;
  char buf[1024];
  for (int i = 0; i < 1000 && reply.size() < 65536; ++i) {
    ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply;
}

// WaitNotRecording polls "isRecording" until the server answers "FALSE".
bool WaitNotRecording(int port, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline && !g_interrupted.load()) {
    if (Command(port, "isRecording") == "FALSE\n") return true;
    std::this_thread::sleep_for(milliseconds(200));
  }
  return false;
}

// ---------------------------------------------------------------------------
// Sampling

struct Series {
  std::vector<double> values;  // MiB
  void Add(long long kib) { values.push_back(MiB(kib)); }
  bool empty() const { return values.empty(); }
  double Median() const {
    if (values.empty()) return 0;
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double Max() const {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  }
};

struct Window {
  Series anon, rss, threads;
  Series capture_anon;         // the server's capture ffmpeg
  Series server_plus_capture;  // both, read at the same tick
  Series other_children_anon;  // any other children of the server, summed per tick
  std::map<std::string, int> other_children_seen;            // comm -> ticks seen
  std::optional<lumra::benchutil::AnonBreakdown> breakdown;  // at the end of the window
};

// Children of the server seen while sampling, killed at the end if the
// server left them behind.
struct SeenChild {
  pid_t pid;
  unsigned long long start;
};
std::vector<SeenChild> g_seen_children;

// Sample reads pid (and with children, its direct children) every 500 ms
// for the window. Ends early when pid is gone.
Window Sample(pid_t pid, milliseconds window, bool children, bool breakdown) {
  Window w;
  const int count = static_cast<int>(window / kSampleEvery);
  const auto start = Clock::now();
  const auto deadline = start + window + seconds(2);
  for (int i = 0; i < count && Clock::now() < deadline && !g_interrupted.load(); ++i) {
    std::this_thread::sleep_until(start + kSampleEvery * (i + 1));
    std::optional<ProcStatus> s = ReadStatus(pid);
    if (!s) break;
    w.anon.Add(s->rss_anon_kib);
    w.rss.Add(s->vm_rss_kib);
    w.threads.values.push_back(s->threads);
    if (!children) continue;
    long long capture = -1, others = 0;
    for (pid_t c : Children(pid)) {
      std::optional<ProcStatus> cs = ReadStatus(c);
      if (!cs) continue;
      const unsigned long long started = StartTicks(c);
      if (std::none_of(g_seen_children.begin(), g_seen_children.end(),
                       [&](const SeenChild& x) { return x.pid == c && x.start == started; })) {
        g_seen_children.push_back({c, started});
      }
      const std::string cmdline = Cmdline(c);
      if (capture < 0 && (cmdline.find("-f mpegts pipe:1") != std::string::npos ||
                          cmdline.find("_parts/") != std::string::npos)) {
        capture = cs->rss_anon_kib;
      } else {
        others += cs->rss_anon_kib;
        ++w.other_children_seen[Comm(c)];
      }
    }
    if (capture >= 0) {
      w.capture_anon.Add(capture);
      w.server_plus_capture.Add(s->rss_anon_kib + capture);
    }
    if (others > 0) w.other_children_anon.Add(others);
  }
  if (breakdown) w.breakdown = ReadAnonBreakdown(pid);
  return w;
}

// KillLeftChildren kills children of the server that are still alive (the
// same processes: pid and start time) after it ended. This process is their
// subreaper, so ReapAll collects them.
void KillLeftChildren() {
  for (const SeenChild& c : g_seen_children) {
    if (StartTicks(c.pid) == c.start && c.start != 0) ::kill(c.pid, SIGKILL);
  }
}

void ReapAll() {
  const auto deadline = Clock::now() + seconds(5);
  while (Clock::now() < deadline) {
    const pid_t got = ::waitpid(-1, nullptr, WNOHANG);
    if (got < 0) return;  // no children left
    if (got == 0) std::this_thread::sleep_for(milliseconds(20));
  }
}

long long TsBytesUnder(const std::string& dir) {
  long long total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec);
  for (int i = 0; !ec && it != fs::recursive_directory_iterator() && i < 100000;
       it.increment(ec), ++i) {
    if (it->is_regular_file(ec) && it->path().extension() == ".ts") {
      total += static_cast<long long>(it->file_size(ec));
    }
  }
  return total;
}

void PrintLine(const char* name, const Series& s) {
  if (s.empty()) {
    std::printf("  %-44s no samples\n", name);
    return;
  }
  std::printf("  %-44s median %7.2f MiB  max %7.2f MiB  (%zu samples)\n", name, s.Median(), s.Max(),
              s.values.size());
}

void PrintRatio(const char* name, const Series& a, const Series& ref) {
  if (a.empty() || ref.empty() || ref.Median() <= 0 || ref.Max() <= 0) {
    std::printf("  %-44s n/a\n", name);
    return;
  }
  std::printf("  %-44s median %6.2fx     max %6.2fx\n", name, a.Median() / ref.Median(),
              a.Max() / ref.Max());
}

// WaitForPlaylist waits until the live playlist lists at least two segments.
bool WaitForPlaylist(const std::string& path, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline && !g_interrupted.load()) {
    const std::string text = ReadSmall(path);
    size_t segments = 0;
    for (size_t at = text.find("#EXTINF"); at != std::string::npos && segments < 1000;
         at = text.find("#EXTINF", at + 1)) {
      ++segments;
    }
    if (segments >= 2) return true;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return false;
}

std::unique_ptr<Child> StartHlsProducer(const std::string& source, const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  return StartChild("ffmpeg",
                    {"-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-i", source, "-c",
                     "copy", "-f", "hls", "-hls_time", "2", "-hls_list_size", "6", "-hls_flags",
                     "delete_segments+temp_file", dir + "/live.m3u8"});
}

int Run(const std::string& binary, milliseconds window) {
  BenchTempDir tmp("lumra_rss_bench_");
  if (tmp.path().empty()) return 1;
  const std::string source = tmp.Sub("source.ts");
  const std::string hls_dir = tmp.Sub("hls");
  const std::string data = tmp.Sub("data");
  const std::string rec = tmp.Sub("recordings");
  std::error_code ec;
  fs::create_directories(data, ec);
  fs::create_directories(rec, ec);
  fs::create_directories(hls_dir, ec);

  std::printf("load average at start: %s\n", LoadAverage().c_str());
  {
    // 4 Mbit/s constant mux rate, a key frame every 2 s.
    auto gen = StartChild("ffmpeg", {"-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-nostdin",
                                     "-y",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc=size=1280x720:rate=25",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "sine=frequency=1000:sample_rate=48000",
                                     "-t",
                                     std::to_string(kSourceSeconds),
                                     "-c:v",
                                     "libx264",
                                     "-preset",
                                     "ultrafast",
                                     "-g",
                                     "50",
                                     "-b:v",
                                     "3M",
                                     "-maxrate",
                                     "3M",
                                     "-bufsize",
                                     "1.5M",
                                     "-c:a",
                                     "aac",
                                     "-b:a",
                                     "128k",
                                     "-muxrate",
                                     std::to_string(kMuxBitsPerSecond),
                                     "-f",
                                     "mpegts",
                                     source});
    lumra::Status exit;
    bool ended = false;
    const auto deadline = Clock::now() + seconds(120);
    while (gen && !ended && Clock::now() < deadline && !g_interrupted.load()) {
      ended = gen->WaitUntil(Clock::now() + milliseconds(200), &exit);
    }
    if (!ended || !exit.ok()) {
      std::fprintf(stderr, "could not make the source stream\n");
      StopChild(gen, milliseconds(3000));
      return 1;
    }
  }
  SourceServer sources(source, hls_dir);
  if (!sources.ok()) return 1;
  const std::string ts_url = sources.url("/live.ts");
  const std::string hls_url = sources.url("/hls/live.m3u8");

  // References first, with no server running.
  Window curl_w;
  long long curl_bytes = 0;
  {
    const std::string out = tmp.Sub("curl.ts");
    auto curl = StartChild("curl", {"-s", "--noproxy", "*", "-o", out, ts_url});
    if (!curl) return 1;
    curl_w = Sample(curl->pid(), window, false, false);
    StopChild(curl, milliseconds(3000));
    curl_bytes = static_cast<long long>(fs::file_size(out, ec));
    fs::remove(out, ec);
  }
  Window ffmpeg_w;
  long long ffmpeg_bytes = 0;
  {
    auto producer = StartHlsProducer(source, hls_dir);
    if (!producer || !WaitForPlaylist(hls_dir + "/live.m3u8", seconds(20))) {
      std::fprintf(stderr, "the live playlist did not start\n");
      StopChild(producer, milliseconds(3000));
      return 1;
    }
    const std::string out = tmp.Sub("ffmpeg.ts");
    auto ff = StartChild("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", hls_url,
                                    "-c", "copy", "-f", "mpegts", out});
    if (!ff) {
      StopChild(producer, milliseconds(3000));
      return 1;
    }
    ffmpeg_w = Sample(ff->pid(), window, false, false);
    StopChild(ff, milliseconds(3000));
    StopChild(producer, milliseconds(3000));
    ffmpeg_bytes = static_cast<long long>(fs::file_size(out, ec));
    fs::remove(out, ec);
  }

  Window idle_w, ts_w, hls_w;
  long long ts_bytes = 0, hls_bytes = 0;
  int status = 0;
  {
    ServerUnderTest server(binary, data, rec);
    const int port = server.WaitListening(seconds(60), g_interrupted);
    if (port == 0) {
      std::fprintf(stderr, "no listening line; the server wrote:\n%s\n", server.output().c_str());
      return 1;
    }
    const int record_seconds = static_cast<int>(window / seconds(1)) + 30;
    // Idle: a few seconds after the listening line.
    idle_w = Sample(server.pid(), seconds(3), true, true);

    std::string reply =
        Command(port, "record " + ts_url + " rss_ts now " + std::to_string(record_seconds));
    if (reply != "SUCCESS\n") {
      std::fprintf(stderr, "record (ts) answered \"%s\"\n", reply.c_str());
      status = 1;
    } else {
      ts_w = Sample(server.pid(), window, true, true);
      ts_bytes = TsBytesUnder(rec);
      Command(port, "stopRecording");
      if (!WaitNotRecording(port, seconds(60))) status = 1;
    }

    std::unique_ptr<Child> producer;
    if (status == 0) {
      producer = StartHlsProducer(source, hls_dir);
      if (!producer || !WaitForPlaylist(hls_dir + "/live.m3u8", seconds(20))) status = 1;
    }
    if (status == 0) {
      const long long before = TsBytesUnder(rec);
      reply = Command(port, "record " + hls_url + " rss_hls now " + std::to_string(record_seconds));
      if (reply != "SUCCESS\n") {
        std::fprintf(stderr, "record (hls) answered \"%s\"\n", reply.c_str());
        status = 1;
      } else {
        hls_w = Sample(server.pid(), window, true, true);
        hls_bytes = TsBytesUnder(rec) - before;
        Command(port, "stopRecording");
        if (!WaitNotRecording(port, seconds(60))) status = 1;
      }
    }
    StopChild(producer, milliseconds(3000));
    if (status != 0) std::fprintf(stderr, "server output:\n%s\n", server.output().c_str());
  }
  KillLeftChildren();
  ReapAll();

  const double secs = std::chrono::duration<double>(window).count();
  std::printf("load average at end: %s\n", LoadAverage().c_str());
  std::printf(
      "sources on 127.0.0.1: TS %d kbit/s mux rate, HLS of the same with 2 s segments; "
      "windows of %.0f s, one reading every %lld ms\n",
      kMuxBitsPerSecond / 1000, secs, static_cast<long long>(kSampleEvery.count()));
  std::printf("\nserver idle (3 s after the listening line), %d threads\n",
              idle_w.threads.empty() ? 0 : static_cast<int>(idle_w.threads.Max()));
  PrintLine("server RssAnon", idle_w.anon);
  PrintLine("server VmRSS", idle_w.rss);

  std::printf("\nTS over HTTP: server (built-in reader) vs curl -o; received %.1f MB vs %.1f MB\n",
              static_cast<double>(ts_bytes) / 1e6, static_cast<double>(curl_bytes) / 1e6);
  PrintLine("server RssAnon", ts_w.anon);
  PrintLine("server VmRSS", ts_w.rss);
  std::printf("  %-44s median %4.0f  max %4.0f\n", "server threads", ts_w.threads.Median(),
              ts_w.threads.Max());
  PrintLine("curl RssAnon", curl_w.anon);
  PrintLine("curl VmRSS", curl_w.rss);
  PrintRatio("RssAnon server / curl", ts_w.anon, curl_w.anon);
  PrintRatio("VmRSS server / curl", ts_w.rss, curl_w.rss);
  if (ts_w.other_children_seen.empty()) std::printf("  (no child of the server seen)\n");
  if (!ts_w.other_children_anon.empty())
    PrintLine("other children of the server", ts_w.other_children_anon);

  std::printf(
      "\nHLS: server (child ffmpeg) vs ffmpeg -i playlist -c copy; received %.1f MB vs "
      "%.1f MB\n",
      static_cast<double>(hls_bytes) / 1e6, static_cast<double>(ffmpeg_bytes) / 1e6);
  PrintLine("server RssAnon", hls_w.anon);
  PrintLine("server VmRSS", hls_w.rss);
  std::printf("  %-44s median %4.0f  max %4.0f\n", "server threads", hls_w.threads.Median(),
              hls_w.threads.Max());
  PrintLine("its capture ffmpeg RssAnon", hls_w.capture_anon);
  PrintLine("server + capture ffmpeg RssAnon", hls_w.server_plus_capture);
  PrintLine("ffmpeg direct RssAnon", ffmpeg_w.anon);
  PrintLine("ffmpeg direct VmRSS", ffmpeg_w.rss);
  PrintRatio("RssAnon server / ffmpeg direct", hls_w.anon, ffmpeg_w.anon);
  PrintRatio("RssAnon capture ffmpeg / ffmpeg direct", hls_w.capture_anon, ffmpeg_w.anon);
  PrintRatio("RssAnon (server + capture) / ffmpeg direct", hls_w.server_plus_capture,
             ffmpeg_w.anon);
  PrintRatio("RssAnon server / curl (TS reference)", hls_w.anon, curl_w.anon);
  if (!hls_w.other_children_anon.empty())
    PrintLine("other children of the server", hls_w.other_children_anon);
  for (const Window* w : {&ts_w, &hls_w}) {
    for (const auto& [comm, ticks] : w->other_children_seen) {
      std::printf("  (other child seen: %s, %d readings)\n", comm.c_str(), ticks);
    }
  }

  if (ts_w.anon.empty() || hls_w.anon.empty() || g_interrupted.load()) {
    std::printf("\ngoal: server RssAnon under %.0f MiB while recording: not measured\n", kGoalMiB);
  } else {
    const double worst = std::max(ts_w.anon.Max(), hls_w.anon.Max());
    std::printf(
        "\ngoal: server RssAnon under %.0f MiB while recording: %s (max %.2f MiB TS, "
        "%.2f MiB HLS)\n",
        kGoalMiB, worst < kGoalMiB ? "met" : "NOT met", ts_w.anon.Max(), hls_w.anon.Max());
  }
  std::printf("\nserver anonymous memory by kind (/proc/<pid>/smaps):\n");
  if (idle_w.breakdown) PrintAnonBreakdown("idle", *idle_w.breakdown);
  if (ts_w.breakdown) PrintAnonBreakdown("end of TS window", *ts_w.breakdown);
  if (hls_w.breakdown) PrintAnonBreakdown("end of HLS window", *hls_w.breakdown);

  if (ts_bytes <= 0 || hls_bytes <= 0 || curl_bytes <= 0 || ffmpeg_bytes <= 0) {
    std::fprintf(stderr, "a recording or reference received nothing: figures are not valid\n");
    status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : LUMRA_SERVER_BINARY;
  const int window_s = argc > 2 ? std::clamp(std::atoi(argv[2]), 5, 120) : 20;
  lumra::benchutil::IsolateServerEnvironment();
  lumra::benchutil::StopSignalWatcher watcher(g_interrupted);
  // Children that the server leaves behind become ours, so that they can be
  // reaped.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (::access(binary.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no server binary at %s: build it first\n", binary.c_str());
    return 2;
  }
  int status = Run(binary, seconds(window_s));
  KillLeftChildren();
  ReapAll();
  if (g_interrupted.load()) {
    std::fprintf(stderr, "interrupted: the figures above are incomplete\n");
    status = 130;
  }
  return status;
}
