// Conn is one accepted TCP connection as a request handler sees it: the
// peer's address and a blocking writer. It owns the socket; the front end
// closes it gracefully after the handler returns.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>

#include "base/fd.h"

namespace lumra::net {

class Conn {
 public:
  Conn(UniqueFd fd, const sockaddr_storage& peer, socklen_t peer_len);

  // Write sends all of data, blocking as needed. Write errors are not
  // reported; after the first one the rest of the writes are dropped.
  void Write(std::string_view data);
  // Write of two pieces, sent together without joining them first.
  void Write(std::string_view first, std::string_view second);
  bool write_failed() const { return write_failed_; }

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
  UniqueFd fd_;
  sockaddr_storage peer_{};
  std::string client_ip_;
  bool is_private_ = false;
  bool write_failed_ = false;
};

// clientIP and isPrivateConn for a raw peer address.
std::string clientIP(const sockaddr_storage& peer, socklen_t len);
bool isPrivateAddress(const sockaddr_storage& peer, socklen_t len);

}  // namespace lumra::net
