// Lexical path handling: no file system access.
#pragma once

#include <string>
#include <string_view>

namespace lumra {

// CleanPath returns the shortest lexically equivalent path: repeated
// separators collapse, "." elements go, ".." elements eat the element before
// them (at the root they vanish), a trailing separator is dropped, and an
// empty result becomes ".".
std::string CleanPath(std::string_view path);
// JoinPath joins two elements with a separator and cleans the result; an
// empty element is left out.
std::string JoinPath(std::string_view a, std::string_view b);
// DirName returns everything but the last element, cleaned.
std::string DirName(std::string_view path);
// LastElement returns the text after the last "/": the whole path when it
// has none, "" when it ends in "/". The path is not cleaned first.
std::string_view LastElement(std::string_view path);
// PathWithin: path lies below dir (both clean absolute paths), dir itself
// counting only when or_equal is set.
bool PathWithin(std::string_view dir, std::string_view path, bool or_equal = false);

}  // namespace lumra
