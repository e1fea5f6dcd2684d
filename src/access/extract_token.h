// Finding the access token in an HTTP request and comparing it with the
// token in force. Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "http/request.h"

namespace lumra::access {

// extractToken returns the token a request presents, or "".
//  1. An "authorization" header whose value begins with "bearer " (any
//     letter case) and is longer than that: the rest, trimmed of white
//     space. It wins over a token in the query.
//  2. Otherwise the first "token" parameter of the query after the first
//     "?" of the target, decoded ("+" is a space, %XX escapes); its value
//     may be empty. Pairs holding ";" and pairs with a malformed escape are
//     skipped; a fragment ("#...") is not part of the URL's query.
std::string extractToken(const http::HttpRequest& req);

// TokenMatches is true when presented equals current exactly (same length,
// same bytes, case-sensitive). The time it takes does not depend on where
// the texts first differ.
bool TokenMatches(std::string_view presented, std::string_view current);


}  // namespace lumra::access
