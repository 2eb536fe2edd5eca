#include "capture/FrameConversion.h"

#include <turbojpeg.h>

#include <algorithm>

#include "capture/CaptureLog.h"

namespace {

inline std::uint8_t clampByte(std::int32_t v) {
  return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

}  // namespace

void YUYV2RGB(const std::uint8_t* yuyv, std::uint8_t* rgb, std::uint32_t bytes) {
  const std::uint32_t groups = bytes / 4;
  for (std::uint32_t g = 0; g < groups; ++g) {
    const std::uint8_t* in = yuyv + 4 * static_cast<std::size_t>(g);
    std::uint8_t* out = rgb + 6 * static_cast<std::size_t>(g);
    const std::int32_t d = static_cast<std::int32_t>(in[1]) - 128;
    const std::int32_t e = static_cast<std::int32_t>(in[3]) - 128;
    const std::int32_t red = 32 * e;
    const std::int32_t green = -13 * d - 6 * e;
    const std::int32_t blue = 26 * d;
    for (int k = 0; k < 2; ++k) {
      const std::int32_t c = 19 * (static_cast<std::int32_t>(in[2 * k]) - 16);
      // >> on negative values is an arithmetic shift in C++20.
      out[3 * k + 0] = clampByte((c + red) >> 4);
      out[3 * k + 1] = clampByte((c + green) >> 4);
      out[3 * k + 2] = clampByte((c + blue) >> 4);
    }
  }
}

MJPEGHelper::MJPEGHelper() : mDecompressor(tjInitDecompress()) {
  if (mDecompressor == nullptr) LOG(2, "tjInitDecompress failed: %s\n", tjGetErrorStr2(nullptr));
}

MJPEGHelper::~MJPEGHelper() {
  if (mDecompressor != nullptr) tjDestroy(mDecompressor);
}

bool MJPEGHelper::decompressFrame(const std::uint8_t* jpeg, std::size_t bytes, std::uint8_t* rgb,
                                  std::uint32_t width, std::uint32_t height) {
  if (mDecompressor == nullptr || jpeg == nullptr || rgb == nullptr) return false;
  int jpegWidth = 0;
  int jpegHeight = 0;
  int subsampling = 0;
  if (tjDecompressHeader2(mDecompressor, const_cast<unsigned char*>(jpeg),
                          static_cast<unsigned long>(bytes), &jpegWidth, &jpegHeight,
                          &subsampling) != 0) {
    LOG(3, "tjDecompressHeader2 failed: %s\n", tjGetErrorStr2(mDecompressor));
    return false;
  }
  if (static_cast<std::uint32_t>(jpegWidth) != width ||
      static_cast<std::uint32_t>(jpegHeight) != height) {
    LOG(3, "tjDecompressHeader2 failed: %s\n", "frame size differs from the stream's");
    return false;
  }
  LOG(8, "MJPG: %d %d size %d bytes\n", jpegWidth, jpegHeight, static_cast<int>(bytes));
  if (tjDecompress2(mDecompressor, jpeg, static_cast<unsigned long>(bytes), rgb, jpegWidth, 0,
                    jpegHeight, TJPF_RGB, TJFLAG_FASTDCT) != 0 &&
      tjGetErrorCode(mDecompressor) != TJERR_WARNING) {
    LOG(3, "tjDecompress2 failed: %s\n", tjGetErrorStr2(mDecompressor));
    return false;
  }
  return true;
}
