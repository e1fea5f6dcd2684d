// What one ffmpeg executable can do, found by running it with listing
// options and option tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ffmpeg/texts.h"

namespace lumra {

// A probe run that has not ended after this long is killed and counts as
// failed (3 s).
inline constexpr std::chrono::milliseconds kFFmpegProbeLimit{kFFmpegProbeLimitMs};

// The probed features of one executable. A plain value, copied whenever it
// is handed out. The zero record (empty path, every flag false) means that
// nothing usable was found.
struct ffmpegCapabilities {
  std::string path;                     // as resolved: contains "/", or what the search path gave
  bool supportsHTTP = false;            // protocol list names "http"
  bool supportsHTTPS = false;           // protocol list names "https"
  bool supportsReconnect = false;       // "-reconnect 1" accepted
  bool supportsUserAgent = false;       // "-user_agent" accepted
  bool supportsHeaders = false;         // "-headers" accepted
  bool supportsLiveStartIndex = false;  // "-live_start_index" accepted
  bool supportsH264Decoder = false;     // decoder list names "h264"
  bool supportsMJPEGEncoder = false;    // encoder list names "mjpeg"
  bool supportsImage2Muxer = false;     // muxer list names "image2" or "image2pipe"

  bool operator==(const ffmpegCapabilities&) const = default;
};

struct FFmpegProbeOutput {
  std::string output;  // lower case
  bool ok = false;
};

// probeFFmpegOutput runs path with args under the time limit (the probe
// limit of 3 s unless a test gives a shorter one), standard output and
// standard error together. A run that outlives the limit gives (empty,
// false). Otherwise the text is lowercased, and the run is ok when the text
// is not blank or the exit status was 0: a failing run that printed
// something is ok, so that its error words can be inspected.
FFmpegProbeOutput probeFFmpegOutput(const std::string& path, const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit = kFFmpegProbeLimit);

// hasFFmpegProtocol: any white-space separated word of output equals name
// exactly; false for a blank output.
bool hasFFmpegProtocol(std::string_view output, std::string_view name);
// hasFFmpegListEntry: like hasFFmpegProtocol with name trimmed and
// lowercased first; false for a blank name.
bool hasFFmpegListEntry(std::string_view output, std::string_view name);

// ffmpegOptionSupported runs path with "-hide_banner -loglevel error",
// option_args and "-version"; supported when the run is ok and its output
// holds none of the rejection phrases.
bool ffmpegOptionSupported(const std::string& path, const std::vector<std::string>& option_args);

// probeFFmpegCapabilities runs the eight probes of path (protocols,
// decoders, encoders, muxers; reconnect, user agent, headers and live start
// index options) and returns what they found. A run that fails leaves its
// flags false. The runs are independent and go side by side, as many at
// once as there are processors (FFmpegProbeParallelism): each run still has
// a processor to itself, so none comes nearer the limit than when the runs
// go one after the other, and a probe costs about 8 / processors runs. Each
// run has the time limit from its own start (the probe limit of 3 s unless
// a test gives a shorter one).
ffmpegCapabilities probeFFmpegCapabilities(const std::string& path,
                                           std::chrono::milliseconds limit = kFFmpegProbeLimit);

// FFmpegProbeParallelism: the online processors, 1 to 8.
size_t FFmpegProbeParallelism();

}  // namespace lumra
