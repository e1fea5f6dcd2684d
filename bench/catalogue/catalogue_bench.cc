// Time and memory of the recordings listing on a large recordings directory,
// beside one stat per file of the same directory, measured in the same run.
//
// Makes a recordings directory of N recordings (10,000 by default) in a
// temporary directory: for each a small transport stream file
// "Channel<c>_Programme<n>_20240101_200000.ts" (a few KB of null packets),
// its metadata sidecar ".meta.json" (written by the library's own encoder:
// titles, an overview, a duration, on every third the picture's file name)
// and a snapshot picture ".jpg"; every tenth also has an ".mp4" of the same
// base name (the ".ts" is listed), every fourth a logo file "_logo.png"
// named in its sidecar, every twentieth a remote logo URL with no
// downloaded file. Starts the server binary on it (a free loopback port, a
// fresh data directory) and times, in several rounds:
//  - "listRecordings" on the line protocol, connect to the last byte;
//  - GET /api/recordings (a JSON array);
//  - GET /api/status (which counts the recordings: one directory read);
// and, in the same rounds, the references, one stat per file of the same
// directory:
//  - `find DIR -mindepth 1 -maxdepth 1 -printf '%s %f\n'` as a child
//    process, start to exit (its output read through a pipe);
//  - the same listing in this process: readdir and fstatat.
// The steps take turns in every round, each round starting one step later,
// so that a change in the machine's load touches all of them alike. Every
// connection comes from its own loopback source address (127.0.60.x), so
// that the server's per-address admission never refuses one. Every reply is
// checked (the count of recordings, the HTTP head and length).
//
// The server's RssAnon is read before the listings, sampled every 3 ms
// during them and read right after; its CPU time per request is the growth
// of the run times of its threads (/proc/<pid>/task/*/schedstat), and the
// whole phase is cross-checked with the process's CPU ticks.
//
// A second phase removes the picture of every tenth recording and starts a
// fresh server on the same directory: each listing then also queues a
// background snapshot for each of those (ffmpeg, two at a time; the files
// are no real video, so each capture fails after its series of attempts),
// and the rounds are timed while that queue runs.
//
// Usage: lumra_catalogue_bench [server binary] [rounds] [recordings]
//   server binary  default: the lumra-server of this build
//   rounds         default: 7 (3 to 50)
//   recordings     default: 10000 (100 to 50000)
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/mutex.h"
#include "bench/common/address_pool.h"
#include "bench/common/bench_process.h"
#include "bench/common/exchange.h"
#include "bench/common/proc_stats.h"
#include "bench/common/series.h"
#include "bench/common/server_under_test.h"
#include "library/metadata.h"
#include "process/child.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace fs = std::filesystem;
using lumra::Mutex;
using lumra::MutexLock;
using lumra::UniqueFd;
using lumra::benchutil::AddressPool;
using lumra::benchutil::BenchTempDir;
using lumra::benchutil::Reply;
using lumra::benchutil::Series;
using lumra::benchutil::ServerUnderTest;
using lumra::benchutil::StartChild;
using lumra::benchutil::StopChild;
using lumra::process::Child;

constexpr char kListRequest[] = "listRecordings\n";
constexpr char kRecordingsRequest[] =
    "GET /api/recordings HTTP/1.1\r\nHost: 192.168.1.20:9090\r\n\r\n";
