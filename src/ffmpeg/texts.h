// Fixed texts of ffmpeg discovery: the places looked at, the probe
// arguments and the log lines (fmt syntax; flags print as true/false).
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

inline constexpr std::string_view kFFmpegHideBanner = "-hide_banner";
inline constexpr std::string_view kFFmpegListProtocols = "-protocols";
inline constexpr std::string_view kFFmpegListDecoders = "-decoders";
inline constexpr std::string_view kFFmpegListEncoders = "-encoders";
inline constexpr std::string_view kFFmpegListMuxers = "-muxers";
// An option test runs: -hide_banner -loglevel error <option...> -version
inline constexpr std::string_view kFFmpegLogLevel = "-loglevel";
inline constexpr std::string_view kFFmpegLogLevelError = "error";
inline constexpr std::string_view kFFmpegVersion = "-version";
// Phrases (in lower case) by which ffmpeg rejects an option.
inline constexpr std::array<std::string_view, 3> kFFmpegRejectedOptionPhrases = {
    "unrecognized option", "unknown option", "option not found"};

inline constexpr std::string_view kFFmpegUserAgent = "LUMRA-Recorder/1.0";

// The four option tests, in probe order.
inline constexpr std::array<std::string_view, 2> kFFmpegReconnectOption = {"-reconnect", "1"};
inline constexpr std::array<std::string_view, 2> kFFmpegUserAgentOption = {"-user_agent",
                                                                           kFFmpegUserAgent};
inline constexpr std::array<std::string_view, 2> kFFmpegHeadersOption = {"-headers",
                                                                         "Cache-Control: no-cache"};
inline constexpr std::array<std::string_view, 2> kFFmpegLiveStartIndexOption = {"-live_start_index",
                                                                                "-1"};

// Names looked for in the listings.
inline constexpr std::string_view kFFmpegProtocolHTTP = "http";
inline constexpr std::string_view kFFmpegProtocolHTTPS = "https";
inline constexpr std::string_view kFFmpegDecoderH264 = "h264";
inline constexpr std::string_view kFFmpegEncoderMJPEG = "mjpeg";
inline constexpr std::string_view kFFmpegMuxerImage2 = "image2";
inline constexpr std::string_view kFFmpegMuxerImage2Pipe = "image2pipe";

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
