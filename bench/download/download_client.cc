/*
 * Fetches a file or a byte range over a new connection, times it and checks the reply against the
 * file on disk. Download reads the expected stretches first, then starts its clock, connects,
 * sends the request and loops on recv. Bytes up to the blank line are collected and go to
 * CheckHead; the rest goes through Compare as it arrives and is dropped. Each stretch counts its
 * compared bytes, and the end of Download requires the full count. Calls share no state except
 * what the caller passes in, and the file is read with pread, which moves no common offset.
 */
#include "bench/download/download_client.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/fd.h"
#include "base/strings.h"
#include "bench/common/address_pool.h"

namespace lumra::dlbench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kLoopback = 0x7f000001;  // 127.0.0.1
constexpr size_t kBufferBytes = 256 * 1024;
constexpr size_t kMaxHeadBytes = 16 * 1024;
constexpr int64_t kStretchBytes = 4096;
constexpr timeval kStallLimit{15, 0};

// A stretch of the file that the body must repeat at body offset `at`.
struct Stretch {
  int64_t at = 0;
  std::string bytes;
  // Bytes matched so far. A stretch may arrive split over several chunks, so this adds up.
  int64_t compared = 0;
};

Result<std::vector<Stretch>> ReadStretches(int file_fd, const ExpectedReply& want) {
  std::vector<Stretch> out;
  const int64_t len = std::min(kStretchBytes, want.length);
  // For 131072 bytes the stretches start at 0, 65536 and 126976. A body under 4096 bytes is
  // covered whole by the first one: the middle one would run past the end and is skipped, and the
  // last falls on offset 0 again, which does no harm.
  for (int64_t at : {int64_t{0}, want.length / 2, want.length - len}) {
    if (at < 0 || at + len > want.length) continue;
    Stretch s;
    s.at = at;
    s.bytes.resize(static_cast<size_t>(len));
    // want.first turns a body offset into a file offset, so a partial reply is compared with the
    // right part of the file.
    const ssize_t n = ::pread(file_fd, s.bytes.data(), s.bytes.size(), want.first + at);
    if (n != static_cast<ssize_t>(len)) return Status::Errno("read the served file", errno);
    out.push_back(std::move(s));
  }
  return out;
}

// Compare checks the part of every stretch that lies in the body bytes
// [pos, pos + n), held in data.
Status Compare(std::vector<Stretch>& stretches, int64_t pos, const char* data, int64_t n) {
  for (Stretch& s : stretches) {
    // Takes the overlap of the chunk and the stretch. With a chunk of 8000 bytes at 60000 and a
    // stretch of 4096 at 65536, from is 65536 and to is 68000: 2464 bytes are compared now,
    // starting 5536 bytes into data, and the rest with the next chunk.
    const int64_t from = std::max(pos, s.at);
    const int64_t to = std::min(pos + n, s.at + static_cast<int64_t>(s.bytes.size()));
    if (from >= to) continue;
    if (std::memcmp(data + (from - pos), s.bytes.data() + (from - s.at),
                    static_cast<size_t>(to - from)) != 0) {
      return Status::Error(fmt::format("body differs from the file near body offset {}", from));
    }
    s.compared += to - from;
  }
  return Status::Ok();
}

Status SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; without it SIGPIPE
    // could end the benchmark. send may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Status::Errno("send the request", errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

Result<UniqueFd> Connect(uint32_t source, uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Status::Errno("socket", errno);
  const int one = 1;
  // connect picks the port per destination instead of bind reserving one.
  ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
  // A stalled peer ends a recv (and a connect) after the limit.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &kStallLimit, sizeof(kStallLimit));
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &kStallLimit, sizeof(kStallLimit));
  // Port 0 leaves the choice of the local port to the kernel; only the address is fixed.
  const sockaddr_in local = benchutil::MakeSockaddr(source, 0);
  const sockaddr_in remote = benchutil::MakeSockaddr(kLoopback, port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    return Status::Errno("bind " + benchutil::FormatIPv4(source), errno);
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0) {
    return Status::Errno(fmt::format("connect to 127.0.0.1:{}", port), errno);
  }
  return fd;
}