constexpr char kStatusRequest[] = "GET /api/status HTTP/1.1\r\nHost: 192.168.1.20:9090\r\n\r\n";
constexpr milliseconds kSampleEvery{3};
constexpr milliseconds kRequestLimit{60'000};
constexpr size_t kMaxReplyBytes = 512u << 20;
constexpr double kGoalRatio = 3.0;
// Every tenth recording loses its picture in the second phase.
constexpr int kNoPictureEvery = 10;
constexpr int kNoPictureRemainder = 5;

// Set when SIGINT, SIGTERM or SIGHUP came: every wait ends early and the
// run unwinds, stopping its children on the way.
std::atomic<bool> g_interrupted{false};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double MiB(long long kib) { return static_cast<double>(kib) / 1024.0; }

// ---------------------------------------------------------------------------
// The recordings directory

std::string BaseName(int i) {
  char buf[96];
  std::snprintf(buf, sizeof(buf), "Channel%d_Programme%05d_20240101_200000", 1 + i % 40, i);
  return buf;
}

bool WriteSmallFile(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  return fd.valid() && lumra::WriteAll(fd.get(), data).ok();
}

struct Fixture {
  int recordings = 0;
  long long entries = 0;  // files in the directory
  long long bytes = 0;
  int mp4 = 0;
  int logo_files = 0;
  int remote_logos = 0;
};

// MakeRecordings fills dir with `count` recordings as described at the top.
std::optional<Fixture> MakeRecordings(const std::string& dir, int count) {
  // 20 transport stream null packets; a JPEG and a PNG signature with
  // filler, enough for the server's "not empty" test of a picture.
  std::string ts;
  for (int p = 0; p < 20; ++p) {
    std::string packet(188, '\xff');
    packet[0] = 0x47;
    packet[1] = 0x1f;
    packet[2] = '\xff';
    packet[3] = 0x10;
    ts += packet;
  }
  std::string jpg = "\xff\xd8\xff\xe0" + std::string(1500, '\0') + "\xff\xd9";
  std::string png = "\x89PNG\r\n\x1a\n" + std::string(600, '\0');
  std::string mp4(2048, '\0');
  const std::string overview =
      "An evening programme recorded from the channel's live stream, with a description long "
      "enough to look like a real guide entry: cast, plot and a line about the series.";

  Fixture f;
  auto write = [&](const std::string& name, std::string_view data) {
    if (!WriteSmallFile(dir + "/" + name, data)) return false;
    ++f.entries;
    f.bytes += static_cast<long long>(data.size());
    return true;
  };
  for (int i = 1; i <= count && !g_interrupted.load(); ++i) {
    const std::string base = BaseName(i);
    lumra::library::recordingMetadata m;
    m.Overview = overview;
    m.ChannelTitle = "Channel " + std::to_string(1 + i % 40);
    m.ProgramTitle = "Programme " + std::to_string(i);
    m.DurationSeconds = 3600 + i % 1800;
    if (i % 3 == 0) m.SnapshotFilename = base + ".jpg";
    if (i % 4 == 0) {
      m.Logo = base + "_logo.png";
      if (!write(m.Logo, png)) return std::nullopt;
      ++f.logo_files;
    } else if (i % 20 == 1) {
      m.Logo = "http://127.0.0.1:1/logos/channel" + std::to_string(1 + i % 40) + ".png";
      ++f.remote_logos;
    }
    const std::optional<std::string> json = lumra::library::EncodeMetadataJSON(m);
    if (!json || !write(base + ".ts", ts) || !write(base + ".meta.json", *json) ||
        !write(base + ".jpg", jpg)) {
      return std::nullopt;
    }
    if (i % 10 == 3) {
      if (!write(base + ".mp4", mp4)) return std::nullopt;
      ++f.mp4;
    }
    ++f.recordings;
  }
  if (f.recordings != count) return std::nullopt;
  return f;
}

// RemoveSomePictures removes the picture of every tenth recording and
// returns how many it removed.
int RemoveSomePictures(const std::string& dir, int count) {
  int removed = 0;
  for (int i = 1; i <= count; ++i) {
    if (i % kNoPictureEvery != kNoPictureRemainder) continue;
    if (::unlink((dir + "/" + BaseName(i) + ".jpg").c_str()) == 0) ++removed;
  }
  return removed;
}

// ---------------------------------------------------------------------------
// /proc readings of the server

// ThreadsRunNs sums the run time of every live thread of pid
// (/proc/<pid>/task/*/schedstat, first field, nanoseconds); -1 when it
// cannot be read.
long long ThreadsRunNs(pid_t pid) {
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(task_dir.c_str());
  if (d == nullptr) return -1;
  long long total = 0;
  int threads = 0;
  for (int i = 0; i < 10000; ++i) {
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (e->d_name[0] == '.') continue;
    lumra::Result<std::string> text = lumra::ReadFile(task_dir + "/" + e->d_name + "/schedstat");
    if (!text) continue;  // the thread ended meanwhile
    total += std::atoll(text->c_str());
    ++threads;
  }
  ::closedir(d);
  return threads > 0 ? total : -1;
}

// RssSampler reads the server's RssAnon every kSampleEvery on a thread of
// its own: the peak over its whole life, and the peak within a window
// opened by Begin and closed by End. Every 100th sample also counts the
// server's direct children (its ffmpeg snapshots).
class RssSampler {
 public:
  explicit RssSampler(pid_t pid) : pid_(pid) {
    thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  }
  ~RssSampler() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  RssSampler(const RssSampler&) = delete;
  RssSampler& operator=(const RssSampler&) = delete;

  void Begin() {
    MutexLock lock(mu_);
    window_peak_kib_ = 0;
  }
  long long End() {
    // One more reading, so that a request shorter than the interval still
    // has one taken after its last byte.
    Take();
    MutexLock lock(mu_);
    return window_peak_kib_;
  }
  long long peak_kib() {
    MutexLock lock(mu_);
    return peak_kib_;
  }
  long long samples() {
    MutexLock lock(mu_);
    return samples_;
  }
  int max_children() {
    MutexLock lock(mu_);
    return max_children_;
  }

 private:
  void Take() {
    lumra::Result<long long> kib = lumra::benchutil::RssAnonKiB(pid_);
    if (!kib) return;
    MutexLock lock(mu_);
    window_peak_kib_ = std::max(window_peak_kib_, *kib);
    peak_kib_ = std::max(peak_kib_, *kib);
    ++samples_;
  }
  void Loop(const std::stop_token& stop) {
    // At most 20 minutes of samples.
    for (long long i = 0; i < 400'000 && !stop.stop_requested(); ++i) {
      Take();
      if (i % 100 == 0) {
        const int children = static_cast<int>(lumra::benchutil::ChildPids(pid_).size());
        MutexLock lock(mu_);
        max_children_ = std::max(max_children_, children);
      }
      std::this_thread::sleep_for(kSampleEvery);
    }
  }

  const pid_t pid_;
  Mutex mu_;
  long long window_peak_kib_ GUARDED_BY(mu_) = 0;
  long long peak_kib_ GUARDED_BY(mu_) = 0;
  long long samples_ GUARDED_BY(mu_) = 0;
  int max_children_ GUARDED_BY(mu_) = 0;
  std::jthread thread_;
};

// ---------------------------------------------------------------------------
// Requests

size_t CountOf(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// CheckLines: one JSON object per line, one line per recording. With full,
// every line is parsed.
std::string CheckLines(const std::string& reply, int recordings, bool full) {
  const size_t lines = CountOf(reply, "\n");
  if (lines != static_cast<size_t>(recordings) || !reply.starts_with("{\"url\":\"http://")) {
    return "listRecordings gave " + std::to_string(lines) + " lines, expected " +
           std::to_string(recordings) + "; starts: " + reply.substr(0, 200);
  }
  if (full) {
    size_t at = 0;
    for (int i = 0; i < recordings; ++i) {
      const size_t end = reply.find('\n', at);
      const auto line = nlohmann::json::parse(reply.begin() + static_cast<long>(at),
                                              reply.begin() + static_cast<long>(end), nullptr,
                                              /*allow_exceptions=*/false);
      if (!line.is_object() || !line.contains("url")) {
        return "line " + std::to_string(i + 1) +
               " is no recording: " + reply.substr(at, std::min<size_t>(200, end - at));
      }
      at = end + 1;
    }
  }
  return "";
}

// HTTPBody checks the head (200, a Content-Length equal to the body's
// length) and returns the body, or nullopt with *error set.
std::optional<std::string_view> HTTPBody(const std::string& reply, std::string* error) {
  const size_t end = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/1.1 200 ") || end == std::string::npos) {
    *error = "not a 200 reply: " + reply.substr(0, 200);
    return std::nullopt;
  }
  const std::string_view head(reply.data(), end);
  const size_t cl = head.find("Content-Length: ");
  const std::string_view body = std::string_view(reply).substr(end + 4);
  if (cl == std::string_view::npos ||
      std::strtoull(reply.c_str() + cl + 16, nullptr, 10) != body.size()) {
    *error = "Content-Length does not match the body of " + std::to_string(body.size()) +
             " bytes: " + std::string(head);
    return std::nullopt;
  }
  return body;
}

// CheckRecordings: a JSON array of one object per recording. With full,
// the body is parsed.
std::string CheckRecordings(const std::string& reply, int recordings, bool full) {
  std::string error;
  const std::optional<std::string_view> body = HTTPBody(reply, &error);
  if (!body) return error;
  const size_t objects = CountOf(*body, "{\"url\":\"http://192.168.1.20:9090/recordings/");
  if (objects != static_cast<size_t>(recordings) || !body->starts_with("[")) {
    return "GET /api/recordings gave " + std::to_string(objects) + " recordings, expected " +
           std::to_string(recordings);
  }
  if (full) {
    const auto doc = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_array() || doc.size() != static_cast<size_t>(recordings)) {
      return "GET /api/recordings is no array of " + std::to_string(recordings);
    }
  }
  return "";
}

