/*
 * Prepares what the benchmark measures: a temporary folder, a file of pseudo-random bytes and two
 * child processes that serve it. StartServer and StartNginx each start a child, wrap it in a
 * ServedProcess and poll until it is ready; the first looks for the port in the child's output,
 * the second connects to a port picked beforehand. A thread in OutputDrain collects the output
 * into text shared under a mutex, and callers get copies. A ServedProcess stops its child when
 * destroyed, so a start that fails after the child was created leaves no process behind.
 */
#include "bench/download/served.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "bench/common/address_pool.h"

namespace lumra::dlbench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kLoopback = 0x7f000001;  // 127.0.0.1
constexpr size_t kKeptOutputBytes = 64 * 1024;
// Must match the server's own line up to the port; with any other wording StartServer would wait
// until its limit and fail.
constexpr std::string_view kListening = "LUMRA NAS server listening on 127.0.0.1:";
constexpr auto kStopGrace = std::chrono::seconds(20);
constexpr auto kPollEvery = std::chrono::milliseconds(20);

// The reference server's configuration. @PREFIX@ is its temporary folder,
// @ROOT@ the recordings folder and @PORT@ its port. The file goes out with
// sendfile, as the server under test sends it.
constexpr std::string_view kNginxConf = R"(worker_processes auto;
pid @PREFIX@/nginx.pid;
error_log @PREFIX@/error.log warn;

events {
    worker_connections 1024;
}

http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    server_tokens off;
    types {
        video/mp2t ts;
    }
    default_type application/octet-stream;

    client_body_temp_path @PREFIX@/body;
    proxy_temp_path @PREFIX@/proxy;
    fastcgi_temp_path @PREFIX@/fastcgi;
    uwsgi_temp_path @PREFIX@/uwsgi;
    scgi_temp_path @PREFIX@/scgi;

    server {
        listen 127.0.0.1:@PORT@;
        location /recordings/ {
            alias @ROOT@/;
        }
    }
}
)";

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains the placeholder is
  // not replaced again. The placeholder must not be empty, because an empty one matches at every
  // position and the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Binds to port 0, so the kernel picks a port, and reads it back with getsockname. The socket
// closes on return, which leaves the port for nginx to bind.
Result<uint16_t> FreePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa = benchutil::MakeSockaddr(kLoopback, 0);
  socklen_t len = sizeof(sa);
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return Status::Errno("free port", errno);
  }
  return ntohs(sa.sin_port);
}

// The connection is only a probe and closes on return, with no request sent.
bool Accepts(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in sa = benchutil::MakeSockaddr(kLoopback, port);
  return fd.valid() && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0;
}

// ListeningPort finds the port in the server's listening line, once the
// line is complete.
std::optional<uint16_t> ListeningPort(const std::string& out) {
  // Three outcomes: no value while the line is missing or incomplete, 0 when the complete line
  // holds no valid port, else the port. Waiting for the line end matters, because output that
  // stops at "4012" may be the start of "40123".
  const size_t at = out.find(kListening);
  if (at == std::string::npos) return std::nullopt;
  const size_t digits = at + kListening.size();
  const size_t eol = out.find('\n', digits);
  if (eol == std::string::npos) return std::nullopt;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(out.data() + digits, out.data() + eol, port);
  if (ec != std::errc() || end != out.data() + eol || port == 0 || port > 65535) return 0;
  return static_cast<uint16_t>(port);
}

}  // namespace

