#include "access/extract_token.h"

#include "access/access_texts.h"
#include "base/strings.h"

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
  // A fragment ("#...") ends the URL before any query is looked for.
  std::string_view target = std::string_view(req.target).substr(0, req.target.find('#'));
  size_t q = target.find('?');
  if (q == std::string_view::npos) return "";
  // A target that is not a URL presents no token.
  std::string path;
  if (!http::ParseRequestURIPath(target, &path)) return "";
  std::string token;
  if (!http::QueryValue(target.substr(q + 1), kTokenQueryParameter, &token)) return "";
  return token;
}

bool tokenMatches(std::string_view presented, std::string_view current) {
  return ConstantTimeEquals(presented, current);
}

}  // namespace lumra::access
