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
  if (run.timed_out) return {};
  std::string lower = ToLowerAscii(run.output);
  if (!TrimSpace(lower).empty() || run.status.ok()) return {std::move(lower), true};
  return {};
}

std::vector<std::string> ListArgs(std::string_view list) {
  return {std::string(kFFmpegHideBanner), std::string(list)};
}

std::vector<std::string> OptionTestArgs(const std::vector<std::string>& option_args) {
  std::vector<std::string> args = {std::string(kFFmpegHideBanner), std::string(kFFmpegLogLevel),
                                   std::string(kFFmpegLogLevelError)};
  args.insert(args.end(), option_args.begin(), option_args.end());
  args.emplace_back(kFFmpegVersion);
  return args;
}

std::vector<std::string> OptionTestArgs(const std::array<std::string_view, 2>& option) {
  return OptionTestArgs(std::vector<std::string>(option.begin(), option.end()));
}

bool OptionAccepted(const FFmpegProbeOutput& probe) {
  if (!probe.ok) return false;
  for (std::string_view phrase : kFFmpegRejectedOptionPhrases) {
    if (probe.output.find(phrase) != std::string::npos) return false;
  }
  return true;
}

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
  std::string wanted = ToLowerAscii(TrimSpace(name));
  if (wanted.empty() || TrimSpace(output).empty()) return false;
  return AnyFieldEquals(output, wanted);
}

bool ffmpegOptionSupported(const std::string& path, const std::vector<std::string>& option_args) {
  return OptionAccepted(probeFFmpegOutput(path, OptionTestArgs(option_args)));
}

ffmpegCapabilities probeFFmpegCapabilities(const std::string& path,
                                           std::chrono::milliseconds limit) {
  const std::array<std::vector<std::string>, 8> args = {
      ListArgs(kFFmpegListProtocols),         ListArgs(kFFmpegListDecoders),
      ListArgs(kFFmpegListEncoders),          ListArgs(kFFmpegListMuxers),
      OptionTestArgs(kFFmpegReconnectOption), OptionTestArgs(kFFmpegUserAgentOption),
      OptionTestArgs(kFFmpegHeadersOption),   OptionTestArgs(kFFmpegLiveStartIndexOption),
  };
  std::vector<process::Command> commands;
  commands.reserve(args.size());
  for (const auto& a : args) commands.push_back(process::Command{path, a});
  std::vector<process::RunResult> runs = process::RunAll(commands, ProbeRunOptions(limit));

  std::array<FFmpegProbeOutput, 8> probe;
  for (size_t i = 0; i < probe.size(); ++i) probe[i] = FromRun(runs[i]);

  ffmpegCapabilities caps;
  caps.path = path;
  if (probe[0].ok) {
    caps.supportsHTTP = hasFFmpegProtocol(probe[0].output, kFFmpegProtocolHTTP);
    caps.supportsHTTPS = hasFFmpegProtocol(probe[0].output, kFFmpegProtocolHTTPS);
  }
  if (probe[1].ok)
    caps.supportsH264Decoder = hasFFmpegListEntry(probe[1].output, kFFmpegDecoderH264);
  if (probe[2].ok)
    caps.supportsMJPEGEncoder = hasFFmpegListEntry(probe[2].output, kFFmpegEncoderMJPEG);
  if (probe[3].ok) {
    caps.supportsImage2Muxer = hasFFmpegListEntry(probe[3].output, kFFmpegMuxerImage2) ||
                               hasFFmpegListEntry(probe[3].output, kFFmpegMuxerImage2Pipe);
  }
  caps.supportsReconnect = OptionAccepted(probe[4]);
  caps.supportsUserAgent = OptionAccepted(probe[5]);
  caps.supportsHeaders = OptionAccepted(probe[6]);
  caps.supportsLiveStartIndex = OptionAccepted(probe[7]);
  return caps;
}

}  // namespace lumra
