#pragma once
// Conversion of captured camera buffers into packed 8-bit RGB.
//
// YUYV2RGB converts 4-byte groups (Y0 U Y1 V) into two RGB pixels each with a
// fixed integer approximation; a trailing partial group is ignored and fewer
// than 4 bytes write nothing. The output must hold bytes / 4 * 6 bytes.
//
// MJPEGHelper decodes one JPEG frame with libjpeg-turbo's fast inverse DCT
// (the same bytes as `djpeg -dct fast`). A frame whose size is not the
// expected one, or that does not decode, returns false; damaged data that
// still decodes (a libjpeg warning) counts as decoded. One helper belongs to
// one capture thread; it is not thread-safe.

#include <cstddef>
#include <cstdint>

void YUYV2RGB(const std::uint8_t* yuyv, std::uint8_t* rgb, std::uint32_t bytes);

class MJPEGHelper {
 public:
  MJPEGHelper();
  virtual ~MJPEGHelper();

  // Writes width x height x 3 bytes to rgb on success. A frame of another size
  // leaves rgb untouched.
  bool decompressFrame(const std::uint8_t* jpeg, std::size_t bytes, std::uint8_t* rgb,
                       std::uint32_t width, std::uint32_t height);

  MJPEGHelper(const MJPEGHelper&) = delete;
  MJPEGHelper& operator=(const MJPEGHelper&) = delete;

 private:
  void* mDecompressor = nullptr;  // tjhandle
};
