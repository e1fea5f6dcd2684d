#include "recording/merge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/fd.h"
#include "base/files.h"
#include "base/path.h"
#include "log/log.h"
#include "process/child.h"
#include "process/look_path.h"
#include "process/run.h"
#include "recording/merge_texts.h"

namespace lumra::recording {
namespace {

using std::chrono::milliseconds;

// The byte merge's copy buffer (used where copy_file_range cannot copy).
constexpr size_t kMergeBufferSize = size_t{1} << 20;

// Time limit of one media probe that checks a concatenation.
constexpr milliseconds kProbeTimeLimit{60'000};
// Time limit of the ffmpeg concatenation: a base for starting and probing
// the input, and one second for every kConcatBytesPerSecond of segments
// (a stream copy on a small NAS disk reads and writes several times as
// fast).
constexpr milliseconds kConcatTimeBase{120'000};
constexpr int64_t kConcatBytesPerSecond = int64_t{4} << 20;

// A concatenation is accepted when its duration differs from the sum of
// the segments' durations by at most kDurationSlackBase +
// kDurationSlackPerSegment per segment + kDurationSlackShare of the sum
// (container durations are rounded to frames and packets at every joint).
constexpr double kDurationSlackBase = 1.0;
constexpr double kDurationSlackPerSegment = 0.25;
constexpr double kDurationSlackShare = 0.02;

// SegmentNumber is the number in a "part_<digits>.ts" name, or none.
std::optional<uint64_t> SegmentNumber(std::string_view path) {
  std::string_view name = LastElement(path);
  if (!name.starts_with(kSegmentPrefix) || !name.ends_with(kSegmentSuffix)) return std::nullopt;
  std::string_view digits = name.substr(
      kSegmentPrefix.size(), name.size() - kSegmentPrefix.size() - kSegmentSuffix.size());
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// FileSize is the size of a file that exists and is not a directory.
std::optional<int64_t> FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

// ScopedUnlink deletes a file when it goes away, unless released.
class ScopedUnlink {
 public:
  explicit ScopedUnlink(std::string path) : path_(std::move(path)) {}
  ~ScopedUnlink() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  ScopedUnlink(const ScopedUnlink&) = delete;
  ScopedUnlink& operator=(const ScopedUnlink&) = delete;
  const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

Status FsyncPath(const std::string& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd.valid()) return Status::Errno("open " + path, errno);
  if (::fsync(fd.get()) != 0) return Status::Errno("fsync " + path, errno);
  return Status::Ok();
}

// MakeDurable flushes the finished file at from, renames it onto to and
// flushes the directory, so that after a crash `to` is either the old file
// or the whole new one.
Status MakeDurable(const std::string& from, const std::string& to) {
  if (Status st = FsyncPath(from, O_RDONLY); !st.ok()) return st;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Status::Errno("rename " + from + " to " + to, errno);
  }
  return FsyncPath(DirName(to), O_RDONLY | O_DIRECTORY);
}

// CopyFd appends everything from in to out: copy_file_range while the file
// systems allow it (it may share or copy in the kernel), else through buf.
Status CopyFd(int in, int out, std::unique_ptr<char[]>& buf, bool& use_copy_range,
              const std::string& from, const std::string& to) {
  while (use_copy_range) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return Status::Ok();
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
        errno == EBADF) {
      use_copy_range = false;  // the offsets moved with what was copied
      break;
    }
    return Status::Errno("copy " + from + " to " + to, errno);
  }
  if (!buf) buf = std::make_unique<char[]>(kMergeBufferSize);
  while (true) {
    ssize_t n = ::read(in, buf.get(), kMergeBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Errno("read " + from, errno);
    }
    if (n == 0) return Status::Ok();
    if (Status st = WriteAll(out, std::string_view(buf.get(), static_cast<size_t>(n))); !st.ok()) {
      return Status::Wrap("write " + to, st);
    }
  }
}

std::string ResolveFFprobe(const MergeRequest& request) {
  if (!request.ffprobe_path.empty()) return request.ffprobe_path;
  if (request.ffmpeg_path.find('/') != std::string::npos) {
    std::string sibling = JoinPath(DirName(request.ffmpeg_path), "ffprobe");
    if (process::IsExecutableFile(sibling)) return sibling;
    return {};
  }
  auto found = process::LookPath("ffprobe");
  return found ? *found : std::string();
}

// ConcatWithList writes the concatenation list, runs ffmpeg's concat demuxer
// copying the streams into output and deletes the list on every way out.
// ffmpeg is killed (with its process group) at its time limit or on a stop.
Status ConcatWithList(const std::string& ffmpeg, const std::vector<std::string>& segments,
                      const std::string& list_path, const std::string& output,
                      std::stop_token stop) {
  {
    UniqueFd fd(::open(list_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return Status::Errno("open " + list_path, errno);
    ScopedUnlink unlink_on_failure(list_path);
    std::string text = ConcatListText(segments);
    if (Status st = WriteAll(fd.get(), text); !st.ok()) {
      return Status::Wrap("write " + list_path, st);
    }
    if (::close(fd.release()) != 0) return Status::Errno("close " + list_path, errno);
    unlink_on_failure.release();
  }
  ScopedUnlink list_file(list_path);
  int64_t bytes = 0;
  for (const std::string& seg : segments) bytes += FileSize(seg).value_or(0);
  process::RunOptions options;
  options.time_limit = kConcatTimeBase + milliseconds(bytes / (kConcatBytesPerSecond / 1000));
  options.stop = std::move(stop);
  process::RunResult run =
      process::Run({ffmpeg,
                    {"-hide_banner", "-loglevel", "warning", "-f", "concat", "-safe", "0", "-i",
                     list_path, "-c", "copy", "-y", output}},
                   options);
  if (run.timed_out) {
    return Status::Wrap(fmt::format("ffmpeg concat stopped after {} s",
                                    std::chrono::duration_cast<std::chrono::seconds>(
                                        options.time_limit)
                                        .count()),
                        run.status);
  }
  return run.status;
}

bool DurationPlausible(double merged, double total, size_t segments) {
  double slack = kDurationSlackBase + kDurationSlackPerSegment * static_cast<double>(segments) +
                 kDurationSlackShare * total;
  return std::fabs(merged - total) <= slack;
}

// ByteMergeInto merges into a temporary file, checks its size against the
// segments' and makes it durable as output.
Status ByteMergeInto(const std::vector<std::string>& segments, const std::string& output) {
  int64_t expected = 0;
  for (const std::string& seg : segments) {
    auto size = FileSize(seg);
    if (!size) return Status::Errno("stat " + seg, errno == 0 ? ENOENT : errno);
    expected += *size;
  }
  ScopedUnlink temp(MergeTempPath(output));
  if (Status st = manualMerge(segments, temp.path()); !st.ok()) return st;
  auto merged = FileSize(temp.path());
  if (!merged || *merged != expected) {
    return Status::Error(fmt::format("merged {} bytes, segments hold {}", merged.value_or(-1), expected));
  }
  if (Status st = MakeDurable(temp.path(), output); !st.ok()) return st;
  temp.release();
  return Status::Ok();
}

// ConcatInto runs the ffmpeg concatenation into a temporary file and keeps
// it only if its streams match the segments' and its duration their sum.
Status ConcatInto(const MergeRequest& request, const std::vector<std::string>& segments) {
  std::string ffprobe = ResolveFFprobe(request);
  double total = 0;
  std::string layout;
  for (size_t i = 0; i < segments.size(); ++i) {
    auto info = ProbeMedia(ffprobe, request.ffmpeg_path, segments[i], request.stop);
    if (!info) return Status::Wrap("probe " + segments[i], info.error());
    if (i == 0) {
      layout = info->layout;
    } else if (info->layout != layout) {
      return Status::Error(
          fmt::format("segments differ in stream layout ({} vs {})", layout, info->layout));
    }
    total += info->duration_seconds;
  }
  ScopedUnlink temp(MergeTempPath(request.output_path));
  if (Status st =
          ConcatWithList(request.ffmpeg_path, segments,
                         request.output_path + std::string(kConcatListSuffix), temp.path(), request.stop);
      !st.ok()) {
    return st;
  }
  auto size = FileSize(temp.path());
  if (!size || *size <= 0) return Status::Error("concatenated output is empty");
  auto info = ProbeMedia(ffprobe, request.ffmpeg_path, temp.path(), request.stop);
  if (!info) return Status::Wrap("probe " + temp.path(), info.error());
  if (info->layout != layout) {
    return Status::Error(
        fmt::format("concatenated output has streams {}, segments {}", info->layout, layout));
  }
  if (!DurationPlausible(info->duration_seconds, total, segments.size())) {
    return Status::Error(fmt::format("concatenated output lasts {:.2f}s, segments {:.2f}s",
                                     info->duration_seconds, total));
  }
  if (Status st = MakeDurable(temp.path(), request.output_path); !st.ok()) return st;
  temp.release();
  return Status::Ok();
}

// RenameSingle makes the one segment the recording: flushed, renamed,
// directory flushed. Where it cannot be renamed (another file system) it is
// copied like a merge; where the directory cannot be flushed it is renamed
// back, so that a failure always leaves the segment in place.
Status RenameSingle(const std::string& segment, const std::string& output) {
  if (Status st = FsyncPath(segment, O_RDONLY); !st.ok()) return st;
  if (::rename(segment.c_str(), output.c_str()) != 0) {
    if (errno == EXDEV) return ByteMergeInto({segment}, output);
    return Status::Errno("rename " + segment + " to " + output, errno);
  }
  if (Status st = FsyncPath(DirName(output), O_RDONLY | O_DIRECTORY); !st.ok()) {
    ::rename(output.c_str(), segment.c_str());
    return st;
  }
  return Status::Ok();
}

std::optional<double> ParseClock(std::string_view text) {
  // HH:MM:SS.cc
  double parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    size_t end = i < 2 ? text.find(':') : text.find_first_not_of("0123456789.");
    std::string_view field = text.substr(0, end);
    if (field.empty()) return std::nullopt;
    std::string copy(field);
    char* stop = nullptr;
    parts[i] = std::strtod(copy.c_str(), &stop);
    if (stop != copy.c_str() + copy.size()) return std::nullopt;
    if (i < 2) {
      if (end == std::string_view::npos) return std::nullopt;
      text.remove_prefix(end + 1);
    }
  }
  return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

// ParseFFprobe reads "key=value" lines. A transport stream lists each
// stream twice (under its program and on its own), so streams are keyed by
// their index.
Result<MediaInfo> ParseFFprobe(const std::string& output, const std::string& path) {
  MediaInfo info;
  std::optional<double> duration;
  std::map<long, std::string> streams;
  long index = -1;
  std::string name;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    if (nl == std::string::npos) nl = output.size();
    std::string_view line(output.data() + pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("index=")) {
      std::string value(line.substr(6));
      index = std::strtol(value.c_str(), nullptr, 10);
    } else if (line.starts_with("codec_name=")) {
      name = line.substr(11);
    } else if (line.starts_with("codec_type=")) {
      streams[index] = std::string(line.substr(11)) + ":" + name;
      name.clear();
    } else if (line.starts_with("duration=")) {
      std::string value(line.substr(9));
      char* stop = nullptr;
      double d = std::strtod(value.c_str(), &stop);
      if (!value.empty() && stop == value.c_str() + value.size()) duration = d;
    }
  }
  if (!duration) return Status::Error(fmt::format("no duration in ffmpeg's listing of {}", path));
  for (const auto& [i, stream] : streams) {
    if (!info.layout.empty()) info.layout += ',';
    info.layout += stream;
  }
  info.duration_seconds = *duration;
  return info;
}

Result<MediaInfo> ParseFFmpegListing(const std::string& output, const std::string& path) {
  MediaInfo info;
  std::optional<double> duration;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    if (nl == std::string::npos) nl = output.size();
    std::string_view line(output.data() + pos, nl - pos);
    pos = nl + 1;
    if (size_t d = line.find("Duration: "); d != std::string_view::npos && !duration) {
      duration = ParseClock(line.substr(d + 10));
      continue;
    }
    if (line.find("Stream #") == std::string_view::npos) continue;
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {": Video: ", "video"},
        {": Audio: ", "audio"},
        {": Subtitle: ", "subtitle"},
        {": Data: ", "data"},
        {": Attachment: ", "attachment"}};
    for (const auto& [marker, type] : kTypes) {
      size_t at = line.find(marker);
      if (at == std::string_view::npos) continue;
      std::string_view rest = line.substr(at + marker.size());
      std::string_view codec = rest.substr(0, rest.find_first_of(" ,"));
      if (!info.layout.empty()) info.layout += ',';
      info.layout += std::string(type) + ":" + std::string(codec);
      break;
    }
  }
  if (!duration) return Status::Error(fmt::format("no duration in ffmpeg's listing of {}", path));
  info.duration_seconds = *duration;
  return info;
}

}  // namespace

