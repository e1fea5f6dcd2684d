/*
 * Serves one recording over HTTP, whole or as a byte range. The request path is reduced to a bare
 * file name, which is opened and checked on its descriptor; that same descriptor then supplies the
 * size, the range decision and the body. The head goes out before the body, and a streamed video
 * is reported to the activity tracker only once enough bytes or time have passed. A scope object
 * ends that tracker entry when the function returns.
 */
#include "api/recording_download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>

#include "api/byte_range.h"
#include "api/texts.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "http/texts.h"
#include "library/catalogue.h"

namespace lumra::api {
namespace {

struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};
// Extensions here must be in lower case with their dot, because Extension lowers the name's ending
// before the comparison.
constexpr std::array<TypeEntry, 14> kContentTypes = {{
    {".ts", "video/mp2t"},
    {".mp4", "video/mp4"},
    {".m4v", "video/x-m4v"},
    {".mov", "video/quicktime"},
    {".mkv", "video/x-matroska"},
    {".avi", "video/x-msvideo"},
    {".mpg", "video/mpeg"},
    {".mpeg", "video/mpeg"},
    {".webm", "video/webm"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".png", "image/png"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
}};

// The ending from the last dot on: "A.b.TS" gives ".ts", and a name without a dot gives "".
std::string Extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : ToLowerAscii(name.substr(dot));
}

// Opens the named file of the directory: a regular file whose real path is
// inside the directory, or nothing.
UniqueFd OpenServable(const std::string& dir, const std::string& name, int64_t* size) {
  // A NUL would cut the path short in open, so another file than the one named could be opened.
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
    return {};
  }
  // The directory is resolved too, so that both sides of the PathWithin check are real paths even
  // when the directory is reached through a symbolic link.
  const Result<std::string> real_dir = RealPath(dir);
  if (!real_dir) return {};
  const std::string path = *real_dir + "/" + name;
  // Non-blocking, so that a FIFO does not hold the worker; it is refused
  // below anyway.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return {};
  struct stat st {};
  // fstat looks at the opened file, not at the name, so replacing the name meanwhile cannot change
  // what was checked.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const Result<std::string> real_file = RealPathOfFd(fd.get(), path);
  // A symbolic link in the directory that leads out of it is refused here.
  if (!real_file || !PathWithin(*real_dir, *real_file)) return {};
  *size = static_cast<int64_t>(st.st_size);
  return fd;
}

// Ends the tracker entry however the transfer ends.
class TrackedTransfer {
 public:
  explicit TrackedTransfer(activity::ActivityTracker& tracker) : tracker_(tracker) {}
  ~TrackedTransfer() {
    // A transfer that was never reported has no entry to end.
    if (key_) tracker_.trackStreamEnd(key_->ip, key_->resource);
  }
  // A copy would end the same entry a second time.
  TrackedTransfer(const TrackedTransfer&) = delete;
  TrackedTransfer& operator=(const TrackedTransfer&) = delete;
  bool reported() const { return key_.has_value(); }
  // To be called once at most: a second call would overwrite the key that the destructor needs.
  // ServeRecordingFile tests reported() first.
  void Report(const std::string& ip, const std::string& name, std::string_view agent) {
    key_ = tracker_.trackStreamStart(ip, name, agent);
  }

 private:
  activity::ActivityTracker& tracker_;
  // Empty until Report; afterwards it names the entry to end.
  std::optional<activity::streamResourceKey> key_;
};

}  // namespace

std::string_view RecordingContentType(std::string_view name) {
  const std::string ext = Extension(name);
  for (const TypeEntry& e : kContentTypes) {
    if (e.ext == ext) return e.type;
  }
  return "application/octet-stream";
}

bool IsTrackedStream(std::string_view name) { return library::IsStreamedVideoFile(name); }

