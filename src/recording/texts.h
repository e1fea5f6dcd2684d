// Fixed texts of the recording engine: the errors a segment capture ends
// with, the log lines it writes, what the built-in transport-stream reader
// sends to a source and the arguments the recording ffmpeg runs with.
#pragma once

#include <cstddef>
#include <string_view>

#include "ffmpeg/texts.h"

namespace lumra::recording {

// The built-in reader's buffers per segment: half for reading from the
// source, half for gathering whole aligned units for the file.
inline constexpr size_t kNativeIngestReadBytes = 65'536;

// A source that sent nothing usable for the stall limit.
inline constexpr std::string_view kNativeIngestStalled = "native ingest stalled";
// Logged once per segment at the first write (or sync) of the segment file
// that fails; the argument is the error.
inline constexpr std::string_view kNativeIngestWriteFailedLog = "native ingest write failed: {}";
inline constexpr std::string_view kNativeIngestSyncFailedLog = "native ingest sync failed: {}";

// The request headers of the built-in reader, in the order sent; the user
// agent is the one ffmpeg is given.
inline constexpr std::string_view kIngestUserAgent = kFFmpegUserAgent;
struct FixedHeader {
  std::string_view name;
  std::string_view value;
};
inline constexpr FixedHeader kNativeIngestHeaders[] = {
    {"User-Agent", kIngestUserAgent}, {"Cache-Control", "no-cache"},
    {"Pragma", "no-cache"},           {"Accept", "*/*"},
    {"Connection", "keep-alive"},
};

// The recording ffmpeg's argument list, group by group in the order used
// (see buildFFmpegArgs).
inline constexpr std::string_view kFFmpegQuietArgs[] = {"-hide_banner", "-loglevel", "warning"};
// The reconnect group: the first pair, the end-of-file pair (left out for
// playlists), the last pair.
inline constexpr std::string_view kFFmpegReconnectArgs[] = {"-reconnect", "1",
                                                            "-reconnect_streamed", "1"};
inline constexpr std::string_view kFFmpegReconnectAtEofArgs[] = {"-reconnect_at_eof", "1"};
inline constexpr std::string_view kFFmpegReconnectDelayArgs[] = {"-reconnect_delay_max", "10"};
inline constexpr std::string_view kFFmpegUserAgentOption = "-user_agent";
inline constexpr std::string_view kFFmpegHeadersOption = "-headers";
// One argument: two header lines, each ended by CR LF.
inline constexpr std::string_view kFFmpegNoCacheHeaders =
    "Cache-Control: no-cache\r\nPragma: no-cache\r\n";
// Given when the lowercased URL contains kFFmpegPlaylistMarker.
inline constexpr std::string_view kFFmpegLiveStartArgs[] = {"-live_start_index", "-1"};
inline constexpr std::string_view kFFmpegPlaylistMarker = ".m3u8";
inline constexpr std::string_view kFFmpegInputOption = "-i";
inline constexpr std::string_view kFFmpegOutputArgs[] = {"-c", "copy", "-f", "mpegts", "pipe:1"};

// ffmpeg's standard output is copied through one buffer of this size; a
// line of its standard error is at most this long (a longer one is logged
// in pieces).
inline constexpr size_t kFFmpegCopyBufferBytes = 65'536;
inline constexpr size_t kFFmpegStderrLineBytes = 65'536;
// One line of ffmpeg's standard error.
inline constexpr std::string_view kFFmpegStderrLog = "ffmpeg: {}";
// Logged once per segment at the first write (or sync) of the segment file
// that fails; the argument is the error.
inline constexpr std::string_view kFFmpegWriteFailedLog = "ffmpeg segment write failed: {}";
inline constexpr std::string_view kFFmpegSyncFailedLog = "ffmpeg segment sync failed: {}";

}  // namespace lumra::recording