std::vector<std::string> discoverSegmentFiles(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return found;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!name.starts_with(kSegmentPrefix) || !name.ends_with(kSegmentSuffix)) continue;
    std::string path = JoinPath(dir, name);
    auto size = FileSize(path);
    if (!size || *size <= 0) continue;
    found.push_back(std::move(path));
  }
  std::sort(found.begin(), found.end());
  return found;
}

void OrderSegments(std::vector<std::string>& segments) {
  constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  std::vector<std::pair<uint64_t, std::string>> keyed;
  keyed.reserve(segments.size());
  for (std::string& s : segments)
    keyed.emplace_back(SegmentNumber(s).value_or(kNone), std::move(s));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.first == kNone && a.second < b.second;
  });
  segments.clear();
  for (auto& [key, s] : keyed) segments.push_back(std::move(s));
}

std::vector<std::string> CollectSegments(const std::vector<std::string>& session_list,
                                         const std::string& segments_dir) {
  std::vector<std::string> segments;
  std::set<std::string> seen;
  auto add = [&](const std::string& path) {
    if (!seen.insert(path).second) return;
    auto size = FileSize(path);
    if (size && *size > 0) segments.push_back(path);
  };
  for (const std::string& path : session_list) add(path);
  if (!segments_dir.empty()) {
    for (const std::string& path : discoverSegmentFiles(segments_dir)) add(path);
  }
  OrderSegments(segments);
  return segments;
}

