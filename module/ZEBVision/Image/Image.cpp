#include "ZEBVision/Image/Image.h"

#include <immintrin.h>

namespace ZEBVision {
namespace {

// 16 pixels as 16-bit sums within groups of four: word m of qword q is the
// sum of pixels 4m .. 4m + q. Then each output vector (four neighbours)
// sits at one word of every qword, so widening needs no lane-crossing
// shuffles; and the sums come from byte-pair multiply-adds, because shifts and
// shuffles share few ports and bound this loop.
inline __m256i groupSums(const unsigned char* s) {
  // Pixel pairs that add up to the sum of group m up to pixel q (-1: zero).
  const __m256i pairsA = _mm256_setr_epi8(0, -1, 4, -1, 8, -1, 12, -1, 0, 1, 4, 5, 8, 9, 12, 13, 0,
                                          1, 4, 5, 8, 9, 12, 13, 0, 1, 4, 5, 8, 9, 12, 13);
  const __m256i pairsB =
      _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, -1, 6, -1,
                       10, -1, 14, -1, 2, 3, 6, 7, 10, 11, 14, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i src =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
  return _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(src, pairsA), ones),
                          _mm256_maddubs_epi16(_mm256_shuffle_epi8(src, pairsB), ones));
}

// Word m of every qword of `v`, zero-extended: output vector m.
inline void words(__m256i v, __m256i r[4]) {
  const __m256i word1 =
      _mm256_setr_epi8(2, 3, -1, -1, -1, -1, -1, -1, 10, 11, -1, -1, -1, -1, -1, -1, 2, 3, -1, -1,
                       -1, -1, -1, -1, 10, 11, -1, -1, -1, -1, -1, -1);
  const __m256i word2 =
      _mm256_setr_epi8(4, 5, -1, -1, -1, -1, -1, -1, 12, 13, -1, -1, -1, -1, -1, -1, 4, 5, -1, -1,
                       -1, -1, -1, -1, 12, 13, -1, -1, -1, -1, -1, -1);
  r[0] = _mm256_and_si256(v, _mm256_set1_epi64x(0xFFFF));
  r[1] = _mm256_shuffle_epi8(v, word1);
  r[2] = _mm256_shuffle_epi8(v, word2);
  r[3] = _mm256_srli_epi64(v, 48);
}

// Running sums of 16 pixels widened to 64 bits, plus the row's running total
// `carry`, which advances by one add per block.
inline void prefix16(const unsigned char* s, __m256i& carry, __m256i r[4]) {
  __m256i v = groupSums(s);
  // Group totals (the last qword) summed over the groups before each one.
  __m256i t = _mm256_permute4x64_epi64(v, 0xFF);
  t = _mm256_add_epi16(t, _mm256_slli_epi64(t, 16));
  t = _mm256_add_epi16(t, _mm256_slli_epi64(t, 32));
  words(_mm256_add_epi16(v, _mm256_slli_epi64(t, 16)), r);
  for (int k = 0; k < 4; ++k) r[k] = _mm256_add_epi64(r[k], carry);
  carry = _mm256_add_epi64(carry, _mm256_srli_epi64(t, 48));
}

// The same with fewer operations but a longer chain: each group starts from
// the last sum of the group before. Pays off with several rows in flight.
inline void prefix16Chained(const unsigned char* s, __m256i& carry, __m256i r[4]) {
  words(groupSums(s), r);
  for (int k = 0; k < 4; ++k) {
    r[k] = _mm256_add_epi64(r[k], carry);
    carry = _mm256_permute4x64_epi64(r[k], 0xFF);
  }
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
    // Rows in fours, each adding to the sums of the row above in registers,
    // so that four running sums interleave.
    for (; i + 4 <= H; i += 4) {
      const unsigned char* s[4];
      unsigned long* d[4];
      __m256i carry[4];
      for (int k = 0; k < 4; ++k) {
        s[k] = srcRow(i + k);
        d[k] = out.rowChannels(i + k);
        carry[k] = _mm256_setzero_si256();
      }
      int j = 0;
      for (; j + 16 <= W; j += 16) {
        __m256i acc[4];
        for (int k = 0; k < 4; ++k)
          acc[k] = prev ? load4(prev + j + 4 * k) : _mm256_setzero_si256();
        for (int row = 0; row < 4; ++row) {
          __m256i r[4];
          prefix16Chained(s[row] + j, carry[row], r);
          for (int k = 0; k < 4; ++k) {
            acc[k] = _mm256_add_epi64(acc[k], r[k]);
            store4(d[row] + j + 4 * k, acc[k]);
          }
        }
      }
      unsigned long run[4];
      for (int row = 0; row < 4; ++row)
        run[row] = static_cast<unsigned long>(_mm256_extract_epi64(carry[row], 0));
      for (; j < W; ++j) {
        unsigned long above = prev ? prev[j] : 0UL;
        for (int row = 0; row < 4; ++row) {
          run[row] += s[row][j];
          above += run[row];
          d[row][j] = above;
        }
      }
      prev = d[3];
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
