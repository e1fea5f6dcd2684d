/*
 * Runs the server as a child process for a benchmark and stops it again. The server is given port
 * 0, and the real port is read from its own output: a reader thread appends that output to output_
 * under mu_, while WaitListening searches copies of it for the listening line. The reader ends
 * when the pipe does, so the child has to be stopped before the thread is joined.
 */
#include "bench/common/server_under_test.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/fd.h"

namespace lumra::benchutil {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Has to match the server's message to the letter, with the port number right behind it.
constexpr std::string_view kListening = "LUMRA NAS server listening on 127.0.0.1:";
constexpr size_t kKeptOutput = 8u << 20;

}  // namespace

BenchTempDir::BenchTempDir(std::string_view prefix) {
  std::string tmpl = "/tmp/" + std::string(prefix) + "XXXXXX";
  // mkdtemp replaces the X's in place. On failure path_ stays empty, and the destructor then
  // removes nothing.
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

BenchTempDir::~BenchTempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::unique_ptr<process::Child> StartChild(const std::string& name,
                                           const std::vector<std::string>& args,
                                           process::Output output) {
  process::SpawnOptions o;
  o.output = output;
  auto child = process::Child::Start(name, args, o);
  if (!child.has_value()) {
    std::fprintf(stderr, "cannot start %s: %s\n", name.c_str(), child.status().message().c_str());
    return nullptr;
  }
  return std::move(child).value();
}

void StopChild(std::unique_ptr<process::Child>& child, milliseconds limit) {
  if (!child) return;
  Status exit;
  child->Terminate();
  // A child that does not end within limit after Terminate is killed and given 5 more seconds.
  if (!child->WaitUntil(Clock::now() + limit, &exit)) {
    child->Kill();
    child->WaitUntil(Clock::now() + std::chrono::seconds(5), &exit);
  }
  child.reset();  // kills and reaps whatever is left
}

ServerUnderTest::ServerUnderTest(const std::string& binary, const std::string& data_dir,
                                 const std::string& recordings_dir,
                                 const std::vector<std::string>& extra_args) {
  std::vector<std::string> args = {"-bind", "127.0.0.1",      "-port",       "0",
                                   "-data", data_dir,         "-recordings", recordings_dir};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  child_ = StartChild(binary, args, process::Output::kCombined);
  // Without a child no reader is started, and WaitListening returns 0 at once.
  if (!child_) return;
  // The descriptor's ownership passes to the thread, where Read closes it through its UniqueFd.
  reader_ = std::jthread([this, fd = child_->TakeStdout().release()] { Read(fd); });
}

ServerUnderTest::~ServerUnderTest() {
  // The server stops its own children when it ends, but not when it has to
  // be killed.
  StopChild(child_, milliseconds(30'000));
  if (reader_.joinable()) reader_.join();
}

int ServerUnderTest::WaitListening(milliseconds limit, const std::atomic<bool>& interrupted) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline && child_ && !interrupted.load()) {
    const std::string out = output();
    const size_t at = out.find(kListening);
    // The newline must have arrived too: a read can end inside the number, and the 41 of 41873
    // would pass for the port.
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
      return std::atoi(out.c_str() + at + kListening.size());
    }
    Status exit;
    // A server that has already ended will not listen any more, so the wait stops early; 0 means
    // no port.
    if (child_->TryWait(&exit)) return 0;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return 0;
}

std::string ServerUnderTest::output() const {
  MutexLock lock(mu_);
  return output_;
}

long long ServerUnderTest::output_bytes() const {
  MutexLock lock(mu_);
  return output_bytes_;
}

void ServerUnderTest::Read(int raw) {
  UniqueFd fd(raw);
  char buf[16384];
  for (long long i = 0; i < 100'000'000; ++i) {
    const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    MutexLock lock(mu_);
    output_bytes_ += n;
    // Past 8 MiB the output is still read and counted but no longer kept, so memory stays bounded
    // and the server does not block on a full pipe.
    if (output_.size() < kKeptOutput) output_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace lumra::benchutil