std::string ConcatListText(const std::vector<std::string>& segments) {
  std::string text;
  for (const std::string& seg : segments) {
    text += kConcatListLineStart;
    for (char c : seg) {
      if (c == '\'') {
        text += kConcatListQuotedQuote;
      } else {
        text += c;
      }
    }
    text += kConcatListLineEnd;
  }
  return text;
}

Status manualMerge(const std::vector<std::string>& segments, const std::string& output) {
  UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.valid()) return Status::Errno("open " + output, errno);
  std::unique_ptr<char[]> buf;
  bool use_copy_range = true;
  for (const std::string& seg : segments) {
    UniqueFd in(::open(seg.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return Status::Errno("open " + seg, errno);
    if (Status st = CopyFd(in.get(), out.get(), buf, use_copy_range, seg, output); !st.ok()) {
      return st;
    }
  }
  if (::close(out.release()) != 0) return Status::Errno("close " + output, errno);
  return Status::Ok();
}

Result<MediaInfo> ProbeMedia(const std::string& ffprobe, const std::string& ffmpeg,
                             const std::string& path, std::stop_token stop) {
  process::RunOptions options;
  options.time_limit = kProbeTimeLimit;
  options.stop = std::move(stop);
  if (!ffprobe.empty()) {
    process::RunResult run = process::Run(
        {ffprobe,
         {"-v", "error", "-show_entries", "format=duration:stream=index,codec_type,codec_name",
          "-of", "default=noprint_wrappers=1", path}},
        options);
    if (!run.status.ok()) return Status::Wrap("ffprobe", run.status);
    return ParseFFprobe(run.output, path);
  }
  // ffmpeg without an output lists its input and exits with status 1.
  process::RunResult run = process::Run({ffmpeg, {"-hide_banner", "-i", path}}, options);
  if (run.timed_out || run.cancelled) return Status::Wrap("ffmpeg", run.status);
  if (!run.status.ok() && run.output.empty()) return Status::Wrap("ffmpeg", run.status);
  return ParseFFmpegListing(run.output, path);
}

std::string MergeTempPath(const std::string& output) {
  std::string_view name = LastElement(output);
  size_t dot = name.rfind('.');
  std::string_view ext =
      (dot == std::string_view::npos || dot == 0) ? std::string_view() : name.substr(dot);
  std::string temp_name = "." + std::string(name) + std::string(kMergeTempInfix) + std::string(ext);
  if (name.size() == output.size()) return temp_name;
  return output.substr(0, output.size() - name.size()) + temp_name;
}

MergeResult MergeSegments(const MergeRequest& request) {
  MergeResult result;
  std::vector<std::string> segments = CollectSegments(request.segment_list, request.segments_dir);
  result.segments = segments.size();
  if (segments.empty()) {
    Log(kLogNoSegments, request.output_path);
    result.status = Status::NotFound("no segments with data");
    return result;
  }
  Status st;
  if (segments.size() == 1) {
    st = RenameSingle(segments[0], request.output_path);
  } else {
    bool byte_merge = true;
    if (request.format != "ts") {
      st = ConcatInto(request, segments);
      if (st.ok()) {
        byte_merge = false;
      } else {
        Log(kLogConcatFailed, st.message());
        // A merge cut by the shutdown is left for recovery at the next
        // start, not copied byte by byte now.
        if (request.stop.stop_requested()) byte_merge = false;
      }
    }
    if (byte_merge) {
      st = ByteMergeInto(segments, request.output_path);
      if (!st.ok()) Log(kLogManualMergeFailed, st.message());
    }
  }
  if (!st.ok()) {
    Log(kLogNoMergedOutput, request.output_path);
    Log("recording finalize: keeping {} segment(s) of {} in place: {}", segments.size(),
        request.segments_dir.empty() ? request.output_path : request.segments_dir, st.message());
    result.status = st;
    return result;
  }
  result.complete = true;
  result.size = FileSize(request.output_path).value_or(0);
  // The recording is on disk: the segments may go now, after the record
  // that would have them merged again.
  if (!request.session_record.empty() && ::unlink(request.session_record.c_str()) == 0) {
    (void)FsyncPath(DirName(request.session_record), O_RDONLY | O_DIRECTORY);
  }
  for (const std::string& seg : segments) ::unlink(seg.c_str());
  if (!request.segments_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(request.segments_dir, ec);
  }
  return result;
}

size_t RemoveLeftoverMergeFiles(const std::string& dir) {
  size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::vector<std::string> doomed;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec)) continue;
    std::string name = it->path().filename().string();
    bool leftover = name.ends_with(kConcatListSuffix);
    if (!leftover && name.starts_with('.')) {
      size_t at = name.rfind(kMergeTempInfix);
      if (at != std::string::npos) {
        std::string_view rest = std::string_view(name).substr(at + kMergeTempInfix.size());
        leftover = rest.empty() || (rest[0] == '.' && rest.find('.', 1) == std::string_view::npos);
      }
    }
    if (leftover) doomed.push_back(JoinPath(dir, name));
  }
  for (const std::string& path : doomed) {
    if (::unlink(path.c_str()) == 0) {
      ++removed;
      Log("removed leftover merge file {}", path);
    }
  }
  return removed;
}

}  // namespace lumra::recording
