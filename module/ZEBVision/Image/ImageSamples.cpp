#include "ZEBVision/Image/ImageSamples.h"

#include <csetjmp>
#include <cstdio>
#include <memory>

#include <png.h>

namespace ZEBVision {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// libpng reports errors by longjmp: the functions holding its setjmp make
// nothing with a destructor, and the buffers are made between them.
struct Reader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~Reader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// The caller reports the failure; libpng would print to stderr.
void quietWarning(png_structp, png_const_charp) {}
[[noreturn]] void quietError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Reads the header and sets the conversions to 8-bit grey or colour;
// the number of passes, or 0 on failure.
int readHeader(png_structp png, png_infop info, std::FILE* file) {
  if (setjmp(png_jmpbuf(png))) return 0;
  png_init_io(png, file);
  png_set_sig_bytes(png, 8);
  // As lenient as the decoder (stb_image checks no checksums): a file it
  // reads must sample the same.
  png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
#ifdef PNG_IGNORE_ADLER32
  png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
  png_set_benign_errors(png, 1);
  png_read_info(png, info);
  png_set_palette_to_rgb(png);
  png_set_expand_gray_1_2_4_to_8(png);
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return passes;
}

// stb_image's weights (readImageFile): white only where every channel is 255.
std::uint8_t grey(const png_byte* pixel, int channels) {
  if (channels < 3) return pixel[0];
  return static_cast<std::uint8_t>((pixel[0] * 77 + pixel[1] * 150 + pixel[2] * 29) >> 8);
}

// rows[y] is where row y goes on every pass; the chosen rows are sampled on
// the last. False on failure.
bool readRows(png_structp png, png_uint_32 height, int passes, png_bytep* rows,
              const std::int32_t* chosen, const std::int32_t* xs, std::size_t xCount, int channels,
              std::uint8_t* values) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, rows[y], nullptr);
      if (pass + 1 < passes || chosen[y] < 0) continue;
      for (std::size_t i = 0; i < xCount; ++i)
        values[static_cast<std::size_t>(chosen[y]) * xCount + i] =
            grey(rows[y] + static_cast<std::size_t>(xs[i]) * channels, channels);
    }
  return true;
}

}  // namespace

SampleResult samplePngFile(const std::filesystem::path& path, std::span<const std::int32_t> xs,
                           std::span<const std::int32_t> ys, std::vector<std::uint8_t>& values) {
  values.assign(xs.size() * ys.size(), 0);
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return SampleResult::Failed;
  png_byte signature[8] = {};
  if (std::fread(signature, 1, 8, file.get()) != 8 || png_sig_cmp(signature, 0, 8) != 0)
    return SampleResult::NotPng;
  Reader reader;
  reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quietError, quietWarning);
  if (reader.png == nullptr) return SampleResult::Failed;
  reader.info = png_create_info_struct(reader.png);
  if (reader.info == nullptr) return SampleResult::Failed;
  const int passes = readHeader(reader.png, reader.info, file.get());
  if (passes < 1) return SampleResult::Failed;
  const png_uint_32 width = png_get_image_width(reader.png, reader.info),
                    height = png_get_image_height(reader.png, reader.info);
  for (const std::int32_t x : xs)
    if (x < 0 || static_cast<png_uint_32>(x) >= width) return SampleResult::Failed;
  std::vector<std::int32_t> chosen(height, -1);
  for (std::size_t j = 0; j < ys.size(); ++j) {
    if (ys[j] < 0 || static_cast<png_uint_32>(ys[j]) >= height) return SampleResult::Failed;
    chosen[static_cast<std::size_t>(ys[j])] = static_cast<std::int32_t>(j);
  }
  const int channels = png_get_channels(reader.png, reader.info);
  const std::size_t rowBytes = png_get_rowbytes(reader.png, reader.info);
  // An interlaced file fills each row over several passes: the chosen rows
  // keep their own buffers, every other row shares a scratch row.
  std::vector<std::vector<png_byte>> kept(ys.size(), std::vector<png_byte>(rowBytes));
  std::vector<png_byte> scratch(rowBytes);
  std::vector<png_bytep> rows(height, scratch.data());
  for (std::size_t j = 0; j < ys.size(); ++j)
    rows[static_cast<std::size_t>(ys[j])] = kept[j].data();
  if (!readRows(reader.png, height, passes, rows.data(), chosen.data(), xs.data(), xs.size(),
                channels, values.data()))
    return SampleResult::Failed;
  return SampleResult::Sampled;
}

}  // namespace ZEBVision
