/*
 * Tests how images are written to files and read back: binary PGM and PPM down to their bytes,
 * PNG, BMP and JPEG by round trip, and the header checks made before decoding. Tests work in a
 * directory of their own, fill it through the image functions or with hand-made bytes, and compare
 * what comes back with pixels whose values follow from their position. Refusals show in the return
 * value, in the absence of a file and in log text captured from stdout. The flip settings of stb
 * can outlive a call, which is why some tests set them back to 0 by hand.
 */
#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/ImageTestHelpers.h"
#include "config/Logger.h"
#include "tests/support/FileSystemFaults.h"
#include "tests/support/PngBytes.h"
#include "tests/support/TestDirectory.h"

namespace ZEBVision {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory and the helpers for raw file bytes and log text. GoogleTest
// calls TearDown even after a fatal assertion, so the files of a failed test are removed as well.
class ImageFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = zebtest::freshTestDirectory("zeb_image_file_"); }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path at(const std::string& name) const { return dir_ / name; }

  // Reads in binary mode, so no line end is translated and byte comparisons hold. A file that
  // cannot be opened gives an empty string, not an error.
  static std::string bytesOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Replaces any earlier content, so a loop can reuse one name for all its cases. The temporary
  // stream is closed at the end of the statement, so the bytes are in the file before a reader
  // opens it.
  static void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Returns what body wrote to stdout, log lines included. GoogleTest allows one stdout capture at
  // a time, so calls must not be nested.
  static std::string capturedLog(const std::function<void()>& body) {
    ::testing::internal::CaptureStdout();
    body();
    // The flush has to come before the capture ends; a line still held by the logger would
    // otherwise be missing from the result.
    threadLogger("ZEBVision")->flush();
    return ::testing::internal::GetCapturedStdout();
  }

  fs::path dir_;
};

// The pixel at (x, y) holds y * w + x + 1, so a swapped row or shifted column shows at once.
// Counting from 1 keeps zero out, which tells a real pixel from a cleared one; this holds up to
// 255 pixels, after which the values wrap.
GrayImage counting(int w, int h) {
  GrayImage image(ImageSize{w, h});
  for (int i = 0; i < w * h; ++i) image.data()[i][0] = static_cast<unsigned char>(i + 1);
  return image;
}

// Compares through (x, y), so it also works for views into a larger image. A failed ASSERT leaves
// this helper but not the test that called it.
void expectSamePixels(const GrayImage& a, const GrayImage& b) {
  // The sizes must agree first, since the loops below index b with the bounds of a.
  ASSERT_EQ(a.size(), b.size());
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) ASSERT_EQ(a(x, y)[0], b(x, y)[0]) << x << "," << y;
}

TEST_F(ImageFile, PgmBytesAndReadBack) {
  const GrayImage image = counting(4, 3);
  ASSERT_TRUE(saveImageFile(image, at("a.pgm"), false, 80));
  EXPECT_EQ(bytesOf(at("a.pgm")),
            std::string("P5\n4 3\n255\n") +
                std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c"));
  // The row length must equal the width: 4 pixels a row and 12 in all, so the image that comes
  // back has no padding.
  const GrayImage back = readImageFile(at("a.pgm"), false);
  EXPECT_EQ(back.rowPixels(), 4);
  EXPECT_EQ(back.numPixels(), 12u);
  expectSamePixels(back, image);

  // The writer of debug images makes the same file, and ignores the flip.
  writeImageByExtension(counting(4, 2), at("b.PGM"), true, 80);
  EXPECT_EQ(bytesOf(at("b.PGM")), std::string("P5\n4 2\n255\n\x01\x02\x03\x04\x05\x06\x07\x08"));

  // A view is written row by row.
  const GrayImage view = image.subImage(ImagePoint{1, 1}, ImageSize{2, 2});
  ASSERT_TRUE(savePGMFile(view, at("v.pgm")));
  // The view starts at column 1, row 1 of a 4 wide image. That is index 5 with value 6, then 7;
  // the next row starts 4 pixels later with 0x0a. Writing the pixels as one run from the start of
  // the view would give 6, 7, 8, 9.
  EXPECT_EQ(bytesOf(at("v.pgm")), std::string("P5\n2 2\n255\n\x06\x07\x0a\x0b"));
}

TEST_F(ImageFile, PgmReaderVariants) {
  const std::string pixels = "\x01\x02\x03\x04\x05\x06";
  struct Case {
    std::string name, bytes;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"plain", "P5\n3 2\n255\n" + pixels, true},
      {"comments", "P5 made here\n# one\n# two\n3 2\n255\n" + pixels, true},
      {"text variant", "P2\n3 2\n255\n1 2 3 4 5 6\n", false},
      {"cut short", "P5\n3 2\n255\n" + pixels.substr(0, 5), false},
      {"no size", "P5\n", false},
      {"zero size", "P5\n0 2\n255\n", false},
      {"zero maximum", "P5\n3 2\n0\n" + pixels, false},
  };
  for (const Case& c : cases) {
    // The same file is rewritten for every case, so a result can only come from the bytes of the
    // current one.
    writeBytes(at("c.pgm"), c.bytes);
    const GrayImage image = readPGMFile(at("c.pgm"));
    EXPECT_EQ(!image.empty(), c.ok) << c.name;
    // The size comes from the header alone: a file cut short still has one.
    const bool header = c.ok || c.name == "cut short";
    EXPECT_EQ(readImageFileSize(at("c.pgm")), (header ? ImageSize{3, 2} : ImageSize{})) << c.name;
    if (c.ok) {
      expectSamePixels(image, counting(3, 2));
    } else {
      // A refused file must leave no pixel buffer at all, not one that is partly filled.
      EXPECT_EQ(image.buffer(), nullptr) << c.name;
    }
  }
  // A missing file gives an empty image, the same answer as a malformed one, and does not throw.
  EXPECT_TRUE(readPGMFile(at("missing.pgm")).empty());
  EXPECT_TRUE(readImageFile(at("missing.png"), false).empty());
}

