// lumra-net-load: load client of the front-end benchmark. It measures the
// server and nginx with the same code path, one request per connection,
// every connection from its own loopback source address.
//
//   freeport                      print a free TCP port on 127.0.0.1
//   waitport --port P             wait (10 s at most) until 127.0.0.1:P accepts
//   rss --pid P                   print RssAnon in KiB of P and its children
//   idle --port P --pid P [--count 200] [--hold-ms 1000] [--source 127.2.0.1]
//                                 hold idle connections from distinct
//                                 addresses, print "<RssAnon KiB> <open>/<count>"
//   matrix --server-port P --server-pid P --nginx-port P --nginx-pid P
//          --nginx-small-path /small.txt --nginx-small-file F --favicon-file F
//          [--server-small-path /nope] [--server-small-status 404]
//          [--server-small-file F] [--line-as-http] [--conc 1,8,64]
//          [--threads 1] [--rounds 1] [--warmup-ms 500] [--duration-ms 3000]
//          [--conn-timeout-ms 3000] [--max-per-cell 2000000]
//          [--source 127.1.0.1] [--source-count 65534] [--scenarios abc]
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/strings.h"
#include "bench/common/address_pool.h"
#include "bench/common/proc_stats.h"
#include "bench/net/bench_texts.h"
#include "bench/net/matrix.h"

namespace lumra::netbench {

using benchutil::FormatIPv4;
using benchutil::MakeSockaddr;
using benchutil::ParseIPv4;
using benchutil::TreeRssAnonKiB;
namespace {

constexpr uint32_t kLoopback = 0x7f000001;  // 127.0.0.1

// Args holds "--name value" pairs and bare "--flag"s. Owned by main; one
// thread; no lock.
class Args {
 public:
  // Collects flags from argv[first] on. line-as-http is the only one without a value; any other
  // name takes the next argument whatever it looks like, so "--port --pid 7" stores "--pid" under
  // port and then fails on 7. Names are not checked here, and a repeated flag keeps its last
  // value.
  static Result<Args> Parse(int argc, char** argv, int first) {
    Args a;
    for (int i = first; i < argc; ++i) {
      std::string_view arg = argv[i];
      if (!arg.starts_with("--")) return Status::Error(fmt::format("unexpected argument {}", arg));
      std::string name(arg.substr(2));
      if (name == "line-as-http") {
        a.values_.insert_or_assign(name, std::string(1, '1'));
      } else if (i + 1 < argc) {
        a.values_[name] = argv[++i];
      } else {
        return Status::Error(fmt::format("flag {} needs a value", arg));
      }
    }
    return a;
  }

  bool Has(const std::string& name) const { return values_.count(name) > 0; }
  std::string Str(const std::string& name, std::string def = "") const {
    auto it = values_.find(name);
    return it == values_.end() ? def : it->second;
  }
  // Int parses a decimal flag; a malformed value is reported and gives def.
  long long Int(const std::string& name, long long def) {
    auto it = values_.find(name);
    if (it == values_.end()) return def;
    long long v = 0;
    if (!ParseInt64(it->second, &v)) {
      errors_.push_back(fmt::format("--{}: not a number: {}", name, it->second));
      return def;
    }
    return v;
  }
  // Records the missing flag instead of failing, so a command can read its flags first and look at
  // errors() once before acting on them.
  void Require(const std::string& name) {
    if (!Has(name)) errors_.push_back(fmt::format("--{} is required", name));
  }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> errors_;
};

// Prints to stderr, which keeps stdout for results, and gives exit status 2; status 1 is left to a
// matrix run with failed connections.
int Fail(const Status& s) {
  fmt::print(stderr, "lumra-net-load: {}\n", s.message());
  return 2;
}

// Binds to port 0 so that the kernel picks the port, then reads it back with getsockname. The
// socket closes on return, so the port was free at that moment but is not reserved for the caller.
int FreePort() {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa = MakeSockaddr(kLoopback, 0);
  socklen_t len = sizeof(sa);
  if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return Fail(Status::Errno("free port", errno));
  }
  fmt::print("{}\n", ntohs(sa.sin_port));
  return 0;
}

// Connect opens a blocking connection from source to 127.0.0.1:port.
Result<UniqueFd> Connect(uint32_t source, uint16_t port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Status::Errno("socket", errno);
  // Port 0 leaves the source port to the kernel; only the address is fixed. The bind has to come
  // before connect, which would otherwise choose the source address itself.
  const sockaddr_in local = MakeSockaddr(source, 0);
  const sockaddr_in remote = MakeSockaddr(kLoopback, port);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    return Status::Errno("bind " + FormatIPv4(source), errno);
  }
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0) {
    return Status::Errno("connect", errno);
  }
  return fd;
}

