// The recordings directory as a catalogue: which files in it are
// recordings.
#pragma once

#include <string_view>

namespace lumra::library {

// isVideoFile: the name's extension (from its last ".", in lower case) is
// one of ".ts", ".mp4", ".mkv", ".avi", ".mov", ".mpg", ".mpeg".
bool isVideoFile(std::string_view name);

}  // namespace lumra::library
