// TsAligner finds where a transport stream's packets begin in a byte stream
// that may start mid-packet or with other bytes (an HTTP source joined at an
// arbitrary point), and passes the stream on from there.
//
// Until a packet boundary is found, chunks are gathered in a pending buffer.
// A boundary is the lowest position p at which the bytes at p, p + 188 and
// p + 376 are all the sync byte 0x47; it is searched for only once more than
// 563 bytes are pending. While none is found the buffer stays bounded: when
// it grows beyond 12,032 bytes (64 packets) only its last 3,008 bytes (16
// packets) are kept. Once aligned, every chunk is passed on as it is,
// without a copy.
//
// A pure state machine: no I/O, no clock. Not thread-safe; one per segment.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumra::recording {

inline constexpr size_t kTsPacketSize = 188;
inline constexpr char kTsSyncByte = 0x47;
// Pending bytes needed before a boundary is searched for (three sync bytes
// a packet apart need 377).
inline constexpr size_t kTsAlignMinPending = 564;
// The pending buffer's starting room, and what is kept when it overflows.
inline constexpr size_t kTsAlignKeepBytes = 16 * kTsPacketSize;   // 3,008
inline constexpr size_t kTsAlignMaxPending = 64 * kTsPacketSize;  // 12,032

class TsAligner {
 public:
  TsAligner();

  // Feed takes the next chunk of the stream and returns the bytes to write
  // now: nothing while no boundary has been found; on the chunk that
  // completes the first boundary, the bytes from that boundary on (a view
  // into the aligner, valid until the next call); after that, `chunk`
  // itself.
  std::string_view Feed(std::string_view chunk);

  bool aligned() const { return aligned_; }
  // Bytes held back while no boundary has been found.
  size_t pending_size() const { return pending_.size(); }

 private:
  bool aligned_ = false;
  std::string pending_;
  // Positions below this in pending_ are known not to be a boundary.
  size_t searched_ = 0;
};

}  // namespace lumra::recording