// CheckHead checks the status line and the length headers of a reply head
// (without its blank line).
Status CheckHead(std::string_view head, const ExpectedReply& want) {
  const std::vector<std::string_view> lines = Split(head, "\r\n");
  const std::vector<std::string_view> status = Fields(lines.front());
  long long code = 0;
  if (status.size() < 2 || !status[0].starts_with("HTTP/1.") || !ParseInt64(status[1], &code)) {
    return Status::Error(fmt::format("bad status line \"{}\"", lines.front()));
  }
  if (code != want.status) {
    return Status::Error(fmt::format("status {} instead of {}", code, want.status));
  }
  // -1 stands for a missing header and -2 for one that is not a number. Neither can equal an
  // expected length, so both fail the comparison below.
  long long length = -1;
  std::string range;
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    // Header names do not depend on case, so they are lowered before the comparison. If a header
    // is repeated, the last one counts.
    const std::string name = ToLowerAscii(TrimSpace(lines[i].substr(0, colon)));
    const std::string_view value = TrimSpace(lines[i].substr(colon + 1));
    if (name == "content-length" && !ParseInt64(value, &length)) length = -2;
    if (name == "content-range") range = std::string(value);
  }
  if (length != want.length) {
    return Status::Error(fmt::format("Content-Length {} instead of {}", length, want.length));
  }
  if (want.status == 206) {
    // The last position is inclusive: first 268435456 and length 536870912 in a 1 GiB file give
    // "bytes 268435456-805306367/1073741824".
    const std::string expected =
        fmt::format("bytes {}-{}/{}", want.first, want.first + want.length - 1, want.file_size);
    if (range != expected) {
      return Status::Error(fmt::format("Content-Range \"{}\" instead of \"{}\"", range, expected));
    }
  }
  return Status::Ok();
}

}  // namespace

Result<DownloadResult> Download(const DownloadRequest& req, const ExpectedReply& want, int file_fd,
                                std::vector<char>& buf, SteadyTime deadline) {
  if (buf.size() < kBufferBytes) buf.resize(kBufferBytes);
  // Done before the clock starts, so reading the local file is not part of the measured time.
  Result<std::vector<Stretch>> stretches = ReadStretches(file_fd, want);
  if (!stretches) return stretches.error();
  std::string request = "GET " + req.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!req.range.empty()) request += "Range: " + req.range + "\r\n";
  // Asks the server to close after the reply. The loop below depends on it: it reads until recv
  // returns 0, not until the expected length is reached.
  request += "Connection: close\r\n\r\n";

  DownloadResult result;
  const auto start = Clock::now();
  Result<UniqueFd> fd = Connect(req.source, req.port);
  if (!fd) return fd.error();
  if (Status s = SendAll(fd->get(), request); !s.ok()) return s;

  std::string head;
  bool in_body = false;
  int64_t body = 0;
  while (true) {
    const ssize_t n = ::recv(fd->get(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Errno(fmt::format("recv after {} body bytes", body), errno);
    if (n == 0) break;
    // Zero means not set yet, so only the first chunk stores the time.
    if (result.first_byte.count() == 0) result.first_byte = Clock::now() - start;
    const char* data = buf.data();
    int64_t size = n;
    if (!in_body) {
      // The head is short: it is collected apart, the rest of the chunk is
      // body.
      const size_t before = head.size();
      head.append(data, static_cast<size_t>(n));
      const size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (head.size() > kMaxHeadBytes) return Status::Error("reply head too long");
        continue;
      }
      // Counts the bytes of this chunk that belong to the head. With 100 bytes collected before
      // and the blank line found at 150, used is 54 and the body starts there.
      const size_t used = end + 4 - before;
      data += used;
      size -= static_cast<int64_t>(used);
      head.resize(end);
      if (Status s = CheckHead(head, want); !s.ok()) return s;
      in_body = true;
    }
    // Checked before the bytes are compared or counted, so body never exceeds the expected length.
    if (body + size > want.length) {
      return Status::Error(fmt::format("body longer than {} bytes", want.length));
    }
    if (Status s = Compare(*stretches, body, data, size); !s.ok()) return s;
    body += size;
    if (Clock::now() >= deadline) {
      return Status::DeadlineExceeded(fmt::format("deadline passed after {} body bytes", body));
    }
  }
  // Taken as soon as the connection ends, before the final checks.
  result.total = Clock::now() - start;
  if (!in_body) return Status::Error("connection closed before the end of the head");
  if (body != want.length) {
    return Status::Error(fmt::format("body of {} bytes instead of {}", body, want.length));
  }
  for (const Stretch& s : *stretches) {
    if (s.compared != static_cast<int64_t>(s.bytes.size())) {
      return Status::Error("a checked stretch of the body was not received");
    }
  }
  result.body_bytes = body;
  return result;
}

}  // namespace lumra::dlbench
