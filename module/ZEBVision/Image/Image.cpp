#include "ZEBVision/Image/Image.h"

#include <immintrin.h>

namespace ZEBVision {
namespace {

// Running sums of 16 pixels, formed in 16-bit lanes (at most 16 * 255) and
// widened to 64 bits, plus the row's running total `carry`, which advances.
// The block total joins the running total off the critical path.
inline void prefix16(const unsigned char* s, __m256i& carry, __m256i r[4]) {
  const __m256i word7 = _mm256_setr_epi8(14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15,
                                         14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15,
                                         14, 15, 14, 15);
  __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
  v = _mm256_add_epi16(v, _mm256_slli_si256(v, 2));
  v = _mm256_add_epi16(v, _mm256_slli_si256(v, 4));
  v = _mm256_add_epi16(v, _mm256_slli_si256(v, 8));
  const __m256i lowTotal = _mm256_shuffle_epi8(v, word7);
  v = _mm256_add_epi16(v, _mm256_permute2x128_si256(lowTotal, lowTotal, 0x08));
  const __m256i total = _mm256_and_si256(
      _mm256_srli_epi32(_mm256_permutevar8x32_epi32(v, _mm256_set1_epi32(7)), 16),
      _mm256_set1_epi64x(0xFFFFFFFFLL));
  const __m128i a = _mm256_castsi256_si128(v);
  const __m128i b = _mm256_extracti128_si256(v, 1);
  r[0] = _mm256_add_epi64(_mm256_cvtepu16_epi64(a), carry);
  r[1] = _mm256_add_epi64(_mm256_cvtepu16_epi64(_mm_srli_si128(a, 8)), carry);
  r[2] = _mm256_add_epi64(_mm256_cvtepu16_epi64(b), carry);
  r[3] = _mm256_add_epi64(_mm256_cvtepu16_epi64(_mm_srli_si128(b, 8)), carry);
  carry = _mm256_add_epi64(carry, total);
}

// The same for 8 pixels in 32-bit lanes (at most 8 * 255^2 when squared).
template <bool Squared>
inline void prefix8(const unsigned char* s, __m256i& carry, __m256i r[2]) {
  __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)));
  if constexpr (Squared) v = _mm256_mullo_epi16(v, v);  // 255^2 fits the low 16 bits
  v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
  v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
  const __m256i lowTotal = _mm256_shuffle_epi32(v, 0xFF);
  v = _mm256_add_epi32(v, _mm256_permute2x128_si256(lowTotal, lowTotal, 0x08));
  const __m256i total = _mm256_and_si256(_mm256_permutevar8x32_epi32(v, _mm256_set1_epi32(7)),
                                         _mm256_set1_epi64x(0xFFFFFFFFLL));
  r[0] = _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(v)), carry);
  r[1] = _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_extracti128_si256(v, 1)), carry);
  carry = _mm256_add_epi64(carry, total);
}

inline __m256i load4(const unsigned long* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void store4(unsigned long* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// out(i, j) = running sum of row i up to j + out(i - 1, j).
template <bool Squared>
void integralImpl(const GrayImage& src, ImagePoint topLeft, IntegralImage& out) {
  const int W = out.width();
  const int H = out.height();
  if (out.empty() || src.empty()) return;
  auto srcRow = [&](int i) { return src.rowChannels(topLeft.y + i) + topLeft.x; };
  const unsigned long* prev = nullptr;
  int i = 0;
  if constexpr (!Squared) {
    // Rows in pairs: the second row adds the first's sums straight from
    // registers, and the two running sums interleave.
    for (; i + 2 <= H; i += 2) {
      const unsigned char* s0 = srcRow(i);
      const unsigned char* s1 = srcRow(i + 1);
      unsigned long* d0 = out.rowChannels(i);
      unsigned long* d1 = out.rowChannels(i + 1);
      __m256i carry0 = _mm256_setzero_si256(), carry1 = _mm256_setzero_si256();
      int j = 0;
      for (; j + 16 <= W; j += 16) {
        __m256i r0[4], r1[4];
        prefix16(s0 + j, carry0, r0);
        prefix16(s1 + j, carry1, r1);
        for (int k = 0; k < 4; ++k) {
          if (prev) r0[k] = _mm256_add_epi64(r0[k], load4(prev + j + 4 * k));
          store4(d0 + j + 4 * k, r0[k]);
          store4(d1 + j + 4 * k, _mm256_add_epi64(r1[k], r0[k]));
        }
      }
      unsigned long run0 = static_cast<unsigned long>(_mm256_extract_epi64(carry0, 0));
      unsigned long run1 = static_cast<unsigned long>(_mm256_extract_epi64(carry1, 0));
      for (; j < W; ++j) {
        run0 += s0[j];
        run1 += s1[j];
        d0[j] = run0 + (prev ? prev[j] : 0UL);
        d1[j] = run1 + d0[j];
      }
      prev = d1;
    }
  }
  for (; i < H; ++i) {
    const unsigned char* s = srcRow(i);
    unsigned long* d = out.rowChannels(i);
    __m256i carry = _mm256_setzero_si256();
    int j = 0;
    if constexpr (!Squared) {
      for (; j + 16 <= W; j += 16) {
        __m256i r[4];
        prefix16(s + j, carry, r);
        for (int k = 0; k < 4; ++k)
          store4(d + j + 4 * k, prev ? _mm256_add_epi64(r[k], load4(prev + j + 4 * k)) : r[k]);
      }
    }
    for (; j + 8 <= W; j += 8) {
      __m256i r[2];
      prefix8<Squared>(s + j, carry, r);
      for (int k = 0; k < 2; ++k)
        store4(d + j + 4 * k, prev ? _mm256_add_epi64(r[k], load4(prev + j + 4 * k)) : r[k]);
    }
    unsigned long run = static_cast<unsigned long>(_mm256_extract_epi64(carry, 0));
    for (; j < W; ++j) {
      const unsigned long v = s[j];
      run += Squared ? v * v : v;
      d[j] = run + (prev ? prev[j] : 0UL);
    }
    prev = d;
  }
}

}  // namespace

template <>
void Image<GrayPixel>::integral(ImagePoint topLeft, ImagePoint, IntegralImage& out) const {
  integralImpl<false>(*this, topLeft, out);
}

template <>
void Image<GrayPixel>::integralSquared(ImagePoint topLeft, ImagePoint, IntegralImage& out) const {
  integralImpl<true>(*this, topLeft, out);
}

}  // namespace ZEBVision
