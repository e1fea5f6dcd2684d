// The server's fixed replies as the tests expect them, typed out here on
// purpose: an accidental edit of the server's own constants fails a test.
#pragma once

#include <string>

namespace lumra::e2e {

inline const std::string k400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline const std::string k401 =
    "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline const std::string k404 =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline const std::string k405 =
    "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline const std::string k413 =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline const std::string k429 =
    "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline const std::string k500 =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline const std::string kUnauthorized = "ERROR: Unauthorized\n";
inline const std::string kUnknownCommand = "ERROR: Unknown command\n";

}  // namespace lumra::e2e
