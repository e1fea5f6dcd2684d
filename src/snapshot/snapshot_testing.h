// Helpers for the snapshot tests: media made by the real ffmpeg, fake ffmpeg
// scripts, and checks on the pictures and directories they leave.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/files.h"
#include "ffmpeg/capabilities.h"
#include "process/run.h"
#include "process/testing.h"

namespace lumra::snapshot::testing {

inline constexpr char kRealFFmpeg[] = "/usr/bin/ffmpeg";

// RealFFmpegCaps is the snapshot choice for Debian's ffmpeg, whose build has
// every feature a snapshot needs.
inline ffmpegCapabilities RealFFmpegCaps() {
  ffmpegCapabilities c;
  c.path = kRealFFmpeg;
  c.supportsHTTP = c.supportsHTTPS = true;
  c.supportsH264Decoder = c.supportsMJPEGEncoder = c.supportsImage2Muxer = true;
  return c;
}

// FakeCaps is a choice for a fake executable with every snapshot feature.
inline ffmpegCapabilities FakeCaps(const std::string& path) {
  ffmpegCapabilities c = RealFFmpegCaps();
  c.path = path;
  return c;
}

// MakeMedia runs the real ffmpeg to make a test file; true on success.
inline bool MakeMedia(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  process::RunOptions options;
  options.time_limit = std::chrono::seconds(120);
  return process::Run({kRealFFmpeg, all}, options).status.ok();
}

// MakeVideoTS writes seconds of H.264 test pattern as a transport stream.
inline bool MakeVideoTS(const std::string& path, int seconds = 4) {
  return MakeMedia({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t",
                    std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
                    "-f", "mpegts", path});
}

// MakeAudioTS writes a transport stream with a tone and no video.
inline bool MakeAudioTS(const std::string& path) {
  return MakeMedia(
      {"-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-c:a", "mp2", "-f", "mpegts", path});
}

// SharedMedia is a folder, made once per test process and removed at its
// end, holding "video.ts" (4 s of H.264 test pattern) and "audio.ts" (a
// tone, no video), each present only when the real ffmpeg could make it.
inline const process::testing::ScriptDir& SharedMedia() {
  static const process::testing::ScriptDir* dir = [] {
    static process::testing::ScriptDir d;
    MakeVideoTS(d.Sub("video.ts"));
    MakeAudioTS(d.Sub("audio.ts"));
    return &d;
  }();
  return *dir;
}

// CopyMedia copies a SharedMedia file to `to` (parent folders created);
// false when the media is missing.
inline bool CopyMedia(const std::string& name, const std::string& to) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(to).parent_path(), ec);
  return std::filesystem::copy_file(SharedMedia().Sub(name), to, ec);
}

// IsJPEG: the file begins with the JPEG start-of-image marker FF D8 FF.
inline bool IsJPEG(const std::string& path) {
  Result<std::string> data = ReadFile(path);
  return data && data->size() > 3 && static_cast<unsigned char>((*data)[0]) == 0xFF &&
         static_cast<unsigned char>((*data)[1]) == 0xD8 &&
         static_cast<unsigned char>((*data)[2]) == 0xFF;
}

// Names lists a directory's entries (without "." and ".."), sorted.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// WaitFor polls cond every few milliseconds until it holds or limit passes.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Shell snippets for fake ffmpeg scripts. The picture goes to the last
// argument; for the diagnostics probe, whose last argument is "-" (standard
// output), last is /dev/null.
inline constexpr char kLastArg[] =
    "for a; do last=\"$a\"; done\n[ \"$last\" = - ] && last=/dev/null\n";
// Appends the arguments, one per line, then a line "--", to file.
inline std::string RecordArgs(const std::string& file) {
  return "for a; do printf '%s\\n' \"$a\" >> '" + file + "'; done\necho -- >> '" + file + "'\n";
}
// Writes a few bytes to the last argument and exits 0.
inline constexpr char kWritePicture[] = "printf 'picture' > \"$last\"\nexit 0\n";

// Splits a RecordArgs file into the argument lists of each run.
inline std::vector<std::vector<std::string>> RecordedRuns(const std::string& file) {
  std::vector<std::vector<std::string>> runs;
  Result<std::string> text = ReadFile(file);
  if (!text) return runs;
  std::vector<std::string> cur;
  size_t start = 0;
  while (start < text->size()) {
    size_t nl = text->find('\n', start);
    if (nl == std::string::npos) nl = text->size();
    std::string line = text->substr(start, nl - start);
    start = nl + 1;
    if (line == "--") {
      runs.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(line);
    }
  }
  return runs;
}

}  // namespace lumra::snapshot::testing
