// Texts of the child-process runner that reach the log: how a child's end
// reads ("ffmpeg exited: exit status 1", "ffmpeg exited: signal: killed").
#pragma once

#include <string_view>

namespace lumra::process {

// A child that exited by itself with a status other than 0.
inline constexpr std::string_view kExitStatusText = "exit status {}";
// A child ended by a signal; the signal's name is lower case ("killed").
inline constexpr std::string_view kSignalText = "signal: {}";
// Appended to kSignalText when the child left a core file.
inline constexpr std::string_view kCoreDumpedSuffix = " (core dumped)";

}  // namespace lumra::process
