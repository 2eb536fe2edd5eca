/*
 * Writes small PNG files, samples a few pixels of them with samplePngFile and expects the grey
 * values that readImageFile returns at the same positions. The colour files come from libpng
 * directly, since one of them has to be interlaced; the grey ones go through saveImageFile. The
 * failure cases run last because one of them cuts a file that the comparison needs whole.
 */
#include "ZEBVision/Image/ImageSamples.h"

#include <csetjmp>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>
#include <png.h>

#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/TestDirectory.h"

namespace ZEBVision {
namespace {

// An 8-bit RGB PNG written by libpng, interlaced or not (stb writes no
// interlaced files).
bool writeRgbPng(const std::filesystem::path& path, const RGBImage& image, bool interlaced) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  bool ok = false;
  // With no error handler given, libpng's default one jumps back here. The flag is set only after
  // png_write_end, so a failure in any earlier step skips the block and returns false, while the
  // cleanup below still runs.
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_set_IHDR(png, info, image.width(), image.height(), 8, PNG_COLOR_TYPE_RGB,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const int passes = png_set_interlace_handling(png);
    // Adam7 takes seven passes and a plain file one. Each pass is handed every row, and libpng
    // picks the pixels that belong to it.
    for (int pass = 0; pass < passes; ++pass)
      for (int y = 0; y < image.height(); ++y)
        png_write_row(png, reinterpret_cast<png_const_bytep>(image.row(y)));
    png_write_end(png, nullptr);
    ok = true;
  }
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
  return ok;
}

// Gives the channels different patterns, so swapped channels or wrong weights would show. Pixel
// (5, 13) is (198, 158, 65), which the weights 77, 150, 29 turn into 40831 >> 8 = 159.
RGBImage colours(int width, int height) {
  RGBImage image(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      auto& p = image(x, y);
      p[0] = static_cast<std::uint8_t>(x * 37 + y);
      p[1] = static_cast<std::uint8_t>(y * 11 + x * 3);
      p[2] = (x + y) % 5 == 0 ? 255 : static_cast<std::uint8_t>(x * y);
    }
  return image;
}

// The samples are the pixels readImageFile decodes, for plain and interlaced
// colour files and for grey files as the project writes them.
TEST(SamplePngFile, SamplesAreThePixelsTheDecoderReturns) {
  const auto dir = zebtest::freshTestDirectory("pngsamples");
  // First and last column and row of a 37 x 29 picture plus one inside. In the interlaced file (0,
  // 0) arrives in pass 1 and (5, 13) in pass 7, so sampling before the last pass would fail.
  const std::vector<std::int32_t> xs{0, 5, 36}, ys{0, 13, 28};
  const RGBImage rgb = colours(37, 29);
  GrayImage grey(37, 29);
  for (int y = 0; y < 29; ++y)
    for (int x = 0; x < 37; ++x) grey(x, y)[0] = static_cast<std::uint8_t>(x * 7 + y * 3);
  ASSERT_TRUE(saveImageFile(grey, dir / "grey.png", false, 80));
  ASSERT_TRUE(writeRgbPng(dir / "plain.png", rgb, false));
  ASSERT_TRUE(writeRgbPng(dir / "interlaced.png", rgb, true));
  for (const char* name : {"grey.png", "plain.png", "interlaced.png"}) {
    SCOPED_TRACE(name);
    const GrayImage decoded = readImageFile(dir / name, false);
    ASSERT_FALSE(decoded.empty());
    std::vector<std::uint8_t> values;
    ASSERT_EQ(samplePngFile(dir / name, xs, ys, values), SampleResult::Sampled);
    for (std::size_t j = 0; j < ys.size(); ++j)
      for (std::size_t i = 0; i < xs.size(); ++i)
        EXPECT_EQ(values[j * xs.size() + i], decoded(xs[i], ys[j])[0]) << i << ", " << j;
  }
  // Another format is left to the decoder; a cut file or a position
  // outside the picture fails.
  ASSERT_TRUE(saveImageFile(grey, dir / "grey.bmp", false, 80));
  std::vector<std::uint8_t> values;
  EXPECT_EQ(samplePngFile(dir / "grey.bmp", xs, ys, values), SampleResult::NotPng);
  // The first half keeps the signature, so the file still counts as a PNG and fails only when its
  // data runs out.
  std::filesystem::resize_file(dir / "plain.png",
                               std::filesystem::file_size(dir / "plain.png") / 2);
  EXPECT_EQ(samplePngFile(dir / "plain.png", xs, ys, values), SampleResult::Failed);
  // Columns run from 0 to 36, so 37 is the first one outside.
  const std::vector<std::int32_t> outside{37};
  EXPECT_EQ(samplePngFile(dir / "grey.png", outside, ys, values), SampleResult::Failed);
  EXPECT_EQ(samplePngFile(dir / "missing.png", xs, ys, values), SampleResult::Failed);
}

}  // namespace
}  // namespace ZEBVision
