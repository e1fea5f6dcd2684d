// Fixed texts of the HTTP API: the head of the log download, the key of the
// acknowledgement document.
#pragma once

#include <string_view>

namespace lumra::api {

inline constexpr std::string_view kLogDownloadHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Disposition: "
    "attachment; filename=\"lumra-server-logs.txt\"\r\nContent-Length: ";

// The one member of the acknowledgement, {"ok":true}.
inline constexpr std::string_view kAcknowledgementKey = "ok";

}  // namespace lumra::api

namespace lumra::api {

// The recording download: the answer for a file of size 0 (whatever its
// type), the status lines and the header lines around the values.
inline constexpr std::string_view kEmptyRecordingReply =
    "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: 0\r\nAccept-Ranges: "
    "bytes\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kRecordingStatus200 = "HTTP/1.1 200 OK";
inline constexpr std::string_view kRecordingStatus206 = "HTTP/1.1 206 Partial Content";
inline constexpr std::string_view kRecordingHead =
    "{}\r\nContent-Type: {}\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\nConnection: close";
inline constexpr std::string_view kRecordingContentRange = "\r\nContent-Range: bytes {}-{}/{}";
inline constexpr std::string_view kHeadEnd = "\r\n\r\n";

}  // namespace lumra::api
