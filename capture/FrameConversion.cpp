/*
 * Turns camera buffers into packed RGB along two independent paths. The YUYV path runs a 16-pixel
 * SSE loop and then a scalar tail; both evaluate the same integer formula, so a change to one must
 * be made to the other. The JPEG path keeps one turbojpeg handle from constructor to destructor
 * and checks the size in the header before it decodes into the caller's buffer.
 */
#include "capture/FrameConversion.h"

#include <immintrin.h>
#include <turbojpeg.h>

#include <algorithm>

#include "capture/CaptureLog.h"

namespace {

inline std::uint8_t clampByte(std::int32_t v) {
  return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

// One group, for the tail that does not fill a vector step.
inline void convertGroup(const std::uint8_t* in, std::uint8_t* out) {
  // The factors are sixteenths, which the shift by 4 removes. Group {100, 140, 60, 110} gives d =
  // 12 and e = -18, so red = -576, green = -48 and blue = 312; the first pixel has c = 19 * 84 =
  // 1596 and becomes 63, 96, 119.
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

// pshufb masks that place channel `channel` of 16 pixels into the output
// bytes [16 * part, 16 * part + 16) of the packed RGB triplets.
struct InterleaveMasks {
  // mask() uses the aligned load, which needs this alignment; rows of 16 bytes keep it throughout
  // the array.
  alignas(16) std::uint8_t mask[3][3][16];  // [part][channel][byte]
  constexpr InterleaveMasks() : mask{} {
    for (int part = 0; part < 3; ++part) {
      for (int channel = 0; channel < 3; ++channel) {
        for (int j = 0; j < 16; ++j) {
          const int byte = 16 * part + j;
          // pshufb writes zero where the mask byte has its high bit set, so one channel supplies
          // each output byte and the three results can be ORed. Byte 16 (part 1, j = 0) has 16 % 3
          // = 1 and 16 / 3 = 5: green of pixel 5.
          mask[part][channel][j] =
              byte % 3 == channel ? static_cast<std::uint8_t>(byte / 3) : std::uint8_t{0x80};
        }
      }
    }
  }
};
constexpr InterleaveMasks kInterleave;

// Eight pixels of one 16-byte block (four groups): the channels as int16.
inline void channels8(__m128i block, __m128i& r, __m128i& g, __m128i& b) {
  const __m128i lowBytes = _mm_set1_epi16(0x00FF);
  // Two pixels share each chroma byte, hence the doubled indices; -128 zeroes the upper byte and
  // so widens the value to 16 bits.
  const __m128i uIndex =
      _mm_setr_epi8(1, -128, 1, -128, 5, -128, 5, -128, 9, -128, 9, -128, 13, -128, 13, -128);
  const __m128i vIndex =
      _mm_setr_epi8(3, -128, 3, -128, 7, -128, 7, -128, 11, -128, 11, -128, 15, -128, 15, -128);
  const __m128i y = _mm_and_si128(block, lowBytes);
  const __m128i d = _mm_sub_epi16(_mm_shuffle_epi8(block, uIndex), _mm_set1_epi16(128));
  const __m128i e = _mm_sub_epi16(_mm_shuffle_epi8(block, vIndex), _mm_set1_epi16(128));
  // Every intermediate stays within int16 (|value| < 9000).
  const __m128i c = _mm_mullo_epi16(_mm_sub_epi16(y, _mm_set1_epi16(16)), _mm_set1_epi16(19));
  r = _mm_srai_epi16(_mm_add_epi16(c, _mm_slli_epi16(e, 5)), 4);
  g = _mm_srai_epi16(_mm_sub_epi16(_mm_sub_epi16(c, _mm_mullo_epi16(d, _mm_set1_epi16(13))),
                                   _mm_mullo_epi16(e, _mm_set1_epi16(6))),
                     4);
  b = _mm_srai_epi16(_mm_add_epi16(c, _mm_mullo_epi16(d, _mm_set1_epi16(26))), 4);
}

inline __m128i mask(int part, int channel) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(kInterleave.mask[part][channel]));
}

}  // namespace

void YUYV2RGB(const std::uint8_t* yuyv, std::uint8_t* rgb, std::uint32_t bytes) {
  const std::uint32_t groups = bytes / 4;
  std::uint32_t g = 0;
  // Sixteen pixels (eight groups, 32 input and 48 output bytes) per step.
  for (; g + 8 <= groups; g += 8) {
    const std::uint8_t* in = yuyv + 4 * static_cast<std::size_t>(g);
    std::uint8_t* out = rgb + 6 * static_cast<std::size_t>(g);
    // Pixels 0 to 7 go into r0, g0, b0 and 8 to 15 into r1, g1, b1; the packs below keep that
    // order.
    __m128i r0, g0, b0, r1, g1, b1;
    channels8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), r0, g0, b0);
    channels8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16)), r1, g1, b1);
    // Saturating packs clamp to 0..255.
    const __m128i red = _mm_packus_epi16(r0, r1);
    const __m128i green = _mm_packus_epi16(g0, g1);
    const __m128i blue = _mm_packus_epi16(b0, b1);
    for (int part = 0; part < 3; ++part) {
      const __m128i packed = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(red, mask(part, 0)),
                                                       _mm_shuffle_epi8(green, mask(part, 1))),
                                          _mm_shuffle_epi8(blue, mask(part, 2)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * part), packed);
    }
  }
  // At most seven groups are left: 36 bytes make nine groups, one vector step and one pass here.
  for (; g < groups; ++g) {
    convertGroup(yuyv + 4 * static_cast<std::size_t>(g), rgb + 6 * static_cast<std::size_t>(g));
  }
}

MJPEGHelper::MJPEGHelper() : mDecompressor(tjInitDecompress()) {
  // A failure is only logged here; decompressFrame then returns false on every call.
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
  // The decode below writes jpegWidth x jpegHeight pixels, so this check keeps it within a buffer
  // sized for width x height.
  if (static_cast<std::uint32_t>(jpegWidth) != width ||
      static_cast<std::uint32_t>(jpegHeight) != height) {
    LOG(3, "tjDecompressHeader2 failed: %s\n", "frame size differs from the stream's");
    return false;
  }
  LOG(8, "MJPG: %d %d size %d bytes\n", jpegWidth, jpegHeight, static_cast<int>(bytes));
  // Pitch 0 means rows without padding. The call also returns nonzero for recoverable damage, so
  // the error code tells that from a real failure, after which rgb may be partly written.
  if (tjDecompress2(mDecompressor, jpeg, static_cast<unsigned long>(bytes), rgb, jpegWidth, 0,
                    jpegHeight, TJPF_RGB, TJFLAG_FASTDCT) != 0 &&
      tjGetErrorCode(mDecompressor) != TJERR_WARNING) {
    LOG(3, "tjDecompress2 failed: %s\n", tjGetErrorStr2(mDecompressor));
    return false;
  }
  return true;
}
