// Shutdown is prompt in every state: SIGTERM ends the process with status 0
// well within a second, also while the public-address fetch hangs on a
// server that accepts and never answers, and while a worker writes a large
// reply to a client that reads nothing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fd.h"
#include "e2e/client.h"
#include "e2e/server_process.h"

namespace lumra::e2e {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Time from SIGTERM to the exit status.
std::chrono::milliseconds TimeToExit(ServerProcess& server, int* status) {
  const auto start = SteadyClock::now();
  *status = server.Stop();
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
}

TEST(Shutdown, TermDuringAHangingPublicAddressFetch) {
  SilentServer silent;
  ServerOptions o;
  o.env["PUBLIC_IP_URL"] = silent.url();
  ServerProcess server(o);
  // The fetch has connected and waits for an answer that never comes.
  ASSERT_TRUE(silent.WaitForConnection(10s)) << "the server never asked for its public address";
  int status = -1;
  const auto took = TimeToExit(server, &status);
  EXPECT_EQ(status, 0);
  // The fetch's own limit is 6 s; the stop must not wait for it. The bound
  // is loose for loaded machines and sanitizer builds; the time is printed.
  EXPECT_LT(took, 2500ms);
  RecordProperty("term_to_exit_ms", static_cast<int>(took.count()));
  std::printf("SIGTERM to exit during a hanging fetch: %lld ms\n",
              static_cast<long long>(took.count()));
}

TEST(Shutdown, TermWhileAWorkerWritesToAClientThatReadsNothing) {
  // A log of almost 5 MB makes the log download far larger than the socket
  // buffers of a client that reads nothing.
  TempDir dir;
  std::filesystem::create_directories(dir.Sub("data/logs"));
  {
    std::ofstream log(dir.Sub("data/logs/lumra-server.log"), std::ios::binary);
    log << std::string(5'000'000, 'l') << "\n";
  }
  ServerOptions o;
  o.default_dirs = false;
  o.args = {"-data", dir.Sub("data"), "-recordings", dir.Sub("rec")};
  ServerProcess server(o);

  UniqueFd stuck(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int small = 4096;
  ::setsockopt(stuck.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(server.port()));
  ASSERT_EQ(::connect(stuck.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  const std::string request = "GET /api/logs HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(stuck.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // Wait until the reply has started and filled what the client takes in.
  pollfd pfd{stuck.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10'000), 1);
  // The worker is stuck once the bytes waiting at the client stop growing.
  int queued = -1;
  ASSERT_TRUE(Eventually([&] {
    int now = 0;
    ::ioctl(stuck.get(), FIONREAD, &now);
    const bool still = now > 0 && now == queued;
    queued = now;
    return still;
  })) << "the reply never stopped at the client";
  int status = -1;
  const auto took = TimeToExit(server, &status);
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 2500ms);
  std::printf("SIGTERM to exit with a stuck download: %lld ms\n",
              static_cast<long long>(took.count()));
}

}  // namespace
}  // namespace lumra::e2e
