#include "access/extract_token.h"

#include <optional>

#include "access/access_texts.h"
#include "base/strings.h"
#include "base/url.h"

namespace lumra::access {

std::string extractToken(const http::HttpRequest& req) {
  auto auth = req.headers.find(std::string(kAuthorizationHeader));
  if (auth != req.headers.end()) {
    std::string_view v = auth->second;
    if (v.size() > kBearerPrefix.size() &&
        EqualsIgnoreCaseAscii(v.substr(0, kBearerPrefix.size()), kBearerPrefix)) {
      return std::string(TrimSpace(v.substr(kBearerPrefix.size())));
    }
  }
  // A target that is not a URL presents no token; a fragment ("#...") is
  // not part of the query.
  const std::optional<Url> url = ParseUrl(req.target);
  if (!url || !url->has_query) return "";
  std::string token;
  if (!http::QueryValue(url->raw_query, kTokenQueryParameter, &token)) return "";
  return token;
}

bool TokenMatches(std::string_view presented, std::string_view current) {
  return ConstantTimeEquals(presented, current);
}

}  // namespace lumra::access
