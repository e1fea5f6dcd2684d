// Removing what belongs to a recording besides its file.
#pragma once

#include <string>

namespace lumra::library {

// deleteRecordingSidecars removes the sidecars of the recording file
// `path`: for each stem S among B (the file name without its extension), B
// without a trailing ".ts" and B without a trailing ".mp4" (each once, empty
// ones skipped), S + ".meta.json", S + ".jpg", ".jpeg", ".png", ".webp", the
// directory S + "_parts" with its content (symbolic links inside are
// removed, never followed), and every entry of the directory named exactly
// S + "_logo" or beginning with S + "_logo.". Names are compared literally,
// never as patterns. The directory is read once; every failure is ignored.
// Nothing happens for an empty path.
void deleteRecordingSidecars(const std::string& path);

}  // namespace lumra::library
