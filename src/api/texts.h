// Fixed texts of the HTTP API: the head of the log download.
#pragma once

#include <string_view>

namespace lumra::api {

inline constexpr std::string_view kLogDownloadHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Disposition: "
    "attachment; filename=\"lumra-server-logs.txt\"\r\nContent-Length: ";

}  // namespace lumra::api
