// The connection front end of the real server: admission limits, the first
// line split, request limits and the exact bytes of every refusal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "e2e/client.h"
#include "e2e/expected.h"
#include "e2e/server_process.h"

namespace lumra::e2e {
namespace {

class FrontEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ServerProcess(); }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->Stop(), 0);
    delete server_;
  }
  static int port() { return server_->port(); }
  static ServerProcess* server_;
};
ServerProcess* FrontEndTest::server_ = nullptr;

TEST_F(FrontEndTest, RepliesByteForByte) {
  const std::string long_line(70000, 'x');
  const std::string big_headers = "X: " + std::string(20000, 'h') + "\r\n\r\n";
  std::string fifty_one;
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) about
  // "literal" + std::string temporaries.
  for (int i = 0; i < 51; ++i) fifty_one.append("H").append(std::to_string(i)).append(": v\r\n");
  struct Case {
    const char* name;
    std::string request;
    bool half_close;
    std::string reply;
  };
  const Case cases[] = {
      {"command", "noSuchCommand\n", false, "ERROR: Unknown command\n"},
      {"command without line feed, peer closes", "noSuchCommand", true, "ERROR: Unknown command\n"},
      {"blank line", "   \r\n", false, ""},
      {"long GET line", "GET /" + long_line, false, k413},
      {"long command line", long_line, false, "ERROR: Command too long\n"},
      {"header block too large", "GET / HTTP/1.1\r\n" + big_headers, false, k413},
      {"51 header lines", "GET /x HTTP/1.1\r\n" + fifty_one + "\r\n", false, k400},
      {"header name of 65 bytes", "GET /x HTTP/1.1\r\n" + std::string(65, 'n') + ": v\r\n\r\n",
       false, k400},
      {"target of 2049 bytes", "GET /" + std::string(2048, 'p') + " HTTP/1.1\r\n\r\n", false, k400},
      {"GET alone is a command", "GET \r\n\r\n", false, "ERROR: Unknown command\n"},
      {"body too large", "POST /api/config HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", false, k413},
      {"body shorter than declared", "POST /api/config HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
       true, k400},
      {"no header lines at all", "GET /nothing HTTP/1.1\r\n\r\n", false, k404},
      {"leading white space before GET", "  \tGET /nothing HTTP/1.1\r\n\r\n", false, k404},
      {"headers ended by close", "GET /nothing HTTP/1.1\r\nHost: x\r\n", true, k404},
      {"other method", "DELETE /x HTTP/1.1\r\n\r\n", false, "ERROR: Unknown command\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exchange(port(), c.request, c.half_close), c.reply);
  }
}

// Opens seven connections from one address at once. The server may accept
// them in any order, so the refused one is whichever it took last: returns
// its index once its 429 has arrived, or -1 after 10 s.
int OpenSevenAndFindTheRefused(int port, const std::string& ip,
                               std::vector<std::unique_ptr<RawConn>>& conns) {
  for (int i = 0; i < 7; ++i) conns.push_back(std::make_unique<RawConn>(port, ip));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 7; ++i) {
      if (!conns[i]->StaysOpen(std::chrono::milliseconds(1))) return i;
    }
  }
  return -1;
}

TEST_F(FrontEndTest, SeventhOpenConnectionIsRefusedAndAdmittedAfterOneCloses) {
  const std::string ip = "127.0.9.1";
  std::vector<std::unique_ptr<RawConn>> open;
  const int refused = OpenSevenAndFindTheRefused(port(), ip, open);
  ASSERT_GE(refused, 0);
  EXPECT_EQ(open[refused]->ReadAll(), k429);
  open.erase(open.begin() + refused);
  // The other six are admitted and wait for their first line.
  for (auto& c : open) EXPECT_TRUE(c->StaysOpen(std::chrono::milliseconds(20)));
  EXPECT_EQ(Exchange(port(), "noSuchCommand\n", false, ip), k429);
  // Another address is not affected.
  EXPECT_EQ(Exchange(port(), "noSuchCommand\n", false, "127.0.9.2"), kUnknownCommand);
  // One of the six finishes: a new connection is admitted again.
  open[0]->Send("noSuchCommand\n");
  EXPECT_EQ(open[0]->ReadAll(), kUnknownCommand);
  open.erase(open.begin());
  std::string reply;
  for (int i = 0; i < 100 && reply != kUnknownCommand; ++i) {
    reply = Exchange(port(), "noSuchCommand\n", false, ip);
  }
  EXPECT_EQ(reply, kUnknownCommand);
}

