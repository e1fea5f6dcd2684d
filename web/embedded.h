// The web page and its two pictures, compiled into the program from the
// web/ folder at build time. The bytes live in read-only data for the whole
// process; nothing is read from the disk to serve them. Thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace lumra::web {

// Names of the embedded files.
inline constexpr std::string_view kIndexPage = "web/index.html";
inline constexpr std::string_view kFavicon = "web/favicon.png";
inline constexpr std::string_view kLogo = "web/lumra_logo.png";

// Asset returns the bytes of one embedded file by name ("web/index.html",
// "web/favicon.png" or "web/lumra_logo.png"); nullopt for any other name.
std::optional<std::string_view> Asset(std::string_view name);

}  // namespace lumra::web
