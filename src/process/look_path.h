// Lookup of a bare command name on the executable search path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace lumra::process {

// IsExecutableFile tells whether path (symbolic links followed) is a regular
// file with at least one execute permission bit.
bool IsExecutableFile(const std::string& path);

// LookPath finds the executable that a name without "/" stands for: the
// first directory of search_path (":"-separated; the PATH environment
// variable when unset) that holds a regular file of that name with an
// execute bit wins, and the joined path is returned. Empty and relative
// directories are skipped, so the result never depends on the working
// directory. A name that contains "/" is returned unchanged when it is such a
// file. Error: `exec: "<name>": executable file not found in $PATH`.
Result<std::string> LookPath(std::string_view name,
                             const std::optional<std::string>& search_path = std::nullopt);

}  // namespace lumra::process