TEST_F(FrontEndTest, ThirtyFirstConnectionWithinTenSecondsIsRefused) {
  const std::string ip = "127.0.9.3";
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(Exchange(port(), "x\n", false, ip), "ERROR: Unknown command\n") << i;
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Exchange(port(), "x\n", false, ip), k429);
}

// A refusal written before the request was read must reach a client that
// keeps sending: closing with unread input would reset the connection and
// destroy the reply.
TEST_F(FrontEndTest, RefusalsSurviveUnreadInput) {
  // Six admitted connections send an over-long command line and one refused
  // one sends the same: each gets its whole reply, none a reset.
  std::vector<std::unique_ptr<RawConn>> conns;
  const int refused = OpenSevenAndFindTheRefused(port(), "127.0.9.4", conns);
  ASSERT_GE(refused, 0);
  for (auto& c : conns) c->Send(std::string(256 * 1024, 'z'));
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    bool reset = false;
    EXPECT_EQ(conns[i]->ReadAll(std::chrono::seconds(10), &reset),
              i == refused ? k429 : "ERROR: Command too long\n");
    EXPECT_FALSE(reset);
  }

  RawConn big(port(), "127.0.9.5");
  ASSERT_TRUE(big.valid());
  big.Send("POST /api/config HTTP/1.1\r\nContent-Length: 900000\r\n\r\n" +
           std::string(300 * 1024, 'b'));
  bool reset = false;
  EXPECT_EQ(big.ReadAll(std::chrono::seconds(10), &reset), k413);
  EXPECT_FALSE(reset);
}

TEST_F(FrontEndTest, BinaryGarbageAndEarlyClosesLeaveTheServerServing) {
  std::string garbage;
  for (int i = 0; i < 5000; ++i) garbage += static_cast<char>((i * 7919) % 256);
  for (int i = 0; i < 20; ++i) {
    RawConn c(port(), "127.0.10." + std::to_string(i + 1));
    c.Send(garbage.substr(0, static_cast<size_t>(i) * 250));
    // Closed at once, with the reply (if any) unread.
  }
  EXPECT_EQ(Exchange(port(), "GET /nothing HTTP/1.1\r\n\r\n"), k404);
}

// A connection may take 10 s from its accept to its complete request; then
// it is closed without a reply, so that peers that never finish cannot hold
// connections for ever. Others are served meanwhile.
TEST(FrontEndRequestLimit, UnfinishedRequestsAreClosedUnansweredAfterTenSeconds) {
  ServerProcess server;
  const std::string unfinished[] = {
      "",
      "GET /api/status HTTP/1.1\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\n",
      "POST /api/config HTTP/1.1\r\nContent-Length: 100\r\n\r\n{",
      "listRecordings",
  };
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<RawConn>> conns;
  for (size_t i = 0; i < std::size(unfinished); ++i) {
    conns.push_back(
        std::make_unique<RawConn>(server.port(), "127.0.12." + std::to_string(i + 1)));
    ASSERT_TRUE(conns.back()->valid());
    if (!unfinished[i].empty()) {
      ASSERT_TRUE(conns.back()->Send(unfinished[i]));
    }
  }
  EXPECT_EQ(Exchange(server.port(), "noSuchCommand\n"), kUnknownCommand);
  EXPECT_EQ(Get(server.port(), "/nothing").status, 404);
  for (size_t i = 0; i < conns.size(); ++i) {
    SCOPED_TRACE(unfinished[i]);
    EXPECT_EQ(conns[i]->ReadAll(std::chrono::seconds(15)), "");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(10));
    EXPECT_LT(waited, std::chrono::seconds(12));
  }
  EXPECT_TRUE(server.WaitForOutput("connections that sent no complete request within 10 s"))
      << server.output();
}

