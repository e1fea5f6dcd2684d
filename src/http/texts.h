// Every fixed reply of the connection front end: the empty HTTP responses,
// the header blocks of responses with a body, and the command-line errors
// written before a command reaches the interpreter.
#pragma once

#include <string_view>

namespace lumra::http {

inline constexpr std::string_view kEmpty400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kEmpty401 =
    "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kEmpty404 =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kEmpty405 =
    "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kEmpty413 =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kEmpty416 =
    "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kEmpty429 =
    "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kEmpty500 =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Heads of 200 responses with a body: the head, then the length in decimal,
// then kHeadTail, then the body.
inline constexpr std::string_view kJSONHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ";
inline constexpr std::string_view kTextHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
inline constexpr std::string_view kPageHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
inline constexpr std::string_view kAssetHeadStart = "HTTP/1.1 200 OK\r\nContent-Type: ";
inline constexpr std::string_view kAssetHeadLength = "\r\nContent-Length: ";
inline constexpr std::string_view kHeadTail = "\r\nConnection: close\r\n\r\n";

// Command-line replies of the front end.
inline constexpr std::string_view kCommandTooLong = "ERROR: Command too long\n";
inline constexpr std::string_view kUnauthorized = "ERROR: Unauthorized\n";

}  // namespace lumra::http
