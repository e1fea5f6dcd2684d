// The client side of the download benchmark: one HTTP/1.1 GET per
// connection, from a given loopback source address, whose reply is read to
// the end with recv into a buffer the caller reuses and then dropped. The
// same code reads both servers, so the client costs each of them the same.
//
// Every reply is checked: the status, Content-Length (and Content-Range for
// a partial reply) must be the expected ones, the body must have exactly
// Content-Length bytes, and a few stretches of it (at its start, middle and
// end) must equal the file's bytes at the same offsets.
//
// Not thread-safe per call: each thread passes its own buffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/status.h"

namespace lumra::dlbench {

struct DownloadRequest {
  uint16_t port = 0;    // on 127.0.0.1
  uint32_t source = 0;  // loopback source address, host byte order
  std::string target;   // "/recordings/<file name>"
  std::string range;    // "bytes=a-b", or empty for the whole file
};

// What a correct reply carries.
struct ExpectedReply {
  int status = 200;       // 200 or 206
  int64_t first = 0;      // file offset of the first body byte
  int64_t length = 0;     // body bytes
  int64_t file_size = 0;  // for Content-Range
};

struct DownloadResult {
  int64_t body_bytes = 0;
  // From the start of connect to the first byte of the reply, and to the
  // end of the body (the server closing the connection).
  std::chrono::nanoseconds first_byte{0};
  std::chrono::nanoseconds total{0};
};

// Download runs one request and reads its reply into buf (which it sizes on
// first use). file_fd is the served file, read at a few offsets to check the
// body. Errors: socket failures, a reply that is not the expected one, a
// stall of more than 15 s in one recv, or the deadline passing.
Result<DownloadResult> Download(const DownloadRequest& req, const ExpectedReply& want, int file_fd,
                                std::vector<char>& buf, SteadyTime deadline);

}  // namespace lumra::dlbench
