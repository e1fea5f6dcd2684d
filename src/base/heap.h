// Handing freed heap memory back to the system.
#pragma once

#include <malloc.h>

#include <cstddef>

namespace lumra {

// A reply larger than this leaves enough freed memory behind to be worth
// returning.
inline constexpr size_t kHeapTrimAfterBytes = 1 << 20;

// TrimHeapAfterReply is called once a reply of reply_bytes has been written
// and freed. The listings of a large recordings directory build replies of
// several MiB, on a worker thread with an allocator arena of its own; the
// allocator keeps those pages after they are freed, so a NAS process that
// idles at 2 MiB would stay at tens of MiB after one listing. malloc_trim
// returns the free pages of every arena; its cost is small beside such a
// listing, and small replies never pay it.
inline void TrimHeapAfterReply(size_t reply_bytes) {
  if (reply_bytes > kHeapTrimAfterBytes) ::malloc_trim(0);
}

}  // namespace lumra
