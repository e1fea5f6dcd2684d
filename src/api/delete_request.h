// The body of a request to delete one recording: a JSON object whose
// optional string members "path", "url" and "filename" name the recording.
#pragma once

#include <string>
#include <string_view>

namespace lumra::api {

// The body members that may name the recording, in the order they are
// tried.
inline constexpr std::string_view kDeletePathKey = "path";
inline constexpr std::string_view kDeleteURLKey = "url";
inline constexpr std::string_view kDeleteFilenameKey = "filename";

// DeleteRequestName returns the reference a delete body names: "path",
// else "url", else "filename", the first that is not empty once trimmed of
// white space (trimmed); "" when none is. A member name matches without
// regard to letter case; a member of exactly that name wins over the
// others, and of several others the last in the body counts. A member
// whose value is not a string is ignored, while the other members still
// count. A body that is not a JSON object (an empty one included) names
// nothing.
std::string DeleteRequestName(std::string_view body);

}  // namespace lumra::api
