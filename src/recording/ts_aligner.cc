/*
 * Gathers chunks until a packet boundary shows, then hands chunks straight through. Each search
 * resumes at searched_, so small chunks don't cause rescans.
 */
#include "recording/ts_aligner.h"

namespace lumra::recording {

TsAligner::TsAligner() { pending_.reserve(kTsAlignKeepBytes); }

std::string_view TsAligner::Feed(std::string_view chunk) {
  if (aligned_) {
    // The bytes handed out with the boundary are no longer needed.
    if (pending_.capacity() != 0) std::string().swap(pending_);
    return chunk;
  }
  pending_.append(chunk);
  if (pending_.size() < kTsAlignMinPending) return {};
  // With 564 bytes pending this is 187, and 187 + 376 = 563 is the last byte.
  const size_t last = pending_.size() - 2 * kTsPacketSize - 1;  // last candidate
  for (size_t p = searched_; p <= last; ++p) {
    if (pending_[p] == kTsSyncByte && pending_[p + kTsPacketSize] == kTsSyncByte &&
        pending_[p + 2 * kTsPacketSize] == kTsSyncByte) {
      aligned_ = true;
      return std::string_view(pending_).substr(p);
    }
  }
  searched_ = last + 1;
  if (pending_.size() > kTsAlignMaxPending) {
    const size_t cut = pending_.size() - kTsAlignKeepBytes;
    pending_.erase(0, cut);
    // Moves with the erased bytes: at 12,033 pending, 11,657 - 9,025 = 2,632.
    searched_ = searched_ > cut ? searched_ - cut : 0;
  }
  return {};
}

}  // namespace lumra::recording
