// Source formats of a recording: which kind of stream a source URL points
// at, and whether the built-in transport-stream reader can capture it.
#pragma once

#include <string>
#include <string_view>

namespace lumra::recording {

// recordingFormat classifies a source URL as "hls", "dash", "ts", "mp4",
// "mkv" or "unknown". The lowercased path of the URL decides first (so a
// query after "x.ts" does not hide the extension); when the URL does not
// parse or has no path, the whole lowercased URL is used. A "m3u8" or "mpd"
// anywhere in the URL, query included, still gives "hls" or "dash".
std::string recordingFormat(std::string_view url);

// supportsNativeHTTPIngestForURL is true exactly when recordingFormat gives
// "ts" and the URL, with surrounding white space trimmed, parses with the
// scheme http or https (any letter case) and a host that is not empty.
bool supportsNativeHTTPIngestForURL(std::string_view url);

}  // namespace lumra::recording
