// Replies of the line command protocol.
#pragma once

#include <string_view>

namespace lumra::command {

inline constexpr std::string_view kUnknownCommand = "ERROR: Unknown command\n";

}  // namespace lumra::command
