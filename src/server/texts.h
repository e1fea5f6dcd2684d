// Log lines and fixed texts of the server object.
#pragma once

#include <string_view>

namespace lumra::server {

inline constexpr std::string_view kLogServerError = "server error: {}";
inline constexpr std::string_view kLogListening = "LUMRA NAS server listening on {}";
inline constexpr std::string_view kLogAcceptError = "accept error: {}";
inline constexpr std::string_view kUnknownCommand = "ERROR: Unknown command\n";

inline constexpr std::string_view kLogDownloadHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Disposition: "
    "attachment; filename=\"lumra-server-logs.txt\"\r\nContent-Length: ";

}  // namespace lumra::server
