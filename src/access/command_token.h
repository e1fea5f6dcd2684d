// The token word of a command line.
#pragma once

#include <string>
#include <string_view>

namespace lumra::access {

struct CommandToken {
  std::string token;  // empty when the line carries no token word
  std::string rest;   // the line without the token word
};

// extractTokenFromCommand: when the first white-space separated word begins
// with "token=", the token is the rest of that word and `rest` is the other
// words joined by single spaces; otherwise the token is empty and `rest` is
// the whole line unchanged.
CommandToken extractTokenFromCommand(std::string_view line);

}  // namespace lumra::access
