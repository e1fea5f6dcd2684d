/*
 * Finds out what an ffmpeg executable supports by running it in short child processes and reading
 * what it prints. A finished run is reduced to lower-case text and an ok flag; listings are then
 * searched for whole words, option tests for rejection phrases. The full probe builds its commands
 * in a fixed order, runs them as one batch and reads the answers back by position. No state is
 * kept between calls.
 */
#include "ffmpeg/capabilities.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "base/strings.h"
#include "ffmpeg/texts.h"
#include "process/run.h"

namespace lumra {
namespace {

process::RunOptions ProbeRunOptions(std::chrono::milliseconds limit) {
  process::RunOptions o;
  o.time_limit = limit;
  o.max_parallel = FFmpegProbeParallelism();
  return o;
}

FFmpegProbeOutput FromRun(const process::RunResult& run) {
  // The time limit is checked before the text, so words printed before a hang are dropped: "http
  // https" followed by a stall gives an empty, failed result.
  if (run.timed_out) return {};
  std::string lower = ToLowerAscii(run.output);
  if (!TrimSpace(lower).empty() || run.status.ok()) return {std::move(lower), true};
  return {};
}

// An option test: ffmpeg is asked for its version with the option given.
std::vector<std::string> OptionTestArgs(const std::vector<std::string>& option_args) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error"};
  args.insert(args.end(), option_args.begin(), option_args.end());
  args.emplace_back("-version");
  return args;
}

// An option is accepted when the test printed something and none of the
// phrases (in lower case) by which ffmpeg rejects an option.
bool OptionAccepted(const FFmpegProbeOutput& probe) {
  // A failed probe has empty text, in which no phrase can be found; without this check a silent
  // failure would count as acceptance.
  if (!probe.ok) return false;
  for (std::string_view phrase : {"unrecognized option", "unknown option", "option not found"}) {
    if (probe.output.find(phrase) != std::string::npos) return false;
  }
  return true;
}

// Compares whole fields, so "h264_cuvid (codec h264)" does not match "h264": its last field is
// "h264)".
bool AnyFieldEquals(std::string_view output, std::string_view name) {
  for (std::string_view line : Split(output, "\n")) {
    for (std::string_view field : Fields(TrimSpace(line))) {
      if (field == name) return true;
    }
  }
  return false;
}

}  // namespace

size_t FFmpegProbeParallelism() {
  // sysconf gives -1 on failure, which the clamp raises to 1; 64 processors give 8, the size of a
  // full batch.
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<size_t>(std::clamp<long>(cpus, 1, 8));
}

FFmpegProbeOutput probeFFmpegOutput(const std::string& path, const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit) {
  return FromRun(process::Run(process::Command{path, args}, ProbeRunOptions(limit)));
}

bool hasFFmpegProtocol(std::string_view output, std::string_view name) {
  if (TrimSpace(output).empty()) return false;
  return AnyFieldEquals(output, name);
}

bool hasFFmpegListEntry(std::string_view output, std::string_view name) {
  // The name alone is lowercased here; the output must already be lower case, as FromRun leaves
  // it, or "H264" in it is missed.
  std::string wanted = ToLowerAscii(TrimSpace(name));
  if (wanted.empty() || TrimSpace(output).empty()) return false;
  return AnyFieldEquals(output, wanted);
}

bool ffmpegOptionSupported(const std::string& path, const std::vector<std::string>& option_args) {
  return OptionAccepted(probeFFmpegOutput(path, OptionTestArgs(option_args)));
}

ffmpegCapabilities probeFFmpegCapabilities(const std::string& path,
                                           std::chrono::milliseconds limit) {
  // Position is the sole link between a command and its flag: entries 0 to 3 are listings, 4 to 7
  // option tests, and the reads of probe[] below rely on that order.
  const std::array<std::vector<std::string>, 8> args = {{
      {"-hide_banner", "-protocols"},
      {"-hide_banner", "-decoders"},
      {"-hide_banner", "-encoders"},
      {"-hide_banner", "-muxers"},
      OptionTestArgs({"-reconnect", "1"}),
      OptionTestArgs({"-user_agent", std::string(kFFmpegUserAgent)}),
      OptionTestArgs({"-headers", "Cache-Control: no-cache"}),
      OptionTestArgs({"-live_start_index", "-1"}),
  }};
  std::vector<process::Command> commands;
  commands.reserve(args.size());
  for (const auto& a : args) commands.push_back(process::Command{path, a});
  std::vector<process::RunResult> runs = process::RunAll(commands, ProbeRunOptions(limit));

  std::array<FFmpegProbeOutput, 8> probe;
  for (size_t i = 0; i < probe.size(); ++i) probe[i] = FromRun(runs[i]);

  ffmpegCapabilities caps;
  // Set even when every probe fails, so for a non-empty path such a result still differs from the
  // zero record.
  caps.path = path;
  if (probe[0].ok) {
    caps.supportsHTTP = hasFFmpegProtocol(probe[0].output, "http");
    caps.supportsHTTPS = hasFFmpegProtocol(probe[0].output, "https");
  }
  if (probe[1].ok) caps.supportsH264Decoder = hasFFmpegListEntry(probe[1].output, "h264");
  if (probe[2].ok) caps.supportsMJPEGEncoder = hasFFmpegListEntry(probe[2].output, "mjpeg");
  if (probe[3].ok) {
    caps.supportsImage2Muxer = hasFFmpegListEntry(probe[3].output, "image2") ||
                               hasFFmpegListEntry(probe[3].output, "image2pipe");
  }
  caps.supportsReconnect = OptionAccepted(probe[4]);
  caps.supportsUserAgent = OptionAccepted(probe[5]);
  caps.supportsHeaders = OptionAccepted(probe[6]);
  caps.supportsLiveStartIndex = OptionAccepted(probe[7]);
  return caps;
}

}  // namespace lumra
