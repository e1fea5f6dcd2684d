// Fixed texts of the recording engine: the errors a segment capture ends
// with, the log lines it writes, and what the built-in transport-stream
// reader sends to a source.
#pragma once

#include <cstddef>
#include <string_view>

namespace lumra::recording {

// What the built-in reader reads from the source at a time.
inline constexpr size_t kNativeIngestReadBytes = 65'536;

// A source that sent nothing usable for the stall limit.
inline constexpr std::string_view kNativeIngestStalled = "native ingest stalled";
// Logged once per segment at the first write (or sync) of the segment file
// that fails; the argument is the error.
inline constexpr std::string_view kNativeIngestWriteFailedLog = "native ingest write failed: {}";
inline constexpr std::string_view kNativeIngestSyncFailedLog = "native ingest sync failed: {}";

// The request headers of the built-in reader, in the order sent.
inline constexpr std::string_view kIngestUserAgent = "LUMRA-Recorder/1.0";
struct FixedHeader {
  std::string_view name;
  std::string_view value;
};
inline constexpr FixedHeader kNativeIngestHeaders[] = {
    {"User-Agent", kIngestUserAgent}, {"Cache-Control", "no-cache"},
    {"Pragma", "no-cache"},           {"Accept", "*/*"},
    {"Connection", "keep-alive"},
};

}  // namespace lumra::recording
