// Fixed texts of ffmpeg discovery: the places looked at, the user agent of
// source requests and the log lines (fmt syntax; flags print as true/false).
#pragma once

#include <array>
#include <string_view>

namespace lumra {

// Places searched for ffmpeg, after the configured path, in this order.
inline constexpr std::array<std::string_view, 11> kFFmpegFixedCandidates = {
    "/var/packages/ffmpeg7/target/bin/ffmpeg",
    "/var/packages/ffmpeg6/target/bin/ffmpeg",
    "/var/packages/ffmpeg5/target/bin/ffmpeg",
    "/var/packages/ffmpeg4/target/bin/ffmpeg",
    "/var/packages/ffmpeg/target/bin/ffmpeg",
    "/var/packages/CodecPack/target/bin/ffmpeg",
    "/usr/local/ffmpeg/bin/ffmpeg",
    "/usr/local/bin/ffmpeg",
    "/usr/bin/ffmpeg",
    "/bin/ffmpeg",
    "ffmpeg",  // looked up on the search path
};
// Then every file whose name begins with "ffmpeg" found this deep below the
// package root.
inline constexpr std::string_view kFFmpegPackagesRoot = "/var/packages";
inline constexpr int kFFmpegPackagesWalkDepth = 4;
inline constexpr std::string_view kFFmpegNamePrefix = "ffmpeg";

// A probe run that has not ended after this long is killed and counts as
// failed.
inline constexpr int kFFmpegProbeLimitMs = 3000;

// The user agent of every request for a source stream: given to ffmpeg and
// sent by the built-in reader.
inline constexpr std::string_view kFFmpegUserAgent = "LUMRA-Recorder/1.0";

// Log lines.
inline constexpr std::string_view kFFmpegProbeLine =
    "ffmpeg probe: path={} http={} https={} reconnect={} user_agent={} headers={} "
    "live_start_index={} h264={} image2={} mjpeg={}";
inline constexpr std::string_view kSnapshotFFmpegProbeLine =
    "snapshot ffmpeg probe: path={} score={} h264={} image2={} mjpeg={} http={} https={}";
inline constexpr std::string_view kFFmpegAutoSelectedLine =
    "ffmpeg auto-selected: {} (configured: {})";
inline constexpr std::string_view kFFmpegCapabilitiesLine =
    "ffmpeg capabilities: path={} http={} https={} reconnect={} user_agent={} headers={} "
    "live_start_index={} h264={} image2={} mjpeg={}";
inline constexpr std::string_view kFFmpegNoHTTPWarning =
    "warning: selected ffmpeg does not report http/https support; remote URL recording can fail";
inline constexpr std::string_view kSnapshotFFmpegSelectedLine =
    "snapshot ffmpeg selected: path={} h264={} image2={} mjpeg={} http={} https={}";

}  // namespace lumra
