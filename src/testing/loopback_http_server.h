// LoopbackHttpServer: a small HTTP server on a loopback address for tests
// of code that talks to an outside service.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/mutex.h"

namespace lumra::testing {

// ListenOnLoopback listens on ip (127.0.0.0/8) at a free port with the
// given backlog and puts the port into *port. An invalid descriptor (and
// port 0) when that fails; errno tells why.
UniqueFd ListenOnLoopback(int backlog, int* port, const std::string& ip = "127.0.0.1");

// SilentListener is a listener on 127.0.0.1 that never accepts: a
// connection completes in its backlog and then hears nothing, as from a
// service that hangs.
class SilentListener {
 public:
  SilentListener() : fd_(ListenOnLoopback(64, &port_)) {}
  int port() const { return port_; }
  // "http://127.0.0.1:<port>", without a path.
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return endpoint() + "/"; }
  // WaitForConnection is true once a connection waits in the backlog (the
  // listener is readable), false when none came within limit.
  bool WaitForConnection(std::chrono::milliseconds limit) const;

 private:
  int port_ = 0;
  UniqueFd fd_;
};

// HttpRequest is what the server read of one connection.
struct HttpRequest {
  // The request line and header lines, each ending in "\r\n", without the
  // blank line; everything read when no blank line came.
  std::string head;
  // As many bytes as the head's Content-Length declares (fewer when the
  // client sent fewer).
  std::string body;

  // target returns the request target ("/a?b"), or "" when there is none.
  std::string target() const;
};

// LoopbackHttpServer listens on ip (127.0.0.0/8) at a free port. Its thread
// accepts one connection at a time, reads the request head and declared
// body, records them and hands the connection to the test's handler, which
// writes the answer; the connection is closed when the handler returns. The
// thread ends when the server is destroyed or after 30 s, whichever comes
// first. Every wait inside is bounded.
//
// A connection whose head starts with "PROBE" is one of ConnectionsBefore's:
// it is recorded but not handed to the handler.
class LoopbackHttpServer {
 public:
  using Handler = std::function<void(int fd, const HttpRequest& request)>;

  explicit LoopbackHttpServer(Handler handler, std::string ip = "127.0.0.1");
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // port is 0 when the server could not listen.
  int port() const { return port_; }
  std::string authority() const { return ip_ + ":" + std::to_string(port_); }
  std::string url(const std::string& path = "/") const { return "http://" + authority() + path; }

  // The requests read so far, in the order of their connections.
  std::vector<HttpRequest> requests();
  size_t request_count();
  // WaitForRequests returns true once n requests have come in; false when
  // they have not within timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // ConnectionsBefore connects once more itself and returns how many
  // connections came in before that one (accepts are in order), or -1 when
  // the probe was not seen within 5 s. Tells without a sleep that a call
  // made no request.
  int ConnectionsBefore();

  // Helpers for handlers.
  // WriteAll sends all of data; false when the peer is gone.
  static bool WriteAll(int fd, std::string_view data);
  // Respond writes a whole answer with a Content-Length and
  // "Connection: close"; extra_headers are whole "Name: value\r\n" lines.
  static void Respond(int fd, std::string_view status, std::string_view body,
                      std::string_view extra_headers = "");
  // WaitForClientClose returns when the client closes the connection, or
  // after 10 s.
  static void WaitForClientClose(int fd);

 private:
  void Run(std::stop_token stop);

  const Handler handler_;
  const std::string ip_;
  UniqueFd listener_;
  int port_ = 0;
  Mutex mu_;
  CondVar cv_;
  std::vector<HttpRequest> requests_ GUARDED_BY(mu_);
  std::jthread thread_;  // last: stops before the members it uses go
};

}  // namespace lumra::testing
