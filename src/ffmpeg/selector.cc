/*
 * Makes the recording and snapshot choices of ffmpeg once each, on first use, and caches them. The
 * snapshot choice first obtains the recording choice and offers its path as the preferred
 * candidate. Both search the same places with one shared memo, so an executable already probed for
 * recording is normally not probed again for snapshots.
 */
#include "ffmpeg/selector.h"

#include <utility>

#include "base/strings.h"
#include "ffmpeg/texts.h"
#include "log/log.h"

namespace lumra {

namespace {

// The places with a memo of probe results, so that both choices and every
// path to one executable share its probe.
FFmpegPlaces WithMemo(FFmpegPlaces places) {
  if (!places.memo) places.memo = std::make_shared<FFmpegProbeMemo>();
  return places;
}

}  // namespace

// The pointer is kept and later written through, so the string must outlive the selector.
FFmpegSelector::FFmpegSelector(std::string* configured_ffmpeg_path, FFmpegPlaces places)
    : configured_path_(configured_ffmpeg_path), places_(WithMemo(std::move(places))) {}

void FFmpegSelector::ensureFFmpegCapabilities() {
  std::call_once(ffmpegProbeOnce_, [this] {
    const std::string configured(TrimSpace(*configured_path_));
    ffmpegCapabilities caps = detectBestFFmpegCapabilities(configured, places_);
    // When nothing resolves, the record keeps the configured path with every feature off.
    if (caps.path.empty()) caps.path = configured;
    if (!caps.path.empty() && caps.path != configured) {
      Log(kFFmpegAutoSelectedLine, caps.path, configured);
      *configured_path_ = caps.path;
    }
    ffmpegCaps_ = caps;
    Log(kFFmpegCapabilitiesLine, caps.path, caps.supportsHTTP, caps.supportsHTTPS,
        caps.supportsReconnect, caps.supportsUserAgent, caps.supportsHeaders,
        caps.supportsLiveStartIndex, caps.supportsH264Decoder, caps.supportsImage2Muxer,
        caps.supportsMJPEGEncoder);
    if (!caps.supportsHTTP && !caps.supportsHTTPS) Log(kFFmpegNoHTTPWarning);
  });
}

ffmpegCapabilities FFmpegSelector::ffmpegCapabilitySnapshot() {
  ensureFFmpegCapabilities();
  return ffmpegCaps_;
}

ffmpegCapabilities FFmpegSelector::snapshotFFmpegCapabilitySnapshot() {
  std::call_once(snapshotFFmpegProbeOnce_, [this] {
    // This enters the other once flag, so the nested call can't deadlock.
    ffmpegCapabilities recording = ffmpegCapabilitySnapshot();
    ffmpegCapabilities caps = detectBestSnapshotFFmpegCapabilities(recording.path, places_);
    // Falls back to the recording record when no candidate resolved.
    if (caps.path.empty()) caps = recording;
    snapshotFFmpegCaps_ = caps;
    Log(kSnapshotFFmpegSelectedLine, caps.path, caps.supportsH264Decoder, caps.supportsImage2Muxer,
        caps.supportsMJPEGEncoder, caps.supportsHTTP, caps.supportsHTTPS);
  });
  return snapshotFFmpegCaps_;
}

}  // namespace lumra
