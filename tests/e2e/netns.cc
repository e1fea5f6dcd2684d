/*
 * Builds a small two-namespace network by running the ip program as a child process, and opens
 * client connections inside it. Create picks names and Build runs the ip commands in order,
 * stopping at the first that fails. The destructor relies on flags Build sets along the way, so a
 * half-built pair is also taken down. Connections come from Connect, which enters the client
 * namespace on a thread of its own. Exchange goes through Connect, and Get and Post through
 * Exchange.
 */
#include "e2e/netns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "base/fd.h"
#include "base/strings.h"

extern char** environ;

namespace lumra::e2e {
namespace {

// Fixed names do not collide between pairs, because each link end is created directly inside a
// namespace of its own pair.
constexpr char kServerLink[] = "lumra-s";
constexpr char kClientLink[] = "lumra-c";
constexpr char kNetnsRunDir[] = "/var/run/netns/";

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Returns a full path because RunProgram spawns without searching PATH. Empty when none of the
// places holds an executable, which Create turns into an error.
std::string FindIp() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

// Reads everything from `fd` until end of stream or `end`.
std::string ReadUntil(int fd, std::chrono::steady_clock::time_point end) {
  std::string out;
  char buf[4096];
  while (true) {
    // Worked out anew on each turn, so a program that keeps printing cannot extend the total time.
    // The cast drops fractions: 0.9 ms left becomes 0 and ends the loop. A negative value must not
    // reach poll, which would then wait without limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Status RunProgram(const std::vector<std::string>& argv, std::string* output_out,
                  std::chrono::milliseconds deadline) {
  if (argv.empty()) return Status::Error("no program");
  std::vector<std::string> words = argv;
  // posix_spawn takes non-const char pointers, hence the copy. These point into words, which must
  // stay unchanged until the spawn, and the list must end with a null pointer.
  std::vector<char*> cargv;
  for (std::string& w : words) cargv.push_back(w.data());
  cargv.push_back(nullptr);

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Status::Errno("pipe", errno);
  UniqueFd read_end(pipefd[0]), write_end(pipefd[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, write_end.get(), 1);
  // Output and errors share one pipe, so the text of a failure is in what the parent reads. The
  // pipe's own descriptors close on exec; the copies at 1 and 2 stay open.
  posix_spawn_file_actions_adddup2(&fa, write_end.get(), 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end before reading. Otherwise the pipe would never reach end of
  // stream and each call would last until the deadline.
  write_end.reset();
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return Status::Errno(Join(argv), rc);

  const auto end = std::chrono::steady_clock::now() + deadline;
  std::string output = ReadUntil(read_end.get(), end);
  int status = 0;
  bool exited = false;
  // End of output does not mean the program has exited, so it is polled for the rest of the same
  // deadline: output ending after 2 s of 10 leaves up to 8 s.
  while (std::chrono::steady_clock::now() < end) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      exited = r == pid;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return Status::Error(Join(argv) + ": still running after the time limit");
  }
  // Stored before the status is judged, so the caller also gets the output of a program that
  // failed. After a timeout it is left untouched.
  if (output_out != nullptr) *output_out = output;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Status::Ok();
  return Status::Error(Join(argv) + ": " + std::string(TrimSpace(output)));
}

std::string NextLoopbackSource() {
  static std::atomic<int> next{0};
  const int n = next.fetch_add(1);
  return "127.77." + std::to_string((n / 250) % 250) + "." + std::to_string(n % 250 + 1);
}

std::string NetnsPair::PublicSource(int i) { return "198.18.0." + std::to_string(2 + i); }

Result<std::unique_ptr<NetnsPair>> NetnsPair::Create() {
  if (::geteuid() != 0) return Status::Error("network namespaces need root");
  std::unique_ptr<NetnsPair> pair(new NetnsPair());
  pair->ip_ = FindIp();
  if (pair->ip_.empty()) return Status::Error("iproute2 (ip) is not installed");
  // The process id separates test processes running at once, the serial separates pairs within one
  // process.
  static std::atomic<int> serial{0};
  const std::string suffix = std::to_string(::getpid()) + "-" + std::to_string(serial++);
  pair->server_ns_ = "lumra-srv-" + suffix;
  pair->client_ns_ = "lumra-cli-" + suffix;
  // On failure the destructor removes whatever was made.
  if (Status s = pair->Build(); !s.ok()) return s;
  return pair;
}

Status NetnsPair::Build() {
  auto ip = [this](std::vector<std::string> args) {
    args.insert(args.begin(), ip_);
    return RunProgram(args);
  };
  if (Status s = ip({"netns", "add", server_ns_}); !s.ok()) return s;
  // Set only after success, so that the destructor does not try to delete a namespace that was not
  // made.
  server_made_ = true;
  if (Status s = ip({"netns", "add", client_ns_}); !s.ok()) return s;
  client_made_ = true;

  // Order matters: the veth pair must exist before addresses can be put on its ends. The /24
  // prefixes put both ends in the same subnets, so no routes are added.
  std::vector<std::vector<std::string>> steps = {
      {"-n", server_ns_, "link", "set", "lo", "up"},
      {"-n", client_ns_, "link", "set", "lo", "up"},
      {"-n", server_ns_, "link", "add", kServerLink, "type", "veth", "peer", "name", kClientLink,
       "netns", client_ns_},
      {"-n", server_ns_, "addr", "add", std::string(kServerPublicAddr) + "/24", "dev", kServerLink},
      {"-n", server_ns_, "addr", "add", std::string(kServerPrivateAddr) + "/24", "dev",
       kServerLink},
      {"-n", client_ns_, "addr", "add", std::string(kClientPrivateAddr) + "/24", "dev",
       kClientLink},
  };
  for (int i = 0; i < kPublicSources; ++i) {
    // Index 0 adds kClientPublicAddr, which is why the list above leaves it out; adding an address
    // twice makes ip fail.
    steps.push_back({"-n", client_ns_, "addr", "add", PublicSource(i) + "/24", "dev", kClientLink});
  }
  steps.push_back({"-n", server_ns_, "link", "set", kServerLink, "up"});
  steps.push_back({"-n", client_ns_, "link", "set", kClientLink, "up"});
  for (const auto& step : steps) {
    if (Status s = ip(step); !s.ok()) return s;
  }

  // The link carries traffic once both ends report a carrier.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    std::string shown;
    Status s = RunProgram({ip_, "-n", client_ns_, "-o", "link", "show", kClientLink}, &shown);
    // A failed show command counts as not ready yet and is tried again until the time is up.
    if (s.ok() && shown.find("LOWER_UP") != std::string::npos &&
        shown.find(" state UP ") != std::string::npos) {
      return Status::Ok();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Status::Error("veth link did not come up within 5 s");
}

NetnsPair::~NetnsPair() {
  // Each flag is paired with its name, so only namespaces that were made are deleted. A destructor
  // cannot return a Status, so a failed removal is reported as a test failure.
  for (auto [made, name] :
       {std::pair{client_made_, &client_ns_}, std::pair{server_made_, &server_ns_}}) {
    if (!made) continue;
    Status s = RunProgram({ip_, "netns", "del", *name});
    if (!s.ok()) ADD_FAILURE() << "cannot remove network namespace: " << s.message();
  }
}

std::vector<std::string> NetnsPair::ServerLauncher() const {
  return {ip_, "netns", "exec", server_ns_};
}

RawConn NetnsPair::Connect(int port, const std::string& source, const std::string& host) const {
  // Filled in by the thread and read only after join, so the captured references stay valid and
  // need no lock.
  std::optional<RawConn> conn;
  std::string failure;
  // setns changes the namespace of the calling thread only; the socket made
  // here stays in the client namespace after the thread ends.
  std::thread([&] {
    UniqueFd ns(::open((kNetnsRunDir + client_ns_).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns.valid() || ::setns(ns.get(), CLONE_NEWNET) != 0) {
      failure = std::strerror(errno);
      return;
    }
    conn.emplace(port, source, host);
  }).join();
  // Set whenever the namespace was entered, even if connecting then failed; the caller learns that
  // from valid().
  if (conn) return std::move(*conn);
  ADD_FAILURE() << "cannot enter network namespace " << client_ns_ << ": " << failure;
  return RawConn(port, /*source=*/"");  // an unusable source gives an invalid connection
}

std::string NetnsPair::Exchange(int port, std::string_view request, const std::string& source,
                                bool half_close) const {
  RawConn c = Connect(port, source);
  // Differs from the empty string that a connection closed without a reply gives.
  if (!c.valid()) return "<connect failed>";
  c.Send(request);
  if (half_close) c.ShutdownWrite();
  return c.ReadAll();
}

HttpReply NetnsPair::Get(int port, const std::string& target, const std::string& headers,
                         const std::string& source) const {
  // Extra headers must each end with their own CRLF, because the blank line that ends the block
  // follows them directly.
  return ParseReply(
      Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n", source));
}

HttpReply NetnsPair::Post(int port, const std::string& target, const std::string& body,
                          const std::string& headers, const std::string& source) const {
  return ParseReply(Exchange(port,
                             "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body,
                             source));
}

}  // namespace lumra::e2e
