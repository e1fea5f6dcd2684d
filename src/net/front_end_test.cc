#include "net/front_end.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace lumra::net {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Answers every command with "ok\n" on the loop, and every HTTP request with
// "done"; the path "/slow" goes to a worker and takes 600 ms.
class Handler final : public ConnectionHandler {
 public:
  std::optional<std::string> GateCommand(const Conn&, std::string_view line) override {
    return std::string(line);
  }
  bool CommandAnswersAtOnce(std::string_view) override { return true; }
  bool HTTPAnswersAtOnce(const http::HttpRequest& r) override { return r.path != "/slow"; }
  void HandleCommand(Conn& conn, std::string) override { conn.Write("ok\n"); }
  void HandleHTTP(Conn& conn, http::HttpRequest r) override {
    if (r.path == "/slow") std::this_thread::sleep_for(600ms);
    conn.Write("done");
  }
  void AcceptError(const Status&) override {}
  void UnfinishedRequestsClosed(uint64_t count, std::chrono::milliseconds limit) override {
    std::lock_guard lock(mu);
    reports.push_back(count);
    limits.push_back(limit);
  }

  std::mutex mu;
  std::vector<uint64_t> reports;
  std::vector<std::chrono::milliseconds> limits;
};

// A client connection from its own loopback address (the admission limits
// count per address).
UniqueFd Connect(int port, int n) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7f000000u | (20u << 16) | static_cast<uint32_t>(n));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return UniqueFd();
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return UniqueFd();
  return fd;
}

// What the server sent until it closed, and when it closed; nullopt when it
// did not close within 5 s.
struct Ending {
  std::string reply;
  SteadyClock::time_point at;
};
std::optional<Ending> ReadToEnd(int fd) {
  Ending e;
  const auto deadline = SteadyClock::now() + 5s;
  char buf[256];
  while (SteadyClock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n > 0) {
      e.reply.append(buf, static_cast<size_t>(n));
      continue;
    }
    e.at = SteadyClock::now();
    return e;  // end of stream or reset
  }
  return std::nullopt;
}

class FrontEndLimitTest : public ::testing::Test {
 protected:
  static constexpr auto kLimit = 400ms;
  void SetUp() override {
    ASSERT_TRUE(front_end_.Listen("127.0.0.1:0").ok());
    const std::string& bound = front_end_.bound_address();
    port_ = std::stoi(bound.substr(bound.rfind(':') + 1));
    runner_ = std::thread([this] { front_end_.Run(); });
  }
  void TearDown() override {
    front_end_.Stop();
    if (runner_.joinable()) runner_.join();
  }

  Handler handler_;
  AdmissionTable admission_;
  FrontEnd front_end_{handler_, admission_, 2, kLimit};
  std::thread runner_;
  int port_ = 0;
};

TEST_F(FrontEndLimitTest, RequestsNotCompleteWithinTheLimitAreClosedUnanswered) {
  const struct {
    const char* name;
    std::string sent;
  } unfinished[] = {
      {"nothing sent", ""},
      {"request line alone", "GET / HTTP/1.1\r\n"},
      {"header block without its end", "GET / HTTP/1.1\r\nHost: x\r\n"},
      {"body shorter than declared", "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
      {"command line without its line feed", "recordingStatus"},
  };
  const auto start = SteadyClock::now();
  std::vector<UniqueFd> conns;
  for (size_t i = 0; i < std::size(unfinished); ++i) {
    conns.push_back(Connect(port_, static_cast<int>(i) + 1));
    ASSERT_TRUE(conns.back().valid());
    const std::string& sent = unfinished[i].sent;
    ASSERT_EQ(::send(conns.back().get(), sent.data(), sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(sent.size()));
  }
  // Meanwhile: a request completed in pieces within the limit is answered,
  // and one whose handler outlasts the limit is not cut off.
  UniqueFd pieces = Connect(port_, 50);
  UniqueFd slow = Connect(port_, 51);
  ASSERT_TRUE(pieces.valid() && slow.valid());
  ASSERT_EQ(::send(pieces.get(), "GET /x HTTP/1.1\r\n", 17, MSG_NOSIGNAL), 17);
  ASSERT_EQ(::send(slow.get(), "GET /slow HTTP/1.1\r\n\r\n", 22, MSG_NOSIGNAL), 22);
  std::this_thread::sleep_for(kLimit / 2);
  ASSERT_EQ(::send(pieces.get(), "\r\n", 2, MSG_NOSIGNAL), 2);
  std::optional<Ending> answered = ReadToEnd(pieces.get());
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->reply, "done");
  answered = ReadToEnd(slow.get());
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->reply, "done");

  for (size_t i = 0; i < conns.size(); ++i) {
    SCOPED_TRACE(unfinished[i].name);
    std::optional<Ending> end = ReadToEnd(conns[i].get());
    ASSERT_TRUE(end) << "still open";
    EXPECT_EQ(end->reply, "");
    EXPECT_GE(end->at - start, kLimit);
    EXPECT_LT(end->at - start, kLimit + 3s);
  }

  // A second round, within the same minute: its count waits for the next
  // report, which the end of Run makes.
  const auto second = SteadyClock::now();
  std::vector<UniqueFd> more;
  for (int i = 0; i < 3; ++i) more.push_back(Connect(port_, 60 + i));
  for (UniqueFd& c : more) {
    std::optional<Ending> end = ReadToEnd(c.get());
    ASSERT_TRUE(end) << "still open";
    EXPECT_GE(end->at - second, kLimit);
  }
  front_end_.Stop();
  runner_.join();
  std::lock_guard lock(handler_.mu);
  ASSERT_EQ(handler_.reports.size(), 2u);
  EXPECT_EQ(std::accumulate(handler_.reports.begin(), handler_.reports.end(), uint64_t{0}), 8u);
  EXPECT_EQ(handler_.limits[0], kLimit);
}

}  // namespace
}  // namespace lumra::net