int WaitPort(Args& args) {
  args.Require("port");
  const auto port = static_cast<uint16_t>(args.Int("port", 0));
  if (!args.errors().empty()) return Fail(Status::Error(args.errors().front()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // The connection is dropped as soon as it is made, so the listener sees one that opens and
    // closes without data.
    if (Connect(kLoopback, port)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Fail(Status::Error(fmt::format("nothing accepts on 127.0.0.1:{}", port)));
}

int Rss(Args& args) {
  args.Require("pid");
  const auto pid = static_cast<pid_t>(args.Int("pid", 0));
  if (!args.errors().empty()) return Fail(Status::Error(args.errors().front()));
  Result<long long> kib = TreeRssAnonKiB(pid);
  if (!kib) return Fail(kib.error());
  fmt::print("{}\n", *kib);
  return 0;
}

// Idle opens count connections from count distinct addresses, sends
// nothing, holds them, and reads the target's memory while they are open.
int Idle(Args& args) {
  args.Require("port");
  args.Require("pid");
  const auto port = static_cast<uint16_t>(args.Int("port", 0));
  const auto pid = static_cast<pid_t>(args.Int("pid", 0));
  const auto count = static_cast<uint32_t>(args.Int("count", 200));
  const auto hold = std::chrono::milliseconds(args.Int("hold-ms", 1000));
  std::optional<uint32_t> source = ParseIPv4(args.Str("source", "127.2.0.1").c_str());
  if (!args.errors().empty()) return Fail(Status::Error(args.errors().front()));
  if (!source) return Fail(Status::Error("--source: not an IPv4 address"));

  std::vector<UniqueFd> conns;
  for (uint32_t i = 0; i < count; ++i) {
    Result<UniqueFd> fd = Connect(*source + i, port);
    if (!fd) {
      fmt::print(stderr, "idle connection {}: {}\n", i, fd.error().message());
      // A failed connection is reported and skipped. The printed total stays at count, so 3
      // failures out of 200 give 197/200 at best.
      continue;
    }
    conns.push_back(std::move(*fd));
  }
  // The hold time is the measured condition itself: connections held open.
  std::this_thread::sleep_for(hold);
  uint32_t open = 0;
  for (const UniqueFd& fd : conns) {
    char c;
    // Still open and silent: nothing to read yet. A refusal (429) or a close
    // would be readable.
    if (recv(fd.get(), &c, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN) ++open;
  }
  // conns is still in scope, so the reading is taken before the sockets are closed; they close
  // when the function returns.
  Result<long long> kib = TreeRssAnonKiB(pid);
  if (!kib) return Fail(kib.error());
  fmt::print("{} {}/{}\n", *kib, open, count);
  return 0;
}

Result<std::string> ReadBody(const std::string& path) {
  Result<std::string> data = ReadFile(path);
  if (!data) return Status::Wrap("expected body", data.error());
  return data;
}

// Builds a GET exchange and its report label, such as "GET /nope (404, 0 bytes)" for an empty
// body. Without a body the label shows the status alone and the expectation carries nullopt.
Exchange HttpGet(const std::string& path, int status, std::optional<std::string> body) {
  Exchange ex;
  ex.label = "GET " + path + " (" + std::to_string(status) +
             (body ? ", " + std::to_string(body->size()) + " bytes" : std::string()) + ")";
  ex.request = fmt::format(kGetRequestFormat, path);
  ex.expect.kind = Expectation::Kind::kHttp;
  ex.expect.status = status;
  // Moved only now because the label above reads the body's size.
  ex.expect.body = std::move(body);
  return ex;
}

// Bad entries are skipped but recorded, and Matrix refuses to run on a recorded error: "1,0,64"
// yields 1 and 64 plus an error for 0.
std::vector<int> ParseList(const std::string& text, std::vector<std::string>* errors) {
  std::vector<int> out;
  for (std::string_view f : Split(text, ",")) {
    long long v = 0;
    if (!ParseInt64(TrimSpace(f), &v) || v < 1 || v > 10000) {
      errors->push_back(fmt::format("bad concurrency {}", f));
      continue;
    }
    out.push_back(static_cast<int>(v));
  }
  return out;
}

// Validates the load options, then reads the expected bodies, then builds the scenarios, so an
// option that fails these checks or an unreadable file ends the run before a connection is made.
int Matrix(Args& args) {
  for (const char* name : {"server-port", "server-pid", "nginx-port", "nginx-pid",
                           "nginx-small-path", "nginx-small-file", "favicon-file"}) {
    args.Require(name);
  }
  TargetSpec server{"server", kLoopback, static_cast<uint16_t>(args.Int("server-port", 0)),
                    static_cast<pid_t>(args.Int("server-pid", 0))};
  TargetSpec nginx{"nginx", kLoopback, static_cast<uint16_t>(args.Int("nginx-port", 0)),
                   static_cast<pid_t>(args.Int("nginx-pid", 0))};
  MatrixOptions opts;
  std::vector<std::string> errors = args.errors();
  opts.concurrency = ParseList(args.Str("conc", "1,8,64"), &errors);
  opts.threads = static_cast<int>(args.Int("threads", 1));
  opts.rounds = static_cast<int>(args.Int("rounds", 1));
  opts.warmup_ms = static_cast<int>(args.Int("warmup-ms", 500));
  opts.duration_ms = static_cast<int>(args.Int("duration-ms", 3000));
  opts.conn_timeout_ms = static_cast<int>(args.Int("conn-timeout-ms", 3000));
  opts.max_per_cell = static_cast<uint64_t>(args.Int("max-per-cell", 2'000'000));
  opts.source_count = static_cast<uint32_t>(args.Int("source-count", 65534));
  std::optional<uint32_t> first = ParseIPv4(args.Str("source", "127.1.0.1").c_str());
  // Picks up errors that Int added after the first copy. Those already copied appear twice, which
  // does not show because only the first error is printed.
  for (const std::string& e : args.errors()) errors.push_back(e);
  if (!first || (*first >> 24) != 127) errors.push_back("--source: not a 127.x.x.x address");
  if (opts.threads < 1 || opts.threads > 64) errors.push_back("--threads: 1 to 64");
  if (opts.rounds < 1 || opts.rounds > 20) errors.push_back("--rounds: 1 to 20");
  if (opts.duration_ms < 100 || opts.warmup_ms < 0 || opts.conn_timeout_ms < 100) {
    errors.push_back("--duration-ms and --conn-timeout-ms: at least 100, --warmup-ms: 0 or more");
  }
  // RunMatrix divides the range among the threads, so 64 threads need 64000 addresses. A thread
  // count below 1 has already been recorded as an error, so what the cast makes of it does not
  // matter.
  if (opts.source_count < 1000u * static_cast<uint32_t>(opts.threads)) {
    errors.push_back("--source-count: at least 1000 per thread");
  }
  // Must come before the dereference below: an unparsable --source has left first empty and added
  // an error.
  if (!errors.empty()) return Fail(Status::Error(errors.front()));
  opts.source_first = *first;

  Result<std::string> small = ReadBody(args.Str("nginx-small-file"));
  if (!small) return Fail(small.error());
  Result<std::string> favicon = ReadBody(args.Str("favicon-file"));
  if (!favicon) return Fail(favicon.error());
  std::optional<std::string> server_small_body;
  if (args.Has("server-small-file")) {
    Result<std::string> b = ReadBody(args.Str("server-small-file"));
    if (!b) return Fail(b.error());
    server_small_body = std::move(*b);
  }
  const int server_small_status = static_cast<int>(args.Int("server-small-status", 404));
  // The empty responses of the server carry no body.
  if (!server_small_body && server_small_status != 200) server_small_body = "";

  const std::string nginx_small_path = args.Str("nginx-small-path");
  const Exchange nginx_small = HttpGet(nginx_small_path, 200, *small);

  Exchange line;
  line.label = "line \"recordingStatus\"";
  line.request = std::string(kStatusCommand);
  line.expect.kind = Expectation::Kind::kLine;
  line.expect.exact = {std::string(kUnknownCommandReply)};
  line.expect.prefixes = {std::string(kStatusLinePrefix)};

  const std::string wanted = args.Str("scenarios", "abc");
  std::vector<Scenario> scenarios;
  // Each letter is looked up separately, so the scenarios run in the order a, b, c however the
  // flag is written, and other letters are ignored.
  if (wanted.find('a') != std::string::npos) {
    if (args.Has("line-as-http")) {
      // Both sides get the same request, so the server has to answer the nginx path with the nginx
      // file's bytes.
      scenarios.push_back({"a", nginx_small, nginx_small, "line replaced by HTTP on both sides"});
    } else {
      scenarios.push_back({"a", line, nginx_small, "nginx speaks no line protocol: HTTP GET"});
    }
  }
  if (wanted.find('b') != std::string::npos) {
    // The sides differ here: the server is asked for its own small path, with the status and body
    // set above, while nginx serves its small file with 200.
    scenarios.push_back(
        {"b",
         HttpGet(args.Str("server-small-path", "/nope"), server_small_status, server_small_body),
         nginx_small, ""});
  }
  if (wanted.find('c') != std::string::npos) {
    const Exchange fav = HttpGet("/favicon.png", 200, *favicon);
    scenarios.push_back({"c", fav, fav, ""});
  }
  const uint64_t failed = RunMatrix(server, nginx, scenarios, opts);
  return failed == 0 ? 0 : 1;
}

int Main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: {} freeport | waitport | rss | idle | matrix [--flags]\n", argv[0]);
    return 2;
  }
  const std::string_view cmd = argv[1];
  // Flags are parsed before the command is looked up, so a malformed flag is reported even when
  // the command is unknown, and freeport fails on one though it uses none.
  Result<Args> args = Args::Parse(argc, argv, 2);
  if (!args) return Fail(args.error());
  if (cmd == "freeport") return FreePort();
  if (cmd == "waitport") return WaitPort(*args);
  if (cmd == "rss") return Rss(*args);
  if (cmd == "idle") return Idle(*args);
  if (cmd == "matrix") return Matrix(*args);
  return Fail(Status::Error(fmt::format("unknown command {}", cmd)));
}

}  // namespace
}  // namespace lumra::netbench

int main(int argc, char** argv) { return lumra::netbench::Main(argc, argv); }