TempDir::~TempDir() {
  std::error_code ec;
  // The form with an error code reports a failed removal there and does not throw, as a destructor
  // must not.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

Status TempDir::Create(const std::string& parent) {
  std::string tmpl = parent + "/lumra_download_bench_XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Status::Errno("mkdtemp " + tmpl, errno);
  // Set before chmod, so the folder is removed even when chmod fails. mkdtemp creates it with mode
  // 0700; 0755 lets other users enter, which nginx workers need when a master started as root
  // gives them another user.
  path_ = tmpl;
  if (::chmod(path_.c_str(), 0755) != 0) return Status::Errno("chmod " + path_, errno);
  return Status::Ok();
}

Status WriteRandomFile(const std::string& path, int64_t size) {
  // O_EXCL makes the call fail when the file already exists, so nothing is overwritten.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.valid()) return Status::Errno("create " + path, errno);
  constexpr size_t kBlock = 1 << 20;
  std::vector<uint64_t> words(kBlock / sizeof(uint64_t));
  // A fixed start value, so every run writes the same bytes for the same size.
  uint64_t state = 0x9e3779b97f4a7c15ull;
  int64_t left = size;
  for (int64_t block = 0; left > 0 && block <= size / static_cast<int64_t>(kBlock); ++block) {
    // splitmix64
    for (uint64_t& w : words) {
      uint64_t z = (state += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      w = z ^ (z >> 31);
    }
    auto* bytes = reinterpret_cast<unsigned char*>(words.data());
    // No byte of the file is zero, so a reply filled with zeros cannot pass the comparison with
    // the file.
    for (size_t i = 0; i < kBlock; ++i) bytes[i] = bytes[i] == 0 ? 0xa5 : bytes[i];
    // The last block may be cut short: 1.5 MiB is written as one full block and one half.
    const auto n = static_cast<size_t>(std::min<int64_t>(left, kBlock));
    if (Status s = WriteAll(fd.get(), std::string_view(reinterpret_cast<char*>(bytes), n));
        !s.ok()) {
      return Status::Wrap("write " + path, s);
    }
    left -= static_cast<int64_t>(n);
  }
  // On disk before the first round, so that write-back does not run beside
  // the measurements.
  if (::fdatasync(fd.get()) != 0) return Status::Errno("fdatasync " + path, errno);
  return Status::Ok();
}

OutputDrain::OutputDrain(UniqueFd fd)
    : fd_(std::move(fd)), thread_([this](std::stop_token stop) { Loop(stop); }) {}

OutputDrain::~OutputDrain() {
  // The loop sees the request after its current poll, at most about 100 ms later if nothing
  // arrives. The join comes before the members the thread uses are destroyed.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::string OutputDrain::Text() {
  MutexLock lock(mu_);
  // The copy is made while the lock is held, so the caller can read it while the thread appends
  // more.
  return text_;
}

void OutputDrain::Loop(std::stop_token stop) {
  if (!fd_.valid()) return;
  char buf[4096];
  while (!stop.stop_requested()) {
    pollfd p{fd_.get(), POLLIN, 0};
    // The time limit lets the loop look at the stop request even when the child is silent.
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd_.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the end of the stream
    MutexLock lock(mu_);
    text_.append(buf, static_cast<size_t>(n));
    // Keeps the newest output: 69000 bytes lose their first 3464 and 65536 remain. The listening
    // line can be pushed out the same way, so StartServer has to find it before that much output
    // follows.
    if (text_.size() > kKeptOutputBytes) text_.erase(0, text_.size() - kKeptOutputBytes);
  }
}

// The child must not be null. output_ takes its stream from child_, not from the moved parameter,
// so child_ has to be declared before output_ in the class.
ServedProcess::ServedProcess(std::string label, std::unique_ptr<process::Child> child)
    : label_(std::move(label)), child_(std::move(child)), output_(child_->TakeStdout()) {}

ServedProcess::~ServedProcess() {
  // The child is stopped in the body, while output_ still exists and its thread reads, so a child
  // that writes much on its way out does not get stuck on a full pipe. After a forced kill, Wait
  // collects the exit status.
  child_->Terminate();
  Status exit;
  if (!child_->WaitUntil(SteadyTime(Clock::now() + kStopGrace), &exit)) {
    fmt::print(stderr, "{} did not stop within {} s of SIGTERM: killed\n", label_,
               kStopGrace.count());
    child_->Kill();
    (void)child_->Wait();
  }
}

bool ServedProcess::Running() {
  Status exit;
  return !child_->TryWait(&exit);
}

Result<std::unique_ptr<ServedProcess>> StartServer(const std::string& binary,
                                                   const std::string& data_dir,
                                                   const std::string& recordings_dir,
                                                   std::chrono::seconds wait) {
  process::SpawnOptions options;
  options.output = process::Output::kCombined;
  Result<std::unique_ptr<process::Child>> child = process::Child::Start(
      binary,
      {"-bind", "127.0.0.1", "-port", "0", "-data", data_dir, "-recordings", recordings_dir},
      options);
  if (!child) return child.error();
  auto served = std::make_unique<ServedProcess>("server", std::move(*child));
  const auto deadline = Clock::now() + wait;
  // Ends early when the line holds a bad port or the child has ended, so the full wait is spent
  // only on a child that runs and stays silent.
  while (Clock::now() < deadline) {
    if (std::optional<uint16_t> port = ListeningPort(served->Output())) {
      if (*port == 0) break;
      served->set_port(*port);
      return served;
    }
    if (!served->Running()) break;
    std::this_thread::sleep_for(kPollEvery);
  }
  return Status::Error("the server did not report listening; its output:\n" + served->Output());
}

Result<std::unique_ptr<ServedProcess>> StartNginx(const std::string& nginx,
                                                  const std::string& prefix,
                                                  const std::string& recordings_dir) {
  // nginx gets its port through the configuration file, so the port has to be known before the
  // start.
  Result<uint16_t> port = FreePort();
  if (!port) return port.error();
  std::string conf = ReplaceAll(std::string(kNginxConf), "@PREFIX@", prefix);
  conf = ReplaceAll(std::move(conf), "@ROOT@", recordings_dir);
  conf = ReplaceAll(std::move(conf), "@PORT@", std::to_string(*port));
  const std::string conf_path = prefix + "/nginx.conf";
  if (Status s = WriteFileReplacing(conf_path, conf, 0644); !s.ok()) return s;

  process::SpawnOptions options;
  options.output = process::Output::kCombined;
  // "daemon off;" keeps the nginx master in the foreground as this very child. Its pid is then the
  // root of the measured process tree, and Running and the destructor act on the real server. The
  // -e option sets the error log before the configuration is read.
  Result<std::unique_ptr<process::Child>> child = process::Child::Start(
      nginx,
      {"-e", prefix + "/error.log", "-c", conf_path, "-p", prefix + "/", "-g", "daemon off;"},
      options);
  if (!child) return child.error();
  auto served = std::make_unique<ServedProcess>("nginx", std::move(*child));
  served->set_port(*port);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline && served->Running()) {
    if (Accepts(*port)) return served;
    std::this_thread::sleep_for(kPollEvery);
  }
  // Messages may be in the log file and not in the child's output, so the error carries both. A
  // log that cannot be read is left out.
  std::string log;
  if (Result<std::string> text = ReadFile(prefix + "/error.log")) log = *text;
  return Status::Error(fmt::format("nginx does not accept on 127.0.0.1:{}; its output:\n{}{}",
                                   *port, served->Output(), log));
}

}  // namespace lumra::dlbench
