// Conn is one accepted TCP connection as a request handler sees it: the
// peer's address and a writer. It owns the socket; the front end closes it
// gracefully after the handler returns.
//
// Writes on an event loop never wait: the replies written there are small
// enough for a fresh socket's send buffer, and a loop must not stall on one
// peer. Writes on a worker wait for the peer to take more, but give up after
// a while without progress, so that a dead peer never pins a thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>

#include <chrono>

#include "base/fd.h"
#include "http/writer.h"

namespace lumra::net {

// How long a blocking write waits for the peer to take more bytes.
inline constexpr std::chrono::milliseconds kWriteStallLimit{60'000};

class Conn final : public http::ResponseSink {
 public:
  Conn(UniqueFd fd, const sockaddr_storage& peer, socklen_t peer_len);

  // Write sends all of data. When the socket is full it waits for the peer
  // up to write_wait() without progress (zero: not at all); then, or on any
  // other error, the write fails. Write errors are not reported; after the
  // first one the rest of the writes are dropped.
  using http::ResponseSink::Write;
  // Write of two pieces, sent together without joining them first.
  void Write(std::string_view first, std::string_view second) override;
  // SendFile sends straight from the file with sendfile(2), with the same
  // waiting rule as Write; where the file system cannot do that, it falls
  // back to the read loop of ResponseSink.
  int64_t SendFile(int fd, off_t offset, int64_t count) override;
  bool write_failed() const override { return write_failed_; }
  std::chrono::milliseconds write_wait() const { return write_wait_; }
  void set_write_wait(std::chrono::milliseconds wait) { write_wait_ = wait; }

  int fd() const { return fd_.get(); }
  UniqueFd TakeFd() { return std::move(fd_); }
  const sockaddr_storage& peer() const { return peer_; }
  // The client address key: the peer's IP as text (IPv4, also in
  // IPv4-mapped form, in dotted decimal), or "unknown".
  const std::string& client_ip() const { return client_ip_; }
  // True when the peer is loopback or in a private range (10/8, 172.16/12,
  // 192.168/16, fc00::/7).
  bool is_private() const { return is_private_; }

 private:
  // Waits until the socket takes more bytes; false after write_wait_.
  bool WaitWritable();

  UniqueFd fd_;
  sockaddr_storage peer_{};
  std::string client_ip_;
  bool is_private_ = false;
  bool write_failed_ = false;
  std::chrono::milliseconds write_wait_{0};
};

// The client address key of a peer, and whether the peer is on loopback or
// a private network.
std::string clientIP(const sockaddr_storage& peer, socklen_t len);
bool IsPrivateAddress(const sockaddr_storage& peer, socklen_t len);

}  // namespace lumra::net
