#include "web/embedded.h"

#include <array>

// The build passes LUMRA_WEB_DIR, the absolute path of the web/ folder, as a
// string literal. The assembler copies each file's bytes into read-only data
// between a start and an end label; the build lists the files as
// dependencies of this source, so an edited file rebuilds it.
#ifndef LUMRA_WEB_DIR
#error "LUMRA_WEB_DIR must name the web/ source folder"
#endif

// clang-format off
#define LUMRA_EMBED_FILE(sym, file)                                            \
  asm(".pushsection .rodata\n"                                                 \
      ".balign 16\n"                                                           \
      ".globl " #sym "_start\n"                                                \
      ".hidden " #sym "_start\n"                                               \
      #sym "_start:\n"                                                         \
      ".incbin \"" LUMRA_WEB_DIR "/" file "\"\n"                               \
      ".globl " #sym "_end\n"                                                  \
      ".hidden " #sym "_end\n"                                                 \
      #sym "_end:\n"                                                           \
      ".popsection\n");                                                        \
  extern "C" __attribute__((visibility("hidden"))) const char sym##_start[];   \
  extern "C" __attribute__((visibility("hidden"))) const char sym##_end[];
// clang-format on

LUMRA_EMBED_FILE(lumra_web_index_html, "index.html")
LUMRA_EMBED_FILE(lumra_web_favicon_png, "favicon.png")
LUMRA_EMBED_FILE(lumra_web_lumra_logo_png, "lumra_logo.png")

#undef LUMRA_EMBED_FILE

namespace lumra::web {
namespace {

struct Entry {
  std::string_view name;
  const char* start;
  const char* end;
};

const std::array<Entry, 3> kEntries = {{
    {kIndexPage, lumra_web_index_html_start, lumra_web_index_html_end},
    {kFavicon, lumra_web_favicon_png_start, lumra_web_favicon_png_end},
    {kLogo, lumra_web_lumra_logo_png_start, lumra_web_lumra_logo_png_end},
}};

}  // namespace

std::optional<std::string_view> Asset(std::string_view name) {
  for (const Entry& e : kEntries) {
    if (e.name == name) return std::string_view(e.start, static_cast<size_t>(e.end - e.start));
  }
  return std::nullopt;
}

}  // namespace lumra::web
