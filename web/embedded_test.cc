/*
 * Checks the embedded files against the web/ source folder and against what the page and PNG
 * formats require. One test reads each source file at run time and compares it with the bytes
 * Asset returns; the others inspect those bytes alone. The source folder must therefore still be
 * present when the tests run.
 */
#include "web/embedded.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "testing/source_dir.h"

namespace lumra::web {
namespace {

// A file that can't be opened yields an empty string, which the caller must reject before
// comparing.
std::string SourceFile(const std::string& name) {
  std::ifstream in(std::string(testing::SourceDir()) + "/web/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The caller must ensure at + 4 bytes exist. Going through unsigned char keeps bytes above 0x7f
// positive: 00 00 01 90 gives 256 + 144 = 400.
uint32_t BigEndian32(std::string_view b, size_t at) {
  return (uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) |
         uint32_t{static_cast<unsigned char>(b[at + 3])};
}

TEST(EmbeddedTest, EveryAssetHoldsExactlyTheSourceFilesBytes) {
  for (const char* name : {"index.html", "favicon.png", "lumra_logo.png"}) {
    SCOPED_TRACE(name);
    std::string on_disk = SourceFile(name);
    ASSERT_FALSE(on_disk.empty());
    std::optional<std::string_view> asset = Asset(std::string("web/") + name);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->size(), on_disk.size());
    EXPECT_TRUE(*asset == on_disk);
  }
}

TEST(EmbeddedTest, PicturesArePngsOfTheExpectedSize) {
  struct Case {
    std::string_view name;
    uint32_t width, height;
  };
  for (const Case& c : {Case{"web/favicon.png", 128, 128}, Case{"web/lumra_logo.png", 400, 112}}) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> png = Asset(c.name);
    ASSERT_TRUE(png.has_value());
    // The signature (8) plus the whole IHDR chunk (4 + 4 + 13 + 4) make 33, so the fixed offsets
    // below stay in bounds.
    ASSERT_GE(png->size(), 33u);
    EXPECT_EQ(png->substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(BigEndian32(*png, 8), 13u);  // IHDR data length
    EXPECT_EQ(png->substr(12, 4), "IHDR");
    EXPECT_EQ(BigEndian32(*png, 16), c.width);
    EXPECT_EQ(BigEndian32(*png, 20), c.height);
    // A PNG ends with the IEND type and its 4-byte CRC, so trailing bytes would fail here.
    EXPECT_EQ(png->substr(png->size() - 8, 4), "IEND");
  }
}

TEST(EmbeddedTest, PageNamesItsTitleAndPictures) {
  std::optional<std::string_view> page = Asset("web/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->substr(0, 15), "<!DOCTYPE html>");
  EXPECT_NE(page->find("<title>LUMRA Server</title>"), std::string_view::npos);
  EXPECT_NE(page->find("href=\"/favicon.png\""), std::string_view::npos);
  EXPECT_NE(page->find("src=\"/lumra_logo.png\""), std::string_view::npos);
}

TEST(EmbeddedTest, UnknownNamesAreAbsent) {
  for (std::string_view name : {"", "web/", "index.html", "/favicon.png", "web/favicon.ico",
                                "web/Index.html", "web/index.html ", "web/lumra_logo.png/"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Asset(name).has_value());
  }
}

}  // namespace
}  // namespace lumra::web