// OpenDescriptors counts the open descriptors of process pid, and those of
// them that are sockets.
struct Descriptors {
  size_t all = 0;
  size_t sockets = 0;
};
Descriptors OpenDescriptors(pid_t pid) {
  Descriptors d;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    ++d.all;
    if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) ++d.sockets;
  }
  return d;
}

// PublicAddressService stands in for the service that the server asks for
// its public address once at start, on a loopback port of its own.
class PublicAddressService {
 public:
  PublicAddressService() {
    int port = 0;
    listener_ = lumra::testing::ListenOnLoopback(4, &port);
    if (!listener_.valid()) {
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
      return;
    }
    url_ = "http://127.0.0.1:" + std::to_string(port) + "/";
  }
  const std::string& url() const { return url_; }

  // AnswerOne answers one request with an address and waits until the
  // server has closed the connection; false when that does not happen
  // within 10 s.
  bool AnswerOne() {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) return false;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) return false;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      p = pollfd{conn.get(), POLLIN, 0};
      if (::poll(&p, 1, 10'000) != 1) return false;
      ssize_t n = ::recv(conn.get(), buf, sizeof(buf), 0);
      if (n <= 0) return false;
      request.append(buf, static_cast<size_t>(n));
    }
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n203.0.113.7";
    if (::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(reply.size())) {
      return false;
    }
    while (true) {  // until the server's end of the stream
      p = pollfd{conn.get(), POLLIN, 0};
      if (::poll(&p, 1, 10'000) != 1) return false;
      ssize_t n = ::recv(conn.get(), buf, sizeof(buf), 0);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }

 private:
  UniqueFd listener_;
  std::string url_;
};

// Every way a connection can end gives its socket back: answered at once,
// answered by a worker, refused with unread input, closed early by the peer.
TEST(FrontEndDescriptors, EveryConnectionEndReleasesItsSocket) {
  PublicAddressService service;
  ServerOptions o;
  o.env["PUBLIC_IP_URL"] = service.url();
  ServerProcess server(o);
  // The public-address fetch at start holds a socket (and, the first time,
  // the files that the HTTP library reads) for a moment: the count is taken
  // once the fetch has been answered and the listener is the server's only
  // socket again.
  ASSERT_TRUE(service.AnswerOne()) << "no public-address fetch at start";
  ASSERT_TRUE(Eventually([&] { return OpenDescriptors(server.pid()).sockets == 1; }))
      << OpenDescriptors(server.pid()).sockets << " sockets open at rest";
  const size_t baseline = OpenDescriptors(server.pid()).all;
  for (int i = 0; i < 40; ++i) {
    const std::string ip = "127.0.11." + std::to_string(i + 1);
    EXPECT_EQ(Exchange(server.port(), "x\n", false, ip), kUnknownCommand);
    EXPECT_EQ(Get(server.port(), "/api/token", "", ip).status, 200);
    RawConn early(server.port(), ip);
    early.Send("GET /api/tok");
    RawConn refused(server.port(), ip);
    refused.Send("POST /api/config HTTP/1.1\r\nContent-Length: 99999\r\n\r\n" +
                 std::string(10000, 'b'));
    EXPECT_EQ(refused.ReadAll(), k413);
  }
  Eventually([&] { return OpenDescriptors(server.pid()).all == baseline; });
  EXPECT_EQ(OpenDescriptors(server.pid()).all, baseline);
}

}  // namespace
}  // namespace lumra::e2e