// The raw path is split at its literal slashes before decoding, so a slash found inside a decoded
// element must have been escaped. "a%2Fb.ts" is one element that decodes to "a/b.ts" and gives
// true; after decoding the whole path the two kinds of slash could not be told apart.
bool HasEncodedSeparator(std::string_view target) {
  const std::optional<Url> url = ParseRequestTarget(target);
  if (!url) return false;
  std::string decoded;
  for (std::string_view element : Split(url->raw_path, "/")) {
    if (!PathUnescape(element, &decoded)) decoded = element;  // served as written
    // The length 2 is needed, since a view built from the literal alone would end before the NUL.
    if (decoded.find_first_of(std::string_view("/\0", 2)) != std::string::npos) return true;
  }
  return false;
}

std::string RecordingFileName(std::string_view path) {
  if (path.starts_with("/recordings/")) path.remove_prefix(std::string_view("/recordings/").size());
  return std::string(LastElement(path));
}

void ServeRecordingFile(http::ResponseSink& sink, const http::HttpRequest& req,
                        const std::string& recordings_dir, const std::string& client_ip,
                        activity::ActivityTracker& tracker, const Clock& clock) {
  const std::string name = RecordingFileName(req.path);
  int64_t size = 0;
  UniqueFd fd;
  // A refused target leaves fd invalid and so gets the same 404 as a missing file.
  if (!HasEncodedSeparator(req.target)) fd = OpenServable(recordings_dir, name, &size);
  if (!fd.valid()) return sink.Write(http::kEmpty404);
  // DecideRange requires a size above 0, so an empty file is answered before it.
  if (size == 0) return sink.Write(kEmptyRecordingReply);

  const ByteRange range = DecideRange(req.Header("range"), size);
  if (range.kind == ByteRange::kUnsatisfiable) return sink.Write(http::kEmpty416);
  const bool partial = range.kind == ByteRange::kPartial;
  // Both bounds are inclusive, hence the + 1: 100 to 199 is 100 bytes.
  std::string head =
      fmt::format(kRecordingHead, partial ? kRecordingStatus206 : kRecordingStatus200,
                  RecordingContentType(name), range.end - range.start + 1);
  if (partial) head += fmt::format(kRecordingContentRange, range.start, range.end, size);
  head += kHeadEnd;
  sink.Write(head);
  // Without a delivered head there is no body to send and nothing to track.
  if (sink.write_failed()) return;

  const bool tracked = IsTrackedStream(name);
  std::string agent(TrimSpace(req.Header("user-agent")));
  if (agent.size() > kTrackedAgentBytes) agent.resize(kTrackedAgentBytes);
  TrackedTransfer transfer(tracker);  // ends the entry on every way out
  const SteadyTime t0 = clock.Now();
  int64_t pos = range.start;
  int64_t remaining = range.end - range.start + 1;
  int64_t sent = 0;
  while (remaining > 0) {
    // Until the transfer is reported, one chunk at a time, so that the
    // tracker rule is checked every 32,768 bytes; then the rest in one call
    // (small steps cost a system call each and slow parallel downloads).
    const bool watching = tracked && !transfer.reported();
    // A file that is not tracked is requested in full on the first pass.
    const int64_t want = watching ? std::min<int64_t>(remaining, http::kSendFileChunk) : remaining;
    const int64_t n = sink.SendFile(fd.get(), static_cast<off_t>(pos), want);
    pos += n;
    remaining -= n;
    sent += n;
    // Either limit is enough, so a slow client is reported by time before it has received
    // kTrackAfterBytes.
    if (tracked && !transfer.reported() &&
        (sent >= kTrackAfterBytes || clock.Now() - t0 >= kTrackAfterTime)) {
      transfer.Report(client_ip, name, agent);
    }
    // The file ended early, a read failed or the client went away.
    if (n < want) break;
  }
  // The clock is read once more for a transfer that passes the time limit just after the last
  // check in the loop; its entry ends as soon as the function returns.
  if (tracked && !transfer.reported() && sent > 0 && clock.Now() - t0 >= kTrackAfterTime) {
    transfer.Report(client_ip, name, agent);
  }
}

}  // namespace lumra::api
