// The recording download: every file of the recordings directory (a
// recording, a snapshot picture, a logo, a sidecar) served by its name with
// one byte range at most. While a video file plays long enough, the client
// device is reported to the activity tracker.
//
// Runs on a worker thread (it writes with waiting writes and reads files);
// never on an event loop. Holds no lock; the tracker takes its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "activity/tracker.h"
#include "base/clock.h"
#include "http/request.h"
#include "http/writer.h"

namespace lumra::api {

// A video transfer is reported to the tracker once it has sent this much or
// lasted this long; the user agent passed is cut to kTrackedAgentBytes.
inline constexpr int64_t kTrackAfterBytes = 524'288;
inline constexpr std::chrono::seconds kTrackAfterTime{2};
inline constexpr size_t kTrackedAgentBytes = 256;

// RecordingContentType: the Content-Type for a file name's extension (in
// lower case); "application/octet-stream" for any other.
std::string_view RecordingContentType(std::string_view name);
// IsTrackedStream: a video file by library::IsStreamedVideoFile (ts, mp4,
// m4v, mov, mkv, mpeg, mpg, avi or webm, in any letter case).
bool IsTrackedStream(std::string_view name);
// RecordingFileName: the path without a leading "/recordings/", then only
// its last element.
std::string RecordingFileName(std::string_view path);
// HasEncodedSeparator: an element of the request target's path (before the
// query) decodes to text holding "/" or a NUL byte ("%2F", "%00"). Such a
// name is never looked up: the system would read it as another path
// ("A.ts%00.jpg" as "A.ts").
bool HasEncodedSeparator(std::string_view target);

// ServeRecordingFile writes the whole answer to a GET for a file of
// recordings_dir (the access check is the caller's): the empty 404 response
// for a name that is not a regular file whose real path lies inside the
// directory (a directory, a missing file, a link leading outside, a file
// that cannot be opened) and for a target with an encoded "/" or NUL in a
// path element (HasEncodedSeparator), the fixed answer for an empty file, the empty 416
// response, or the head and the body of the whole file (200) or of one
// range (206). The file is opened and checked before anything is written.
// The body ends early at the first failed write or when the file has
// become shorter. client_ip names the device for the tracker.
void ServeRecordingFile(http::ResponseSink& sink, const http::HttpRequest& req,
                        const std::string& recordings_dir, const std::string& client_ip,
                        activity::ActivityTracker& tracker, const Clock& clock = Clock::Real());

}  // namespace lumra::api