// Samples of 16-bit files are two bytes, most significant first, scaled by
// the maximum value; stb's own reading of them crashed or swapped the bytes.
// Single-byte samples under a maximum below 255 are scaled the same way (a
// sample above the maximum counts as the maximum).
TEST_F(ImageFile, PnmSamplesScaledByTheirMaximum) {
  // Builds the samples byte by byte with the high byte first, so the files are the same on any
  // machine: 0x0A07 becomes 0A 07.
  auto be16 = [](std::initializer_list<int> values) {
    std::string bytes;
    for (int v : values) {
      bytes.push_back(static_cast<char>(v >> 8));
      bytes.push_back(static_cast<char>(v & 0xFF));
    }
    return bytes;
  };
  // 3 x 2 grey, full 16-bit range and a 10-bit range.
  writeBytes(at("g16.pgm"), "P5\n3 2\n65535\n" + be16({0x0A07, 0x1407, 0xFFFF, 0, 0x8000, 0x7FFF}));
  // The maximum 1023 is above 255, so these samples take two bytes each although they use 10 bits.
  writeBytes(at("g10.pgm"), "P5\n3 2\n1023\n" + be16({1023, 512, 0, 1, 2, 3}));
  // 3 x 2 grey of 6 bits, and of 1 bit.
  writeBytes(at("g6.pgm"), "P5\n3 2\n63\n" + std::string("\x3f\x20\x00\x01\x02\x64", 6));
  // The length is passed explicitly because the data contains zero bytes, at which a plain literal
  // would end.
  writeBytes(at("g1.pgm"), "P5\n3 2\n1\n" + std::string("\x01\x00\x01\x00\x00\x01", 6));
  // 2 x 1 colour.
  writeBytes(at("c16.ppm"), "P6\n2 1\n65535\n" + be16({0x0A07, 0x6E07, 0x0007, 0xFFFF, 0x8000, 0}));
  // Scaling is sample * 255 / maximum, rounded to nearest. 0x0A07 is 2567, and 2567 / 257 = 9.99
  // gives 10; with its bytes swapped it would give 7. 0x8000 and 0x7FFF fall on either side of
  // 127.5 and give 128 and 127.
  const unsigned char g16[6] = {10, 20, 255, 0, 128, 127};
  // 512 * 255 / 1023 = 127.6 gives 128. The samples 2 and 3 scale to 0.498 and 0.748, so they part
  // into 0 and 1.
  const unsigned char g10[6] = {255, 128, 0, 0, 0, 1};
  // 0x20 is 32, and 32 * 255 / 63 = 129.5 gives 130. The last sample, 0x64, is 100 and above the
  // maximum 63, so it counts as 63 and gives 255.
  const unsigned char g6[6] = {255, 130, 0, 4, 8, 255};
  const unsigned char g1[6] = {255, 0, 255, 0, 0, 255};
  for (const auto& [name, grey] : std::vector<std::pair<std::string, const unsigned char*>>{
           {"g16.pgm", g16}, {"g10.pgm", g10}, {"g6.pgm", g6}, {"g1.pgm", g1}}) {
    SCOPED_TRACE(name);
    // The same bytes must read alike under an upper-case ending. Overwriting is needed because
    // each pass copies to the same name, and copy_file would otherwise throw on the second.
    fs::copy_file(at(name), at("upper.PGM"), fs::copy_options::overwrite_existing);
    for (const GrayImage& image : {readPGMFile(at(name)), readImageFile(at(name), false),
                                   readImageFile(at("upper.PGM"), false)}) {
      ASSERT_EQ(image.size(), (ImageSize{3, 2}));
      for (int i = 0; i < 6; ++i) EXPECT_EQ(image.data()[i][0], grey[i]) << i;
    }
    const RGBImage rgb = loadRGBImage(at(name).string(), false);
    ASSERT_EQ(rgb.size(), (ImageSize{3, 2}));
    EXPECT_EQ(rgb(2, 0), (RGBPixel{{grey[2], grey[2], grey[2]}}));
    // With the flip, the top row is the file's second row, so column 2 shows sample 5 instead of
    // sample 2.
    EXPECT_EQ(loadRGBImage(at(name).string(), true)(2, 0), (RGBPixel{{grey[5], grey[5], grey[5]}}));
  }
  // The loads above asked for a flip, and that setting stays with the thread; it is cleared before
  // the colour file is read.
  stbi_set_flip_vertically_on_load_thread(0);
  const RGBImage colour = loadRGBImage(at("c16.ppm").string(), false);
  ASSERT_EQ(colour.size(), (ImageSize{2, 1}));
  EXPECT_EQ(colour(0, 0), (RGBPixel{{10, 110, 0}}));
  EXPECT_EQ(colour(1, 0), (RGBPixel{{255, 128, 0}}));
  const GrayImage grey = readImageFile(at("c16.ppm"), false);
  ASSERT_EQ(grey.size(), (ImageSize{2, 1}));
  // Grey is a weighted sum in 256ths, cut down and not rounded: (19635 + 19200) >> 8 = 38835 >> 8
  // = 151. Blue is 0 here and adds nothing.
  EXPECT_EQ(grey(1, 0)[0], (255 * 77 + 128 * 150) >> 8);
  // Cut short by one byte, or a maximum value beyond 16 bits.
  writeBytes(at("short.pgm"), "P5\n3 2\n65535\n" + be16({1, 2, 3, 4, 5, 6}).substr(0, 11));
  writeBytes(at("wide.pgm"), "P5\n3 2\n65536\n" + be16({1, 2, 3, 4, 5, 6}));
  for (const char* name : {"short.pgm", "wide.pgm"}) {
    EXPECT_TRUE(readPGMFile(at(name)).empty()) << name;
    EXPECT_TRUE(loadRGBImage(at(name).string(), false).empty()) << name;
  }
}

