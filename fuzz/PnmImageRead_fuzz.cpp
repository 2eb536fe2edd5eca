// libFuzzer target for the readers of binary PGM and PPM files (the grey
// reader of ".pgm" names and the frame reader of every other name): any file
// either reads as an image of the size its header gives, consistently through
// the grey and the colour path, or fails with an empty image; nothing throws,
// reads past a buffer or allocates more than the file can fill. Inputs that
// are not binary PNM are passed over, to keep the search on these readers.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ZEBVision/Image/ImageOP.h"
#include "config/Logger.h"
#include "fuzz/FuzzFolder.h"

namespace {

constexpr char kPrefix[] = "zeb_pnm_fuzz_";

void write(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || data[0] != 'P' || (data[1] != '5' && data[1] != '6')) return 0;
  static const bool quiet = [] {
    ZEBVision::threadLogger("ZEBVision")->set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  const std::filesystem::path& folder = zebfuzz::processFolder<kPrefix>();
  const auto lower = folder / "frame.pgm", upper = folder / "frame.PGM";
  write(lower, data, size);
  write(upper, data, size);
  try {
    const ZEBVision::GrayImage own = ZEBVision::readImageFile(lower, false);
    const ZEBVision::GrayImage grey = ZEBVision::readImageFile(upper, false);
    const ZEBVision::RGBImage colour = ZEBVision::loadRGBImage(upper.string(), false);
    const ZEBVision::ImageSize header = ZEBVision::readImageFileSize(lower);
    // A grey file read by our reader has the size of its header.
    if (!own.empty() && own.size() != header) std::abort();
    // The grey and the colour frame paths agree on the size.
    if (!grey.empty() && !colour.empty() && grey.size() != colour.size()) std::abort();
    if (!colour.empty() &&
        colour.rowBytes() != 3 * colour.width())  // packed, as the frame path expects
      std::abort();
  } catch (...) {
    std::abort();
  }
  return 0;
}
