// A raw TCP client for end-to-end tests: connect from a chosen loopback
// source address, send bytes, read everything until the server closes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "testing/loopback_http_server.h"

namespace lumra::e2e {

class RawConn {
 public:
  // Connects to host:port from `source` (any 127.x.y.z address, or an
  // address of a test network namespace). valid() is false on failure.
  RawConn(int port, const std::string& source = "127.0.0.1", const std::string& host = "127.0.0.1");
  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  bool Send(std::string_view data);
  void ShutdownWrite();
  // ReadAll reads until end of stream or the deadline. `reset` tells whether
  // the connection ended in a reset instead of a clean close.
  std::string ReadAll(std::chrono::milliseconds deadline = std::chrono::seconds(10),
                      bool* reset = nullptr);
  // True when nothing arrives and the peer does not close within `d`.
  bool StaysOpen(std::chrono::milliseconds d);

 private:
  UniqueFd fd_;
};

// A listener on 127.0.0.1 that never accepts (src/testing).
using SilentServer = lumra::testing::SilentListener;

// Exchange connects, sends `request` (then half-closes when asked) and
// returns everything the server wrote before it closed.
std::string Exchange(int port, std::string_view request, bool half_close = false,
                     const std::string& source = "127.0.0.1");

// HTTP helpers over Exchange.
struct HttpReply {
  std::string raw;
  int status = 0;
  std::string head;  // status line and headers, without the blank line
  std::string body;
  std::string Header(const std::string& name) const;  // exact name; "" when absent
};
HttpReply ParseReply(const std::string& raw);
// JsonResponse is the server's whole 200 answer with a JSON body.
std::string JsonResponse(const std::string& body);
// FileText is a file's content, or "<unreadable: ...>" (never equal to a
// content a test expects).
std::string FileText(const std::string& path);
HttpReply Get(int port, const std::string& target, const std::string& headers = "",
              const std::string& source = "127.0.0.1");
HttpReply Post(int port, const std::string& target, const std::string& body,
               const std::string& headers = "", const std::string& source = "127.0.0.1");

}  // namespace lumra::e2e