// Frames in binary PGM or PPM with any header layout the format allows; a
// file shorter than its header says is refused (stb gave its missing samples
// as whatever memory held, after allocating for the size the header claims).
TEST_F(ImageFile, PnmFramesReadAsTheFormatDefines) {
  const std::string pixels = "\x01\x02\x03\x04\x05\x06";
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // The huge size is 525351 * 1023 = 537434073 samples, below the 1073741824 that images are read
  // up to, so it is the length of the file that must refuse it. One whitespace character has to
  // part the maximum from the pixels: a carriage return will do, but a pixel byte of 1 will not.
  const std::vector<Case> cases = {
      {"lines", "P5\n3 2\n255\n" + pixels, true},
      {"one line", "P5 3 2 255\n" + pixels, true},
      {"comments between values", "P5\n# a\n3 # b\n2\n#c\n255\r" + pixels, true},
      {"cut short", "P5\n3 2\n255\n" + pixels.substr(0, 5), false},
      {"huge size, tiny file", "P5\n525351 1023\n255\n" + pixels, false},
      {"no value separator", "P5\n3 2\n255" + pixels, false},
      {"zero maximum", "P5\n3 2\n0\n" + pixels, false},
      {"plain-text variant", "P2\n3 2\n255\n1 2 3 4 5 6\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(at("f.PGM"), c.bytes);
    // Both the colour and the grey reader get the same file and must agree on whether it is
    // accepted.
    const RGBImage colour = loadRGBImage(at("f.PGM").string(), false);
    const GrayImage grey = readImageFile(at("f.PGM"), false);
    EXPECT_EQ(!colour.empty(), c.ok);
    EXPECT_EQ(!grey.empty(), c.ok);
    if (c.ok) {
      expectSamePixels(grey, counting(3, 2));
      EXPECT_EQ(colour(2, 1), (RGBPixel{{6, 6, 6}}));
    }
  }
}

// The three channels follow different rules (i, 3 * i, 255 - i), so swapped channels do not pass
// unnoticed. For the 7 x 4 image used below the largest values stay in range: 27 and 81.
RGBImage countingRGB(int w, int h) {
  RGBImage image(ImageSize{w, h});
  for (int i = 0; i < w * h; ++i)
    image.data()[i] = RGBPixel{{static_cast<unsigned char>(i), static_cast<unsigned char>(3 * i),
                                static_cast<unsigned char>(255 - i)}};
  return image;
}

TEST_F(ImageFile, RgbFilesWriteByEndingAndReadBackAsRgb) {
  const RGBImage image = countingRGB(7, 4);
  // An ending counts in all lower or all upper case, not mixed. PGM holds grey alone, so an RGB
  // image is refused there, and a refusal must not leave a file behind.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"c.png", true},  {"c.BMP", true},  {"c.jpg", true},  {"c.JPEG", true},
      {"c.pgm", false}, {"c.PGM", false}, {"c.Jpg", false}, {"c.txt", false}};
  for (const auto& [name, written] : cases) {
    EXPECT_EQ(saveImageFile(image, at(name), false, 80), written) << name;
    EXPECT_EQ(fs::exists(at(name)), written) << name;
  }
  EXPECT_FALSE(saveImageFile(RGBImage(), at("empty.png"), false, 80));
  // The exact comparison covers the lossless formats; JPEG changes pixel values.
  for (const char* name : {"c.png", "c.BMP"}) {
    const RGBImage back = loadRGBImage(at(name).string(), false);
    ASSERT_EQ(back.size(), image.size()) << name;
    EXPECT_EQ(back.channels(), 3);
    // A BMP file pads rows to a multiple of 4 bytes, here from 21 to 24. The loaded image must not
    // carry that padding.
    EXPECT_EQ(back.rowBytes(), 3 * 7);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 7; ++x) ASSERT_EQ(back(x, y), image(x, y)) << name << x << "," << y;
  }
  // Grey and RGBA files arrive as RGB of the same size.
  const unsigned char grey[6] = {10, 20, 30, 40, 50, 60};
  ASSERT_EQ(stbi_write_png(at("g.png").string().c_str(), 3, 2, 1, grey, 3), 1);
  const unsigned char rgba[8] = {1, 2, 3, 255, 4, 5, 6, 0};
  ASSERT_EQ(stbi_write_png(at("a.png").string().c_str(), 2, 1, 4, rgba, 8), 1);
  const RGBImage g = loadRGBImage(at("g.png").string(), false);
  ASSERT_EQ(g.size(), (ImageSize{3, 2}));
  EXPECT_EQ(g(2, 1), (RGBPixel{{60, 60, 60}}));
  const RGBImage a = loadRGBImage(at("a.png").string(), false);
  ASSERT_EQ(a.size(), (ImageSize{2, 1}));
  // Alpha is dropped, not multiplied in: this pixel has alpha 0 and still keeps its colour.
  EXPECT_EQ(a(1, 0), (RGBPixel{{4, 5, 6}}));
  // The flip flag turns rows over and stays set for later loads of this thread.
  const RGBImage flipped = loadRGBImage(at("g.png").string(), true);
  // The file holds 10 20 30 over 40 50 60, so after the flip the first pixel is 40.
  EXPECT_EQ(flipped(0, 0), (RGBPixel{{40, 40, 40}}));
  stbi_set_flip_vertically_on_load_thread(0);
  writeBytes(at("broken.png"), "\x89PNG not really");
  EXPECT_TRUE(loadRGBImage(at("broken.png").string(), false).empty());
  // Sizes from the headers, whatever the colour layout.
  EXPECT_EQ(readImageFileSize(at("g.png")), (ImageSize{3, 2}));
  EXPECT_EQ(readImageFileSize(at("a.png")), (ImageSize{2, 1}));
  EXPECT_EQ(readImageFileSize(at("c.BMP")), image.size());
  EXPECT_EQ(readImageFileSize(at("broken.png")), ImageSize{});
  EXPECT_EQ(readImageFileSize(at("missing.png")), ImageSize{});
  EXPECT_TRUE(loadRGBImage(at("missing.png").string(), false).empty());
}

