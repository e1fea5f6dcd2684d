#include "access/extract_token.h"

#include "access/access_texts.h"
#include "base/strings.h"

namespace lumra::access {

bool FirstQueryValue(std::string_view query, std::string_view name, std::string* value) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string key, decoded;
    if (!QueryUnescape(raw_key, &key) || !QueryUnescape(raw_value, &decoded)) continue;
    if (key == name) {
      *value = std::move(decoded);
      return true;
    }
  }
  return false;
}

std::string extractToken(const net::HttpRequest& req) {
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
  std::string_view query = target.substr(q + 1);
  std::string token;
  if (!FirstQueryValue(query, kTokenQueryParameter, &token)) return "";
  return token;
}

bool tokenMatches(std::string_view presented, std::string_view current) {
  return ConstantTimeEquals(presented, current);
}

}  // namespace lumra::access
