// Throughput and CPU cost of the built-in transport-stream reader.
//
// Writes a transport stream of the given size (default 1 GiB) into a
// temporary folder and serves it from a thread of this process on
// 127.0.0.1 (one connection at a time, the body with sendfile). Then, in
// turns within every repetition, copies it into a segment file:
//  - reference: `curl -s --noproxy * -o file URL` (a child process; CPU
//    from its resource usage);
//  - runNativeHTTPIngestSegment with its default options (data synced to
//    disk every 4 s or 32 MiB, from a thread of the ingest's own, and at
//    the end; CPU of this whole process less the server thread's, so that
//    the syncing thread is counted too);
//  - the same without the periodic syncs, to show what they cost or save
//    (the sync at the end stays).
// curl leaves its data in the page cache for the kernel to write out later;
// the ingest's time includes its final sync, and its CPU the write-out its
// syncs do. Neither counts the kernel's own threads (flusher, journal).
// Each copy is checked for its size and removed before the next. Prints
// the median throughput and CPU seconds per GB of each and the ratios to
// curl.
//
// Usage: lumra_ingest_bench [repetitions] [MiB]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "recording/native_ingest.h"
#include "recording/ts_aligner.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using lumra::UniqueFd;
namespace rec = lumra::recording;

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }
double CpuSeconds(const rusage& u) { return Seconds(u.ru_utime) + Seconds(u.ru_stime); }

// A temporary folder removed with its content at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/lumra_ingest_bench_XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// FileServer answers every GET with the whole file, then closes.
class FileServer {
 public:
  explicit FileServer(std::string file) : file_(std::move(file)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/live.ts"; }
  bool ok() const { return port_ != 0; }
  // Connections answered so far, and the CPU seconds this thread used for
  // them; both are updated after each connection.
  int served() const { return served_.load(); }
  double cpu() const { return cpu_.load(); }
  // WaitServed waits (at most 5 s) until more than `count` connections
  // have been answered.
  bool WaitServed(int count) const {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (served_.load() <= count) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  void Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) continue;
      Serve(conn.get());
      conn.reset();
      rusage u{};
      ::getrusage(RUSAGE_THREAD, &u);
      cpu_.store(CpuSeconds(u));
      served_.fetch_add(1);
    }
  }
  void Serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    UniqueFd file(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!file.valid() || ::fstat(file.get(), &st) != 0) return;
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: " +
                              std::to_string(st.st_size) + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(reply.size())) {
      return;
    }
    off_t offset = 0;
    while (offset < st.st_size) {
      if (::sendfile(fd, file.get(), &offset, static_cast<size_t>(st.st_size - offset)) <= 0)
        return;
    }
  }

  const std::string file_;
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<int> served_{0};
  std::atomic<double> cpu_{0};
  std::jthread thread_;
};

// A recording that neither stops nor ends during the copy.
class OpenControl : public rec::SegmentControl {
 public:
  std::stop_token stop_token() const override { return stop_.get_token(); }
  lumra::SteadyTime end() const override { return Clock::now() + std::chrono::hours(1); }
  bool RegisterCancel(std::function<void()>) override { return true; }

 private:
  std::stop_source stop_;
};

struct Run {
  double seconds = 0;
  double cpu = 0;
  bool ok = false;
};

Run Curl(const std::string& url, const std::string& out) {
  std::vector<std::string> args = {"curl", "-s", "--noproxy", "*", "-o", out, url};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Run r;
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return r;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu = CpuSeconds(usage);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// The CPU of the whole process (every thread the ingest uses, also one that
// has ended) less that of the server thread.
Run Ingest(const FileServer& server, const std::string& out, const rec::NativeIngestOptions& o) {
  OpenControl control;
  Run r;
  rusage before{}, after{};
  const int served = server.served();
  const double server_before = server.cpu();
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  rec::SegmentOutcome got = rec::runNativeHTTPIngestSegment(server.url(), out, control, o);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::getrusage(RUSAGE_SELF, &after);
  if (!server.WaitServed(served)) return r;
  // The server's figure may include the end of its connection after
  // `after` was taken; the ingest's share is then slightly understated, by
  // far less than a millisecond.
  r.cpu = CpuSeconds(after) - CpuSeconds(before) - (server.cpu() - server_before);
  r.ok = got.status.ok() && got.source_complete && got.bytes_lost == 0;
  if (!got.status.ok()) std::fprintf(stderr, "ingest: %s\n", got.status.message().c_str());
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const long mib = argc > 2 ? std::max(1L, std::atol(argv[2])) : 1024;
  TempDir dir;
  if (dir.path().empty()) return 1;
  const std::string source = dir.path() + "/source.ts";
  {
    // Whole packets, numbered so that the content is not one repeated page.
    std::string block;
    for (int i = 0; block.size() + rec::kTsPacketSize <= (1 << 20); ++i) {
      std::string p(rec::kTsPacketSize, static_cast<char>(i));
      p[0] = rec::kTsSyncByte;
      block += p;
    }
    UniqueFd f(::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    const int64_t want = static_cast<int64_t>(mib) << 20;
    for (int64_t done = 0; done < want;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(block.size(), want - done));
      if (!f.valid() || ::write(f.get(), block.data(), n) != static_cast<ssize_t>(n)) return 1;
      done += static_cast<int64_t>(n);
    }
  }
  const double gb = static_cast<double>(fs::file_size(source)) / 1e9;
  FileServer server(source);
  if (!server.ok()) return 1;

  rec::NativeIngestOptions no_sync;
  no_sync.sync_interval = std::chrono::hours(1);
  no_sync.sync_bytes = int64_t{1} << 50;
  const std::string out = dir.path() + "/part_00001.ts";
  struct Series {
    const char* name;
    std::function<Run()> run;
    std::vector<double> mbps, cpu_per_gb;
  } series[] = {
      {"curl -o", [&] { return Curl(server.url(), out); }, {}, {}},
      {"native ingest", [&] { return Ingest(server, out, {}); }, {}, {}},
      {"native ingest, no periodic sync", [&] { return Ingest(server, out, no_sync); }, {}, {}},
  };
  for (int rep = 0; rep < reps; ++rep) {
    for (Series& s : series) {
      Run r = s.run();
      std::error_code ec;
      const bool whole = fs::file_size(out, ec) == fs::file_size(source);
      fs::remove(out, ec);
      if (!r.ok || !whole) {
        std::fprintf(stderr, "%s: failed copy\n", s.name);
        return 1;
      }
      s.mbps.push_back(gb * 1000 / r.seconds);
      s.cpu_per_gb.push_back(r.cpu / gb);
    }
  }
  std::printf("%.2f GB from 127.0.0.1, %d repetitions, medians\n", gb, reps);
  std::printf("%-34s %10s %12s %14s %12s\n", "", "MB/s", "x curl", "CPU s per GB", "x curl");
  const double ref_mbps = Median(series[0].mbps), ref_cpu = Median(series[0].cpu_per_gb);
  for (Series& s : series) {
    const double mbps = Median(s.mbps), cpu = Median(s.cpu_per_gb);
    std::printf("%-34s %10.1f %12.3f %14.3f %12.3f\n", s.name, mbps, mbps / ref_mbps, cpu,
                cpu / ref_cpu);
  }
  return 0;
}
