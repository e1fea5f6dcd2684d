// Fixed texts of the child-process runner: how a child's end and a failed
// start read in error messages.
#pragma once

#include <string_view>

namespace lumra::process {

// A child that exited by itself with a status other than 0.
inline constexpr std::string_view kExitStatusText = "exit status {}";
// A child ended by a signal; the signal's name is lower case ("killed").
inline constexpr std::string_view kSignalText = "signal: {}";
// Appended to kSignalText when the child left a core file.
inline constexpr std::string_view kCoreDumpedSuffix = " (core dumped)";
// A bare name that no directory of the search path holds.
inline constexpr std::string_view kNotFoundText =
    "exec: \"{}\": executable file not found in $PATH";
// posix_spawn failed (the executable is missing, not executable, ...).
inline constexpr std::string_view kStartContext = "start {}";
// waitid or waitpid failed; only when something else reaped the child.
inline constexpr std::string_view kWaitContext = "wait";

}  // namespace lumra::process
