/*
 * Splits a leading token word off a command line, working on the words that Fields returns.
 */
#include "access/command_token.h"

#include <vector>

#include "base/strings.h"

namespace lumra::access {

CommandToken extractTokenFromCommand(std::string_view line) {
  std::vector<std::string_view> words = Fields(line);
  if (words.empty() || words[0].size() < 6 || !words[0].starts_with("token=")) {
    return {std::string(), std::string(line)};
  }
  CommandToken out;
  // "token=ab  x   y" gives the token "ab" and the rest "x y".
  out.token = std::string(TrimSpace(words[0].substr(6)));
  for (size_t i = 1; i < words.size(); ++i) {
    if (i > 1) out.rest += ' ';
    out.rest += words[i];
  }
  return out;
}

}  // namespace lumra::access
