#pragma once
// A grey PNG of side x side dark pixels written row by row at libpng's
// strongest compression: 20000 a side is about 0.6 MB on disk and 400 MB
// decoded, the picture a reader must refuse before it decodes it. The
// writer holds one row. False when the file cannot be written.

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <png.h>
#include <zlib.h>

namespace zebtest {

namespace darkpng {
// Holds libpng's setjmp; nothing here has a destructor.
inline bool writeRows(png_structp png, png_infop info, std::FILE* file, std::uint32_t side,
                      const png_byte* row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_compression_level(png, Z_BEST_COMPRESSION);
  png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < side; ++y) png_write_row(png, row);
  png_write_end(png, nullptr);
  return true;
}
}  // namespace darkpng

inline bool writeDarkPng(const std::filesystem::path& path, std::uint32_t side) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  const std::vector<png_byte> row(side, 0);
  const bool ok = info != nullptr && darkpng::writeRows(png, info, file, side, row.data());
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0 && ok;
}

}  // namespace zebtest
