// The fixed bytes the load client sends and expects. Every request and every
// reply it recognises is spelled here once.
#pragma once

#include <string_view>

namespace lumra::netbench {

// The one command of the line scenario.
inline constexpr std::string_view kStatusCommand = "recordingStatus\n";
// Replies accepted for the status command: the server without a command
// interpreter answers the first, a complete one the JSON status line.
inline constexpr std::string_view kUnknownCommandReply = "ERROR: Unknown command\n";
inline constexpr std::string_view kStatusLinePrefix = "{\"isRecording\":";

// A GET that asks the peer to close after its response; {} is the path.
inline constexpr std::string_view kGetRequestFormat =
    "GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// Status lines and header parts checked in HTTP replies.
inline constexpr std::string_view kHttp11 = "HTTP/1.1 ";
inline constexpr std::string_view kTooManyRequestsPrefix = "HTTP/1.1 429 ";
inline constexpr std::string_view kHeaderEnd = "\r\n\r\n";
inline constexpr std::string_view kContentLengthHeader = "content-length";

}  // namespace lumra::netbench
