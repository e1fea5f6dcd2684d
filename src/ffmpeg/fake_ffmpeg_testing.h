// Small fake ffmpeg executables for tests: shell scripts that answer each
// probe with chosen output. A probe called with other arguments than the
// real probes use gets nothing and exit status 1, so a wrong argument list
// shows as a missing feature.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ffmpeg/capabilities.h"
#include "log/log.h"
#include "process/testing.h"
#include "testing/log_lines.h"

namespace lumra {

// Readable test failures for capability records.
inline void PrintTo(const ffmpegCapabilities& c, std::ostream* os) {
  *os << "{path=\"" << c.path << "\" http=" << c.supportsHTTP << " https=" << c.supportsHTTPS
      << " reconnect=" << c.supportsReconnect << " user_agent=" << c.supportsUserAgent
      << " headers=" << c.supportsHeaders << " live_start_index=" << c.supportsLiveStartIndex
      << " h264=" << c.supportsH264Decoder << " mjpeg=" << c.supportsMJPEGEncoder
      << " image2=" << c.supportsImage2Muxer << "}";
}

}  // namespace lumra

namespace lumra::testing {

// Probe keys: a listing option, or an option test's option and value.
inline constexpr char kProtocols[] = "-protocols";
inline constexpr char kDecoders[] = "-decoders";
inline constexpr char kEncoders[] = "-encoders";
inline constexpr char kMuxers[] = "-muxers";
inline constexpr char kReconnect[] = "-reconnect 1";
inline constexpr char kUserAgent[] = "-user_agent LUMRA-Recorder/1.0";
inline constexpr char kHeaders[] = "-headers Cache-Control: no-cache";
inline constexpr char kLiveStartIndex[] = "-live_start_index -1";

// Print is a shell snippet that prints text and exits 0.
inline std::string Print(const std::string& text) {
  return "cat <<'LUMRA_EOF'\n" + text + "\nLUMRA_EOF\n";
}
inline std::string Fail(const std::string& text) { return "echo '" + text + "'; exit 1"; }

using FakeProbes = std::map<std::string, std::string>;

// FullProbes answers like a complete ffmpeg build.
inline FakeProbes FullProbes() {
  const std::string accepted = Print("ffmpeg version 7.0 Copyright (c) 2000-2024");
  return {
      {kProtocols, Print("Supported file protocols:\nInput:\n  file\n  http\n  https\nOutput:\n"
                         "  file\n  http")},
      {kDecoders, Print("Decoders:\n ------\n VFS..D h264    H.264 / AVC\n V..... mpeg2video")},
      {kEncoders, Print("Encoders:\n ------\n VFS... mjpeg   MJPEG (Motion JPEG)")},
      {kMuxers, Print("File formats:\n E image2  image2 sequence\n E image2pipe piped")},
      {kReconnect, accepted},
      {kUserAgent, accepted},
      {kHeaders, accepted},
      {kLiveStartIndex, accepted},
  };
}

// FakeScript is the text of a fake ffmpeg. With count_file set, every run
// appends one line to it.
inline std::string FakeScript(const FakeProbes& probes, const std::string& count_file = "") {
  std::string s;
  if (!count_file.empty()) s += "echo run >> '" + count_file + "'\n";
  s += "if [ \"$#\" = 2 ] && [ \"$1\" = -hide_banner ]; then key=\"$2\"\n"
       "elif [ \"$#\" = 6 ] && [ \"$1 $2 $3\" = '-hide_banner -loglevel error' ] && "
       "[ \"$6\" = -version ]; then key=\"$4 $5\"\n"
       "else exit 1; fi\n"
       "case \"$key\" in\n";
  for (const auto& [key, body] : probes) s += "'" + key + "')\n" + body + "\n;;\n";
  s += "*) exit 1 ;;\nesac\n";
  return s;
}

}  // namespace lumra::testing