std::string CheckStatus(const std::string& reply, int recordings) {
  std::string error;
  const std::optional<std::string_view> body = HTTPBody(reply, &error);
  if (!body) return error;
  const auto doc = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !doc.contains("recordings") || doc["recordings"] != recordings) {
    return "GET /api/status does not count " + std::to_string(recordings) +
           " recordings: " + std::string(body->substr(0, 300));
  }
  return "";
}

// ---------------------------------------------------------------------------
// The references: one stat per file of the directory

struct Reference {
  std::string error;
  double ms = 0;
  double cpu_ms = 0;
  long long entries = 0;
};

double ChildrenCpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double ThreadCpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// RunFind runs find over dir and counts its lines; its CPU time is what the
// reaped children of this process gained meanwhile (find is the only one
// reaped then).
Reference RunFind(const std::string& dir) {
  Reference r;
  const double cpu_before = ChildrenCpuMs();
  const auto start = Clock::now();
  const auto deadline = start + kRequestLimit;
  std::unique_ptr<Child> find =
      StartChild("find", {dir, "-mindepth", "1", "-maxdepth", "1", "-printf", "%s %f\\n"},
                 lumra::process::Output::kCombined);
  if (!find) {
    r.error = "cannot start find";
    return r;
  }
  UniqueFd out = find->TakeStdout();
  std::vector<char> buf(256 * 1024);
  std::string first;
  for (long long i = 0; i < 10'000'000; ++i) {
    if (Clock::now() >= deadline || g_interrupted.load()) {
      r.error = "find did not end within the time limit";
      return r;
    }
    pollfd p{out.get(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::read(out.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (first.size() < 200)
      first.append(buf.data(), static_cast<size_t>(std::min<ssize_t>(n, 200)));
    r.entries += static_cast<long long>(std::count(buf.data(), buf.data() + n, '\n'));
  }
  lumra::Status exit;
  if (!find->WaitUntil(deadline, &exit) || !exit.ok()) {
    r.error = "find failed: " + exit.message() + "; it wrote: " + first;
    return r;
  }
  r.ms = Ms(Clock::now() - start);
  r.cpu_ms = ChildrenCpuMs() - cpu_before;
  return r;
}

// ReaddirStat lists dir in this process as find does: one fstatat per
// entry, and a line "<size> <name>" for each.
Reference ReaddirStat(const std::string& dir) {
  Reference r;
  const double cpu_before = ThreadCpuMs();
  const auto start = Clock::now();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    r.error = "opendir " + dir + ": " + std::strerror(errno);
    return r;
  }
  std::string text;
  for (long long i = 0; i < 10'000'000; ++i) {
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    text += std::to_string(st.st_size);
    text += ' ';
    text += e->d_name;
    text += '\n';
    ++r.entries;
  }
  ::closedir(d);
  r.ms = Ms(Clock::now() - start);
  r.cpu_ms = ThreadCpuMs() - cpu_before;
  return r;
}

// ---------------------------------------------------------------------------
// One phase: a server on the directory, warm-up, rounds

enum Step { kLine, kHTTP, kStatus, kFind, kReaddir, kSteps };

constexpr std::array<const char*, kSteps> kStepNames = {
    "listRecordings (line protocol)", "GET /api/recordings", "GET /api/status",
    "baseline: find -printf '%s %f\\n'", "baseline: readdir+fstatat here"};

struct Figures {
  std::array<Series, kSteps> ms;
  std::array<Series, kSteps> cpu_ms;         // server CPU for requests; the lister's own otherwise
  std::array<long long, kSteps> peak_kib{};  // server RssAnon within the step's windows
  std::array<size_t, kSteps> reply_bytes{};
  double first_listing_ms = 0;
  long long rss_before_kib = 0;
  long long rss_after_kib = 0;
  long long rss_peak_kib = 0;
  long long samples = 0;
  int max_children = 0;
  double phase_cpu_s = 0;  // server CPU ticks over warm-up and rounds
  int requests = 0;
  long long entries = 0;
  long long log_bytes = 0;
};

class Phase {
 public:
  Phase(AddressPool& pool, uint16_t port, pid_t pid, std::string dir, int recordings,
        long long entries_slack, RssSampler& sampler, Figures& f)
      : pool_(pool),
        port_(port),
        pid_(pid),
        dir_(std::move(dir)),
        recordings_(recordings),
        entries_slack_(entries_slack),
        sampler_(sampler),
        f_(f) {}

  // Run does one step; the figures are kept when record is set. Returns
  // the error, empty when the step worked.
  std::string Run(Step step, bool record, bool full_check) {
    if (step == kFind || step == kReaddir) {
      const Reference ref = step == kFind ? RunFind(dir_) : ReaddirStat(dir_);
      if (!ref.error.empty()) return ref.error;
      // A running snapshot capture may have its temporary picture beside
      // the recordings for a moment.
      if (ref.entries < f_.entries || ref.entries > f_.entries + entries_slack_) {
        return std::string(kStepNames[step]) + " saw " + std::to_string(ref.entries) +
               " entries, expected " + std::to_string(f_.entries);
      }
      if (record) {
        f_.ms[step].Add(ref.ms);
        f_.cpu_ms[step].Add(ref.cpu_ms);
      }
      return "";
    }
    const char* request =
        step == kLine ? kListRequest : (step == kHTTP ? kRecordingsRequest : kStatusRequest);
    const long long run_before = ThreadsRunNs(pid_);
    sampler_.Begin();
    const Reply reply = lumra::benchutil::Exchange(pool_, port_, request, g_interrupted,
                                                   {kRequestLimit, kMaxReplyBytes});
    const long long peak = sampler_.End();
    const long long run_after = ThreadsRunNs(pid_);
    ++f_.requests;
    if (!reply.error.empty()) return std::string(kStepNames[step]) + ": " + reply.error;
    const std::string bad = step == kLine   ? CheckLines(reply.bytes, recordings_, full_check)
                            : step == kHTTP ? CheckRecordings(reply.bytes, recordings_, full_check)
                                            : CheckStatus(reply.bytes, recordings_);
    if (!bad.empty()) return bad;
    f_.peak_kib[step] = std::max(f_.peak_kib[step], peak);
    f_.reply_bytes[step] = reply.bytes.size();
    if (record) {
      f_.ms[step].Add(reply.ms);
      if (run_before >= 0 && run_after >= run_before) {
        f_.cpu_ms[step].Add(static_cast<double>(run_after - run_before) / 1e6);
      }
    } else if (step == kLine && f_.first_listing_ms == 0) {
      f_.first_listing_ms = reply.ms;
    }
    return "";
  }

 private:
  AddressPool& pool_;
  const uint16_t port_;
  const pid_t pid_;
  const std::string dir_;
  const int recordings_;
  const long long entries_slack_;
  RssSampler& sampler_;
  Figures& f_;
};

// RunPhase starts a server on rec_dir and measures; nullopt after an error
// (printed).
std::optional<Figures> RunPhase(const std::string& binary, const std::string& data_dir,
                                const std::string& rec_dir, int recordings, long long entries,
                                long long entries_slack, int rounds, AddressPool& pool) {
  std::error_code ec;
  fs::remove_all(data_dir, ec);
  fs::create_directories(data_dir, ec);
  ServerUnderTest server(binary, data_dir, rec_dir);
  const int port = server.WaitListening(milliseconds(60'000), g_interrupted);
  if (port == 0) {
    std::fprintf(stderr, "the server did not start listening; it wrote:\n%s\n",
                 server.output().c_str());
    return std::nullopt;
  }
  // The ffmpeg probes run after the listening line.
  lumra::benchutil::WaitQuiet(server.pid(), milliseconds(15'000), g_interrupted);

  Figures f;
  // The running server holds its lock file in the recordings directory.
  f.entries = entries + (fs::exists(rec_dir + "/.lumra-server.lock", ec) ? 1 : 0);
  const lumra::Result<long long> before = lumra::benchutil::RssAnonKiB(server.pid());
  const lumra::Result<long long> ticks_before = lumra::benchutil::CpuTicks(server.pid());
  f.rss_before_kib = before ? *before : 0;
  RssSampler sampler(server.pid());
  Phase phase(pool, port, server.pid(), rec_dir, recordings, entries_slack, sampler, f);
  auto fail = [&](const std::string& error) {
    std::fprintf(stderr, "%s\nthe server wrote (start):\n%.4000s\n", error.c_str(),
                 server.output().c_str());
    return std::nullopt;
  };
  // Warm-up: one of each, every reply parsed whole.
  for (int s = 0; s < kSteps; ++s) {
    if (std::string e = phase.Run(static_cast<Step>(s), false, true); !e.empty()) return fail(e);
  }
  for (int r = 0; r < rounds && !g_interrupted.load(); ++r) {
    for (int k = 0; k < kSteps; ++k) {
      const Step step = static_cast<Step>((r + k) % kSteps);
      if (std::string e = phase.Run(step, true, false); !e.empty()) return fail(e);
    }
  }
  const lumra::Result<long long> after = lumra::benchutil::RssAnonKiB(server.pid());
  const lumra::Result<long long> ticks_after = lumra::benchutil::CpuTicks(server.pid());
  f.rss_after_kib = after ? *after : 0;
  f.rss_peak_kib = sampler.peak_kib();
  f.samples = sampler.samples();
  f.max_children = sampler.max_children();
  if (ticks_before && ticks_after) {
    f.phase_cpu_s =
        static_cast<double>(*ticks_after - *ticks_before) / lumra::benchutil::TicksPerSecond();
  }
  f.log_bytes = server.output_bytes();
  if (g_interrupted.load()) return std::nullopt;
  return f;
}

void PrintFigures(const Figures& f, int recordings, int rounds) {
  std::printf("%d recordings, %lld files in the directory, %d rounds after one warm-up round\n",
              recordings, f.entries, rounds);
  std::printf("medians in ms (min..max in brackets); ratio = server / baseline median\n");
  std::printf("%-34s %9s %19s %10s %8s %10s %8s %9s %9s\n", "figure", "server", "(min..max)",
              "find", "ratio", "readdir", "ratio", "srv CPU", "reply");
  const double find = f.ms[kFind].Median();
  const double readdir = f.ms[kReaddir].Median();
  for (Step s : {kLine, kHTTP, kStatus}) {
    const double v = f.ms[s].Median();
    char range[40];
    std::snprintf(range, sizeof(range), "(%.1f..%.1f)", f.ms[s].Min(), f.ms[s].Max());
    std::printf("%-34s %9.1f %19s %10.1f %7.2fx %10.1f %7.2fx %9.1f %7.0f KiB\n", kStepNames[s], v,
                range, find, find > 0 ? v / find : 0, readdir, readdir > 0 ? v / readdir : 0,
                f.cpu_ms[s].Median(), static_cast<double>(f.reply_bytes[s]) / 1024.0);
  }
  for (Step s : {kFind, kReaddir}) {
    std::printf("%-34s %9.1f ms (min..max %.1f..%.1f), CPU %.1f ms (%s)\n", kStepNames[s],
                f.ms[s].Median(), f.ms[s].Min(), f.ms[s].Max(), f.cpu_ms[s].Median(),
                s == kFind ? "find's own, start to exit" : "this thread's");
  }
  std::printf("first listing of this server (warm-up, line protocol): %.1f ms\n",
              f.first_listing_ms);
  std::printf(
      "server RssAnon: before %.2f MiB, peak during the listings %.2f MiB (line %.2f, "
      "/api/recordings %.2f, /api/status %.2f), after %.2f MiB; %lld samples, every %lld ms\n",
      MiB(f.rss_before_kib), MiB(f.rss_peak_kib), MiB(f.peak_kib[kLine]), MiB(f.peak_kib[kHTTP]),
      MiB(f.peak_kib[kStatus]), MiB(f.rss_after_kib), f.samples,
      static_cast<long long>(kSampleEvery.count()));
  std::printf(
      "server CPU over warm-up and rounds (/proc/<pid>/stat): %.2f s for %d requests, %.1f ms "
      "per request on average; server children seen at once: %d; server log %lld bytes\n",
      f.phase_cpu_s, f.requests, f.requests > 0 ? f.phase_cpu_s * 1e3 / f.requests : 0,
      f.max_children, f.log_bytes);
  for (Step s : {kLine, kHTTP}) {
    const double ratio = find > 0 ? f.ms[s].Median() / find : 0;
    std::printf("goal: %s within %.0fx the find baseline: %.2fx, %s\n", kStepNames[s], kGoalRatio,
                ratio, ratio <= kGoalRatio ? "met" : "NOT met");
  }
}

int Run(const std::string& binary, int rounds, int recordings) {
  BenchTempDir tmp("lumra_catalogue_bench_");
  if (tmp.path().empty()) {
    std::fprintf(stderr, "cannot make a temporary directory\n");
    return 1;
  }
  const std::string rec_dir = tmp.Sub("recordings");
  std::error_code ec;
  fs::create_directories(rec_dir, ec);
  std::printf("recordings listing benchmark: server %s\n", binary.c_str());
  std::printf("machine: %ld processors, load average %s at the start (shared: figures are noisy)\n",
              ::sysconf(_SC_NPROCESSORS_ONLN), lumra::benchutil::LoadAverage().c_str());
  const auto made_at = Clock::now();
  std::optional<Fixture> fixture = MakeRecordings(rec_dir, recordings);
  if (!fixture) {
    std::fprintf(stderr, "cannot make the recordings in %s\n", rec_dir.c_str());
    return 1;
  }
  std::printf(
      "made %d recordings in %.1f s: %lld files, %.1f MiB (%d with an .mp4 beside, %d logo files, "
      "%d remote logos)\n",
      fixture->recordings, Ms(Clock::now() - made_at) / 1e3, fixture->entries,
      static_cast<double>(fixture->bytes) / (1024.0 * 1024.0), fixture->mp4, fixture->logo_files,
      fixture->remote_logos);

  AddressPool pool(*lumra::benchutil::ParseIPv4("127.0.60.1"), 250, milliseconds(400));
  std::printf("\n== phase 1: every recording has a picture ==\n");
  std::optional<Figures> all =
      RunPhase(binary, tmp.Sub("data1"), rec_dir, recordings, fixture->entries, 0, rounds, pool);
  if (!all) return 1;
  PrintFigures(*all, recordings, rounds);

  const int removed = RemoveSomePictures(rec_dir, recordings);
  std::printf(
      "\n== phase 2: %d recordings (every %dth) without a picture: each listing queues their "
      "background snapshots (ffmpeg, two at a time) ==\n",
      removed, kNoPictureEvery);
  std::optional<Figures> some = RunPhase(binary, tmp.Sub("data2"), rec_dir, recordings,
                                         fixture->entries - removed, 8, rounds, pool);
  if (!some) return 1;
  PrintFigures(*some, recordings, rounds);
  std::printf("\nlistRecordings median, phase 2 / phase 1: %.2fx; GET /api/recordings: %.2fx\n",
              some->ms[kLine].Median() / std::max(all->ms[kLine].Median(), 1e-9),
              some->ms[kHTTP].Median() / std::max(all->ms[kHTTP].Median(), 1e-9));
  std::printf("load average at the end: %s\n", lumra::benchutil::LoadAverage().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : LUMRA_SERVER_BINARY;
  const int rounds = argc > 2 ? std::clamp(std::atoi(argv[2]), 3, 50) : 7;
  const int recordings = argc > 3 ? std::clamp(std::atoi(argv[3]), 100, 50'000) : 10'000;
  return lumra::benchutil::RunServerBenchmark(g_interrupted, {binary},
                                              [&] { return Run(binary, rounds, recordings); });
}
