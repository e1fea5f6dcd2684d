// One parsed HTTP request, and the parser of the request line and header
// block.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/status.h"

namespace lumra::http {

struct HttpRequest {
  std::string method;  // first word of the request line, as sent
  std::string path;    // decoded path without the query, or the target as sent
  std::string target;  // the request target exactly as sent, query included
  std::map<std::string, std::string> headers;  // lower-case name -> trimmed value
  std::string body;                            // filled for POST and PUT only

  // Header returns the value of a lower-case header name, or "" when absent.
  const std::string& Header(const std::string& lower_name) const;
};

// Limits of the request reader.
inline constexpr size_t kMaxHeaderBlockBytes = 16'384;
inline constexpr size_t kMaxHeaderLines = 50;
inline constexpr size_t kMaxHeaderNameBytes = 64;
inline constexpr size_t kMaxHeaderValueBytes = 1'024;
inline constexpr size_t kMaxTargetBytes = 2'048;
inline constexpr size_t kMaxBodyBytes = 65'536;
inline constexpr size_t kMaxFirstLineBytes = 65'536;

// ParseHTTPRequest turns the trimmed request line and the raw header block
// (lines ending in CR LF, up to and including the empty line) into a request.
// Errors: "empty request", "invalid request line", "too many headers",
// "header too large", "path too long".
Result<HttpRequest> parseHTTPRequest(std::string_view line, std::string_view header_block);

// ContentLength is the declared body length: 0 when the header is absent,
// not a decimal integer after trimming, or negative.
long long contentLength(const HttpRequest& req);

// QueryValue returns the first value of a query parameter in `query` (the
// text after "?"), decoded; pairs holding ";" and pairs with a malformed
// escape are skipped. False when the parameter is absent.
bool QueryValue(std::string_view query, std::string_view name, std::string* value);

}  // namespace lumra::http
