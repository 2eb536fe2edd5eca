/*
 * Checks the font table, the image unpacked from it and text drawn with it. glyphRows() reads
 * glyphs straight from the table, and its rows are compared with hand-written bytes and serve as
 * the expected pixels for what drawText() puts on a sheet. That sheet is then enlarged, saved as
 * PNG and decoded again with stb_image to compare the bytes.
 */
#include "ZEBVision/Image/Font.h"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ZEBVision/Image/Drawing.h"
#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/TestDirectory.h"

namespace ZEBVision {
namespace {

// c must lie in 32..127, as the index is not checked. Row 3 of 'A' (code 65) is byte 3 * 96 + 33 =
// 321.
std::vector<int> glyphRows(char c) {
  std::vector<int> rows;
  for (int r = 0; r < kFontGlyphHeight; ++r)
    rows.push_back(kFont8x15Bits[r * kFontGlyphCount + (c - kFontFirstChar)]);
  return rows;
}

TEST(FontTest, FixedGlyphRows) {
  struct Case {
    char c;
    std::vector<int> rows;
  };
  // With the lowest bit leftmost, 0x3E in '1' covers columns 1..5 and 0x30 columns 4..5, so a
  // mirrored table would fail here.
  const Case cases[] = {
      {'A',
       {0x00, 0x00, 0x00, 0x18, 0x3C, 0x66, 0x66, 0x66, 0x7E, 0x66, 0x66, 0x66, 0x00, 0x00, 0x00}},
      {'1',
       {0x00, 0x00, 0x00, 0x30, 0x38, 0x3E, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x00, 0x00, 0x00}},
      {'g',
       {0x00, 0x00, 0x00, 0x00, 0x00, 0x7C, 0x66, 0x66, 0x66, 0x66, 0x66, 0x7C, 0x60, 0x60, 0x3E}},
      {' ', std::vector<int>(15, 0)},
      {'\x7f', std::vector<int>(15, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(glyphRows(c.c), c.rows) << c.c;
}

TEST(FontTest, EveryPrintableGlyphIsDrawnAndDistinct) {
  std::set<std::vector<int>> seen;
  // Space and 127 are left out: both are blank, so they would fail both checks.
  for (int c = 33; c < 127; ++c) {
    const std::vector<int> rows = glyphRows(char(c));
    EXPECT_NE(rows, std::vector<int>(15, 0)) << char(c);
    EXPECT_TRUE(seen.insert(rows).second) << char(c) << " repeats another glyph";
  }
}

TEST(FontTest, UnpackedImageMatchesTable) {
  const GrayImage& font = fontImage();
  ASSERT_EQ(font.size(), (ImageSize{768, 15}));
  EXPECT_EQ(&font, &fontImage());  // made once
  for (int r = 0; r < kFontGlyphHeight; ++r)
    for (int x = 0; x < 768; ++x) {
      // Column 13 of the image, for example, is bit 5 of byte 1 in its row.
      const bool bit = (kFont8x15Bits[r * kFontGlyphCount + x / 8] >> (x % 8)) & 1;
      ASSERT_EQ(font(x, r)[0], bit ? 255 : 0) << x << "," << r;
    }
}

// Renders the font, 16 glyphs a line, scaled up for inspection. Kept in
// $ZEB_TEST_OUTPUT_DIR when set, otherwise written to a temporary folder.
TEST(FontTest, RenderedSheet) {
  const int scale = 4;
  // Cells of 10 x 17 leave a one-pixel white border around each 8 x 15 glyph, so ink spilling out
  // of a glyph shows up.
  RGBImage sheet(16 * 10, 6 * 17);
  for (std::int32_t y = 0; y < sheet.height(); ++y)
    for (std::int32_t x = 0; x < sheet.width(); ++x) sheet(x, y) = Colors::White;
  std::vector<std::vector<bool>> ink(sheet.height(), std::vector<bool>(sheet.width(), false));
  for (int c = 32; c < 128; ++c) {
    const int i = c - 32;
    const std::string s(1, char(c));
    const ImagePoint at{(i % 16) * 10 + 1, (i / 16) * 17 + 1};
    EXPECT_EQ(drawText(sheet, at, Colors::Black, s).x, at.x + 8);
    const std::vector<int> rows = glyphRows(char(c));
    for (int r = 0; r < kFontGlyphHeight; ++r)
      for (int b = 0; b < kFontGlyphWidth; ++b) ink[at.y + r][at.x + b] = (rows[r] >> b) & 1;
  }
  // Black exactly on the glyph bits of each cell, white everywhere else.
  for (std::int32_t y = 0; y < sheet.height(); ++y)
    for (std::int32_t x = 0; x < sheet.width(); ++x)
      ASSERT_EQ(sheet(x, y), ink[y][x] ? Colors::Black : Colors::White) << x << "," << y;
  RGBImage big(sheet.width() * scale, sheet.height() * scale);
  for (std::int32_t y = 0; y < big.height(); ++y)
    for (std::int32_t x = 0; x < big.width(); ++x) big(x, y) = sheet(x / scale, y / scale);

  const char* keep = std::getenv("ZEB_TEST_OUTPUT_DIR");
  const std::filesystem::path dir =
      keep ? std::filesystem::path(keep) : zebtest::freshTestDirectory("zeb_font_sheet_");
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "font_sheet.png";
  writeImageByExtension(big, file, false, 90);
  // PNG keeps every pixel.
  int w = 0, h = 0, n = 0;
  // The 3 forces three channels whatever the file holds, so the buffer has the w * h * 3 bytes
  // compared below.
  unsigned char* back = stbi_load(file.string().c_str(), &w, &h, &n, 3);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(w, big.width());
  ASSERT_EQ(h, big.height());
  EXPECT_EQ(std::memcmp(back, big.data(), std::size_t(w) * h * 3), 0);
  stbi_image_free(back);
  // A folder named by the caller may hold other files, so only the fresh one is deleted.
  if (!keep) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ZEBVision
