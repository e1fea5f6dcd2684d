// Test peers that are not on loopback: two network namespaces joined by a
// veth pair. The server runs in one (through ip netns exec), the client
// connects from the other, from a public address (198.18.0.0/15, the
// benchmarking range: neither loopback nor private) or from a private one
// (192.168.77.0/24). Also source addresses that spread loopback clients over
// many peers, so that a long table of requests stays within the per-address
// admission limits.
//
// Everything is made with iproute2's `ip`, run as a child process with an
// argument list. The namespaces (and with them the veth pair) are removed
// when the NetnsPair goes away, also when a test fails.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "e2e/client.h"

namespace lumra::e2e {

inline constexpr char kServerPublicAddr[] = "198.18.0.1";
inline constexpr char kClientPublicAddr[] = "198.18.0.2";
inline constexpr char kServerPrivateAddr[] = "192.168.77.1";
inline constexpr char kClientPrivateAddr[] = "192.168.77.2";

// NetnsPair owns two network namespaces: "lumra-srv-<pid>-<n>" with
// 198.18.0.1/24 and 192.168.77.1/24, and "lumra-cli-<pid>-<n>" with
// 198.18.0.2/24 (and further public addresses, see PublicSource) and
// 192.168.77.2/24, loopback up in both. Its methods may be called from any
// thread; each connection is made on a short-lived thread that has entered
// the client namespace, and the connected socket keeps that namespace.
class NetnsPair {
 public:
  // Create makes both namespaces and the link between them. The error says
  // why that is not possible here (not root, no iproute2, no permission).
  static Result<std::unique_ptr<NetnsPair>> Create();
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  const std::string& server_ns() const { return server_ns_; }
  const std::string& client_ns() const { return client_ns_; }

  // The words that run a program inside the server namespace; for
  // ServerOptions::launcher.
  std::vector<std::string> ServerLauncher() const;

  // The i-th public client address (198.18.0.2, 198.18.0.3, ...), for
  // i < kPublicSources. Index 0 is kClientPublicAddr.
  static constexpr int kPublicSources = 8;
  static std::string PublicSource(int i);

  // Connect opens a TCP connection from `source` (an address of the client
  // namespace) to host:port. valid() of the result is false on failure.
  RawConn Connect(int port, const std::string& source,
                  const std::string& host = kServerPublicAddr) const;
  // Exchange and the HTTP helpers work like those of client.h, from the
  // client namespace to the server's public address.
  std::string Exchange(int port, std::string_view request, const std::string& source,
                       bool half_close = false) const;
  HttpReply Get(int port, const std::string& target, const std::string& headers,
                const std::string& source) const;
  HttpReply Post(int port, const std::string& target, const std::string& body,
                 const std::string& headers, const std::string& source) const;

 private:
  NetnsPair() = default;
  Status Build();

  std::string ip_;  // path of the ip program
  std::string server_ns_, client_ns_;
  bool server_made_ = false, client_made_ = false;
};

// A fresh loopback source address on every call (127.77.x.y), so that each
// request of a test comes from an address without earlier admissions.
std::string NextLoopbackSource();

// Runs `argv` (argv[0] a path) with standard output and error collected
// into `output` (when given), killing it after `deadline`. Ok when it exits
// with status 0; otherwise the error holds the command and its output.
Status RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr,
                  std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace lumra::e2e