// Why a file cannot be read, from its header, before anything is decoded:
// a header that declares more than the readers decode is named too large
// with its size, whatever the format.
TEST_F(ImageFile, HeaderProblemsAreNamed) {
  const std::string tooLarge = "is too large: its header declares ";
  const struct {
    const char* name;
    std::string bytes;
    // The size is reported even when the file is refused as too large; it is zero when no size
    // could be read. Sides beyond the int range are held at 2147483647, while the message still
    // gives the declared number.
    ImageSize size;
    std::string problem;
  } cases[] = {
      {"grey.png",
       zebtest::greyPng(40000, 40000),
       {40000, 40000},
       tooLarge + "40000 x 40000 pixels, 1600000000 samples with its channels, more than the "
                  "1073741824 images are read up to"},
      {"long.png",
       zebtest::greyPng(1 << 25, 2),
       {1 << 25, 2},
       tooLarge + "33554432 x 2 pixels, more than the 16777216 a side images are read up to"},
      // Found by fuzzing: the sides' product overflowed.
      {"huge.png",
       zebtest::greyPng(0xFFFFFFFF, 0xFFFFFFFF),
       {2147483647, 2147483647},
       tooLarge + "4294967295 x 4294967295 pixels, more than the 16777216 a side"},
      {"big.pgm",
       "P5\n40000 40000\n255\n",
       {40000, 40000},
       tooLarge + "40000 x 40000 pixels, 1600000000 samples"},
      {"big.png",
       "P6\n20000 20000\n255\n",
       {20000, 20000},
       tooLarge + "20000 x 20000 pixels, 1200000000 samples"},
      {"broken.png", "\x89PNG\r\n\x1a\n not really", {}, "is a broken PNG file"},
      {"text.png", "neither", {}, "is no image file that can be read"},
      {"text.pgm", "P2\n3 2\n255\n", {}, "is no binary PGM file"},
      {"small.png", zebtest::greyPng(3, 2), {3, 2}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(at(c.name), c.bytes);
    const ImageFileHeader header = readImageFileHeader(at(c.name));
    EXPECT_EQ(header.size, c.size);
    // Only the start of the message is compared, so a case may give a shortened text. An empty
    // expectation would match anything here, so the next check compares emptiness as well.
    EXPECT_EQ(header.problem.substr(0, c.problem.size()), c.problem);
    EXPECT_EQ(header.problem.empty(), c.problem.empty()) << header.problem;
    // Unlike the header, this function gives an empty size for every problem, even when the
    // declared size is known.
    EXPECT_EQ(readImageFileSize(at(c.name)), c.problem.empty() ? c.size : ImageSize{});
  }
  EXPECT_EQ(readImageFileHeader(at("missing.png")).problem, "is missing");
  EXPECT_EQ(readImageFileHeader(dir_).problem, "is not a regular file");
}

TEST_F(ImageFile, EndingsChooseTheFormat) {
  const GrayImage image = counting(6, 5);
  struct Case {
    std::string name;
    bool written;
    const char* magic;  // leading bytes of the file
  };
  const std::vector<Case> cases = {
      {"a.png", true, "\x89PNG"},   {"a.PNG", true, "\x89PNG"},   {"a.bmp", true, "BM"},
      {"a.BMP", true, "BM"},        {"a.jpg", true, "\xff\xd8"},  {"a.JPG", true, "\xff\xd8"},
      {"a.jpeg", true, "\xff\xd8"}, {"a.JPEG", true, "\xff\xd8"}, {"a.Png", false, ""},
      {"a.Jpeg", false, ""},        {"a.tif", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(saveImageFile(image, at(c.name), false, 80), c.written) << c.name;
    EXPECT_EQ(fs::exists(at(c.name)), c.written) << c.name;
    if (c.written) {
      // Searching backwards from position 0 can match only at the very start, which makes this a
      // prefix test.
      EXPECT_EQ(bytesOf(at(c.name)).rfind(c.magic, 0), 0u) << c.name;
    }
  }
  // Lossless formats read back exactly, ".PGM" through the decoder.
  for (const char* name : {"a.png", "a.bmp"})
    expectSamePixels(readImageFile(at(name), false), image);
  ASSERT_TRUE(saveImageFile(image, at("u.PGM"), false, 80));
  expectSamePixels(readImageFile(at("u.PGM"), false), image);
}

TEST_F(ImageFile, JpegQualityAndReadBack) {
  GrayImage flat(ImageSize{16, 16});
  for (auto& p : *flat.buffer()) p[0] = 120;
  // Noise compresses badly, so the quality setting shows clearly in the file sizes compared below.
  const GrayImage noisy = test::randomImage<GrayPixel>(64, 64, 3);
  ASSERT_TRUE(saveImageFile(flat, at("f.jpeg"), false, 90));
  const GrayImage back = readImageFile(at("f.jpeg"), false);
  ASSERT_EQ(back.size(), flat.size());
  // JPEG is lossy even for a flat image, hence the tolerance of 2.
  for (const auto& p : *back.buffer()) EXPECT_NEAR(p[0], 120, 2);
  ASSERT_TRUE(saveImageFile(noisy, at("low.jpg"), false, 10));
  ASSERT_TRUE(saveImageFile(noisy, at("high.jpg"), false, 95));
  EXPECT_LT(fs::file_size(at("low.jpg")), fs::file_size(at("high.jpg")));
}

TEST_F(ImageFile, FlipAppliesToCodecFormatsOnly) {
  const GrayImage image = counting(3, 2);
  GrayImage flipped(ImageSize{3, 2});
  for (int x = 0; x < 3; ++x) {
    flipped(x, 0) = image(x, 1);
    flipped(x, 1) = image(x, 0);
  }
  ASSERT_TRUE(saveImageFile(image, at("f.png"), true, 80));
  // The file was saved with its rows turned over, so a flipped read restores the image and a plain
  // read shows the turned rows, 4 5 6 over 1 2 3.
  expectSamePixels(readImageFile(at("f.png"), true), image);
  expectSamePixels(readImageFile(at("f.png"), false), flipped);

  writeImageByExtension(image, at("g.png"), true, 80);
  expectSamePixels(readImageFile(at("g.png"), false), flipped);
  ASSERT_TRUE(saveImageFile(image, at("f.pgm"), true, 80));
  // PGM ignores the flag when saving and when reading. The bytes of b.PGM in PgmBytesAndReadBack
  // pin the writing side on its own.
  expectSamePixels(readImageFile(at("f.pgm"), true), image);
  // The write flip of stb is one setting for the whole process. Left on, it would turn over the
  // files that another test writes directly with stbi_write_png.
  stbi_flip_vertically_on_write(0);
}

TEST_F(ImageFile, ViewsKeepTheirOwnPixels) {
  const RGBImage parent = test::randomImage<RGBPixel>(100, 20, 4);
  // Rows of the view lie 100 pixels apart in the parent, not 10. A writer that took the view's
  // width as the step would mix in pixels from outside it.
  const RGBImage view = parent.subImage(ImagePoint{30, 5}, ImageSize{10, 10});
  for (const char* name : {"v.png", "v.bmp"}) {
    writeImageByExtension(view, at(name), false, 80);
    int w = 0, h = 0, comp = 0;
    // Decoded by stb directly, so the check does not rest on this library's own reader. The buffer
    // belongs to the caller and is freed after the comparison.
    unsigned char* pixels = stbi_load(at(name).string().c_str(), &w, &h, &comp, 3);
    ASSERT_NE(pixels, nullptr) << name;
    ASSERT_EQ(w, 10);
    ASSERT_EQ(h, 10);
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 10; ++x)
        for (int c = 0; c < 3; ++c) ASSERT_EQ(pixels[(y * 10 + x) * 3 + c], view(x, y)[c]) << name;
    stbi_image_free(pixels);
  }
  const GrayImage gray = counting(8, 6);
  const GrayImage grayView = gray.subImage(ImagePoint{2, 3}, ImageSize{2, 2});
  ASSERT_TRUE(saveImageFile(grayView, at("g.png"), false, 80));
  expectSamePixels(readImageFile(at("g.png"), false), grayView);
}

TEST_F(ImageFile, WriteThatFailsPartWayLeavesNoFile) {
  // Noise, so that every encoding needs more than the limit allows.
  GrayImage gray(ImageSize{96, 96});
  RGBImage rgb(ImageSize{96, 96});
  unsigned state = 1;
  for (int i = 0; i < 96 * 96; ++i) {
    // Unsigned arithmetic wraps by definition, so the noise is the same in every run. Grey takes
    // bits 16 to 23, as the low bits of such a generator repeat after short periods.
    state = state * 1103515245u + 12345u;
    gray.data()[i][0] = static_cast<unsigned char>(state >> 16);
    for (int c = 0; c < 3; ++c) rgb.data()[i][c] = static_cast<unsigned char>(state >> (8 * c));
  }
  const std::vector<std::string> names = {"f.png", "f.bmp", "f.jpg", "f.pgm"};
  for (const std::string& name : names) {
    const bool greyOnly = name == "f.pgm";
    std::string log;
    {
      // The limit lasts for this block. Raw grey pixels alone take 96 * 96 = 9216 bytes, so a
      // write gets under way and then stops at 2000.
      const zebtest::FileSizeLimit fullDisk(2000);
      // Cleared first, so that EFBIG below comes from this save. The saver must keep the cause in
      // errno even though it removes the partial file afterwards.
      errno = 0;
      EXPECT_FALSE(saveImageFile(gray, at("g" + name), false, 80)) << name;
      EXPECT_EQ(errno, EFBIG) << name;
      if (!greyOnly) {
        EXPECT_FALSE(saveImageFile(rgb, at("c" + name), false, 80)) << name;
        EXPECT_EQ(errno, EFBIG) << name;
      }
      log = capturedLog([&] { writeImageByExtension(gray, at("w" + name), false, 80); });
    }
    for (const char* prefix : {"g", "c", "w"})
      EXPECT_FALSE(fs::exists(at(prefix + name))) << prefix << name;
    EXPECT_NE(log.find("Cannot create a file " + at("w" + name).string()), std::string::npos)
        << name;
    // With the limit gone the same name can be written, so the failed attempt left nothing that
    // blocks a retry.
    EXPECT_TRUE(saveImageFile(gray, at("g" + name), false, 80)) << name;
  }
}

TEST_F(ImageFile, RefusalsAndWarnings) {
  const RGBImage rgb(ImageSize{4, 4});
  std::string out = capturedLog([&] { writeImageByExtension(rgb, at("c.pgm"), false, 80); });
  EXPECT_NE(out.find("It is not supported image type. .pgm"), std::string::npos);
  EXPECT_FALSE(fs::exists(at("c.pgm")));

  out = capturedLog([&] { writeImageByExtension(rgb, at("c.Jpeg"), false, 80); });
  // The message ends with the last four characters of the path, so a four-letter ending appears
  // without its dot, and .pgm above with it.
  EXPECT_NE(out.find("It is not supported image type. Jpeg"), std::string::npos);

  const GrayImage gray(ImageSize{4, 4});
  // The directory does not exist and the writers do not create it, so opening the file fails.
  const fs::path nowhere = at("missing") / "x.pgm";
  out = capturedLog([&] { writeImageByExtension(gray, nowhere, false, 80); });
  EXPECT_NE(out.find("Cannot create a file " + nowhere.string()), std::string::npos);
  EXPECT_FALSE(saveImageFile(gray, nowhere, false, 80));

  // Empty images: no file, no log line.
  out = capturedLog([&] {
    writeImageByExtension(GrayImage(), at("e.png"), false, 80);
    // One side of zero is enough to make an image empty, whatever the other side is.
    writeImageByExtension(RGBImage(ImageSize{0, 3}), at("e.png"), false, 80);
  });
  EXPECT_EQ(out, "");
  EXPECT_FALSE(fs::exists(at("e.png")));
  EXPECT_FALSE(saveImageFile(GrayImage(ImageSize{3, 0}), at("e.pgm"), false, 80));
  EXPECT_FALSE(savePGMFile(GrayImage(), at("e.pgm")));
  EXPECT_FALSE(fs::exists(at("e.pgm")));

  // Paths too short for an ending are refused instead of throwing.
  out = capturedLog([&] { writeImageByExtension(gray, "ab", false, 80); });
  EXPECT_NE(out.find("It is not supported image type. ab"), std::string::npos);
  EXPECT_FALSE(saveImageFile(gray, "ab", false, 80));
  EXPECT_TRUE(readImageFile("ab", false).empty());
}

}  // namespace
}  // namespace ZEBVision
