// Resizing (half, two thirds, bilinear, nearest) and pyramid building.

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "ZEBVision/Image/ImageOP.h"
#include "config/Profiler.h"

namespace ZEBVision {
namespace {

template <typename ImageT>
bool usable(const ImageT& a, const ImageT& b) {
  return !a.empty() && !b.empty() && a.width() > 0 && a.height() > 0 && b.width() > 0 &&
         b.height() > 0;
}

// ---- half ------------------------------------------------------------------

void halfRowGray(const unsigned char* r0, const unsigned char* r1, unsigned char* d, int dw,
                 int /*sw*/) {
  const __m256i ones = _mm256_set1_epi8(1);
  int x = 0;
  for (; x + 32 <= dw; x += 32) {
    const unsigned char* a = r0 + 2 * x;
    const unsigned char* b = r1 + 2 * x;
    auto pairSums = [&](int off) {
      const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + off));
      const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + off));
      return _mm256_srli_epi16(
          _mm256_add_epi16(_mm256_maddubs_epi16(va, ones), _mm256_maddubs_epi16(vb, ones)), 2);
    };
    const __m256i packed = _mm256_packus_epi16(pairSums(0), pairSums(32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x), _mm256_permute4x64_epi64(packed, 0xD8));
  }
  if (x + 16 <= dw) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + 2 * x));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + 2 * x));
    const __m256i s = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_maddubs_epi16(va, ones), _mm256_maddubs_epi16(vb, ones)), 2);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(s, s), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), _mm256_castsi256_si128(packed));
    x += 16;
  }
  for (; x < dw; ++x)
    d[x] = static_cast<unsigned char>((r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]) >> 2);
}

// Colour rows: each 128-bit lane turns the source bytes of two destination
// pixels (12 bytes from `pairStride` * pair) into their 6 values. The
// shuffle lines up the two source bytes of every value for a multiply-add
// with `weights`; `combine` merges the two rows' sums into 16-bit results.
// Returns how many destination pixels were written (a multiple of 8);
// loads stay inside the first `rowBytes` source bytes.
template <typename Combine>
int colourPairRows(const unsigned char* r0, const unsigned char* r1, unsigned char* d, int dw,
                   int rowBytes, int pairStride, __m256i pattern, __m256i weights,
                   Combine combine) {
  // Bytes 0-5 and 8-13 of each lane after the pack are the two pairs.
  const __m256i compact = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1,
                                           0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1);
  auto lanes = [&](int pairLow, int pairHigh) {  // 6 values of each pair, one pair per lane
    auto sums = [&](const unsigned char* r) {
      const __m256i v =
          _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(r + pairHigh * pairStride),
                              reinterpret_cast<const __m128i*>(r + pairLow * pairStride));
      return _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, pattern), weights);
    };
    return combine(sums(r0), sums(r1));
  };
  int x = 0;
  // A block of 8 pixels (pairs p .. p + 3) reads up to (p + 3) * stride + 16.
  for (; x + 8 <= dw && (x / 2 + 3) * pairStride + 16 <= rowBytes; x += 8) {
    const int p = x / 2;
    const __m256i packed = _mm256_packus_epi16(lanes(p, p + 2), lanes(p + 1, p + 3));
    const __m256i out = _mm256_shuffle_epi8(packed, compact);  // lane 0: p, p+1; lane 1: p+2, p+3
    unsigned char* o = d + 3 * x;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(out));
    const __m128i high = _mm256_extracti128_si256(out, 1);  // overwrites the 4 spare bytes above
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 12), high);
    const int last = _mm_extract_epi32(high, 2);
    std::memcpy(o + 20, &last, 4);
  }
  return x;
}

void halfRowRGBScalar(const unsigned char* r0, const unsigned char* r1, unsigned char* d, int x,
                      int dw) {
  for (; x < dw; ++x)
    for (int c = 0; c < 3; ++c)
      d[3 * x + c] = static_cast<unsigned char>(
          (r0[6 * x + c] + r0[6 * x + 3 + c] + r1[6 * x + c] + r1[6 * x + 3 + c]) >> 2);
}

void halfRowRGB(const unsigned char* r0, const unsigned char* r1, unsigned char* d, int dw,
                int sw) {
  // Value c of a pair's first pixel adds source bytes c and c + 3, of its
  // second pixel 6 + c and 9 + c.
  const __m256i pattern = _mm256_setr_epi8(0, 3, 1, 4, 2, 5, 6, 9, 7, 10, 8, 11, -1, -1, -1, -1, 0,
                                           3, 1, 4, 2, 5, 6, 9, 7, 10, 8, 11, -1, -1, -1, -1);
  const int x = colourPairRows(
      r0, r1, d, dw, 3 * sw, 12, pattern, _mm256_set1_epi8(1),
      [](__m256i a, __m256i b) { return _mm256_srli_epi16(_mm256_add_epi16(a, b), 2); });
  halfRowRGBScalar(r0, r1, d, x, dw);
}

template <typename ImageT, typename RowFn>
bool resizeHalfImpl(const ImageT& src, ImageT& dst, RowFn rowFn) {
  if (!usable(src, dst)) return false;
  if (dst.width() != src.width() / 2 || dst.height() != src.height() / 2) return false;
  const int dw = dst.width();
  for (int y = 0; y < dst.height(); ++y)
    rowFn(src.rowChannels(2 * y), src.rowChannels(2 * y + 1), dst.rowChannels(y), dw, src.width());
  return true;
}

// ---- two thirds ----------------------------------------------------------
// Destination index n reads source indices a(n) (weight 1) and b(n) (weight 2):
// even n = 2j: 3j, 3j + 2; odd n = 2j + 1: 3j + 2, 3j + 3.

inline int thirdA(int n) { return (n & 1) ? 3 * (n >> 1) + 2 : 3 * (n >> 1); }
inline int thirdB(int n) { return (n & 1) ? 3 * (n >> 1) + 3 : 3 * (n >> 1) + 2; }

inline unsigned char twoThirdsValue(unsigned s) {
  return static_cast<unsigned char>((3641 * s + 16384) >> 15);
}

void twoThirdsRowGray(const unsigned char* ra, const unsigned char* rb, unsigned char* d, int dw,
                      int sw) {
  // Per 128-bit lane: 8 destination pixels from 13 source bytes; the pairs
  // (a, b) are lined up for a multiply-add with weights (1, 2).
  const __m256i pairs = _mm256_setr_epi8(0, 2, 2, 3, 3, 5, 5, 6, 6, 8, 8, 9, 9, 11, 11, 12, 0, 2, 2,
                                         3, 3, 5, 5, 6, 6, 8, 8, 9, 9, 11, 11, 12);
  const __m256i weights = _mm256_set1_epi16(0x0201);
  const __m256i scale = _mm256_set1_epi16(3641);
  auto sixteen = [&](int x) {  // destination pixels x .. x + 15, x even
    const int s0 = 3 * (x >> 1);
    const __m256i va = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(ra + s0 + 12),
                                           reinterpret_cast<const __m128i*>(ra + s0));
    const __m256i vb = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(rb + s0 + 12),
                                           reinterpret_cast<const __m128i*>(rb + s0));
    const __m256i ha = _mm256_maddubs_epi16(_mm256_shuffle_epi8(va, pairs), weights);
    const __m256i hb = _mm256_maddubs_epi16(_mm256_shuffle_epi8(vb, pairs), weights);
    const __m256i s = _mm256_add_epi16(ha, _mm256_add_epi16(hb, hb));
    return _mm256_mulhrs_epi16(s, scale);
  };
  int x = 0;
  // A block of 32 reads source bytes up to 3 * (x / 2) + 51.
  for (; x + 32 <= dw && 3 * (x >> 1) + 52 <= sw; x += 32) {
    const __m256i packed = _mm256_packus_epi16(sixteen(x), sixteen(x + 16));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x), _mm256_permute4x64_epi64(packed, 0xD8));
  }
  for (; x + 16 <= dw && 3 * (x >> 1) + 28 <= sw; x += 16) {
    const __m256i v = sixteen(x);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), _mm256_castsi256_si128(packed));
  }
  for (; x < dw; ++x) {
    const int a = thirdA(x);
    const int b = std::min(thirdB(x), sw - 1);
    d[x] = twoThirdsValue(ra[a] + 2u * ra[b] + 2u * rb[a] + 4u * rb[b]);
  }
}

void twoThirdsRowRGBScalar(const unsigned char* ra, const unsigned char* rb, unsigned char* d,
                           int x, int dw, int sw) {
  for (; x < dw; ++x) {
    const int a = 3 * thirdA(x);
    const int b = 3 * std::min(thirdB(x), sw - 1);
    for (int c = 0; c < 3; ++c)
      d[3 * x + c] = twoThirdsValue(ra[a + c] + 2u * ra[b + c] + 2u * rb[a + c] + 4u * rb[b + c]);
  }
}

void twoThirdsRowRGB(const unsigned char* ra, const unsigned char* rb, unsigned char* d, int dw,
                     int sw) {
  // Destination pixels 2j and 2j + 1 read source pixels 3j .. 3j + 3 (9
  // bytes from 9j): value c pairs bytes (c, 6 + c) and (6 + c, 9 + c).
  const __m256i pattern = _mm256_setr_epi8(0, 6, 1, 7, 2, 8, 6, 9, 7, 10, 8, 11, -1, -1, -1, -1, 0,
                                           6, 1, 7, 2, 8, 6, 9, 7, 10, 8, 11, -1, -1, -1, -1);
  const __m256i scale = _mm256_set1_epi16(3641);
  const int x = colourPairRows(ra, rb, d, dw, 3 * sw, 9, pattern, _mm256_set1_epi16(0x0201),
                               [&](__m256i a, __m256i b) {
                                 const __m256i s = _mm256_add_epi16(a, _mm256_add_epi16(b, b));
                                 return _mm256_mulhrs_epi16(s, scale);
                               });
  twoThirdsRowRGBScalar(ra, rb, d, x, dw, sw);
}

template <typename ImageT, typename RowFn>
bool resizeTwoThirdsImpl(const ImageT& src, ImageT& dst, RowFn rowFn) {
  if (!usable(src, dst) || src.height() <= 2) return false;
  if (dst.width() != src.width() * 66 / 100 || dst.height() != src.height() * 66 / 100)
    return false;
  const int dw = dst.width();
  const int dh = dst.height();
  // For a few small sizes (2 mod 3, up to 50) the last b index is one past
  // the end; it is held at the last row or column.
  for (int y = 0; y < dh; ++y)
    rowFn(src.rowChannels(thirdA(y)), src.rowChannels(std::min(thirdB(y), src.height() - 1)),
          dst.rowChannels(y), dw, src.width());
  return true;
}

// ---- bilinear and nearest ------------------------------------------------

// Source positions of the destination columns or rows, accumulated by
// addition from 0 as the resampling defines them.
struct Samples {
  std::vector<int> i0, i1;
  std::vector<double> f;
};

Samples samplePositions(int srcLen, int dstLen) {
  Samples s;
  s.i0.resize(dstLen);
  s.i1.resize(dstLen);
  s.f.resize(dstLen);
  const double step = static_cast<double>(srcLen) / dstLen;
  double pos = 0.0;
  for (int i = 0; i < dstLen; ++i, pos += step) {
    const double fl = std::floor(pos);
    const int i0 = std::min(static_cast<int>(fl), srcLen - 1);
    s.i0[i] = i0;
    s.i1[i] = std::min(i0 + 1, srcLen - 1);
    s.f[i] = pos - fl;
  }
  return s;
}

// Fixed point: weights in 1/16384, rows interpolated across hold 128 times
// the value in 16 bits (255 * 128 fits a signed lane), which lets the row
// pass use 16-bit multiply-adds and the column pass rounding 16-bit products.
// The result stays within a grey level of the same sums in double; where the
// two differ it is mostly the double form truncating a whole value that the
// rounding of its accumulated positions left a hair under.
constexpr int kWeightOne = 1 << 14;
constexpr int kAcrossShift = 7;
constexpr int kDownShift = 6;  // 128 * 16384 / 32768 = 64 per grey level

inline int fixedWeight(double f) { return static_cast<int>(f * kWeightOne + 0.5); }

inline std::int16_t acrossValue(int a, int b, int w) {
  return static_cast<std::int16_t>((a * (kWeightOne - w) + b * w) >> kAcrossShift);
}

// Each product rounded as _mm256_mulhrs_epi16 rounds it.
inline unsigned char downValue(int top, int bottom, int w) {
  const int sum = ((top * (kWeightOne - w) + (1 << 14)) >> 15) + ((bottom * w + (1 << 14)) >> 15);
  return static_cast<unsigned char>(sum >> kDownShift);
}

// Per destination channel value: the byte offsets of its two source samples
// in a row and the weight of the second. Blocks of 16 values are
// interpolated in one vector step when each of their four groups of four
// values finds its eight samples in one 16-byte load inside the row
// (grey rows shrunk by up to about 3.7, colour rows by up to about 3.3, and
// every enlarging); the others go value by value.
struct ChannelTaps {
  struct Block {
    // Load starts of groups 0 .. 3; start[0] < 0: value by value.
    int start[4];
    // Byte shuffles of the loads (groups 0 and 2, then 1 and 3) that put
    // every value's two samples side by side, group 0 and 2 in the low half
    // of their lane, 1 and 3 in the high half.
    std::uint8_t pick[2][32];
    // (1 - w, w) per value for the low and the high halves of the lanes.
    std::int16_t weight[2][16];
  };
  std::vector<int> a, b, w;
  std::vector<Block> blocks;
};

ChannelTaps channelTaps(const Samples& sx, int channels, int rowLength) {
  ChannelTaps t;
  const std::size_t n = sx.i0.size() * channels;
  t.a.resize(n);
  t.b.resize(n);
  t.w.resize(n);
  for (std::size_t x = 0; x < sx.i0.size(); ++x)
    for (int c = 0; c < channels; ++c) {
      t.a[x * channels + c] = channels * sx.i0[x] + c;
      t.b[x * channels + c] = channels * sx.i1[x] + c;
      t.w[x * channels + c] = fixedWeight(sx.f[x]);
    }
  t.blocks.resize(n / 16);
  for (std::size_t k = 0; k < t.blocks.size(); ++k) {
    ChannelTaps::Block& block = t.blocks[k];
    std::memset(block.pick, 0x80, sizeof block.pick);
    for (int q = 0; q < 4; ++q) {
      const std::size_t j = 16 * k + 4 * q;
      // Every second sample lies at or after its first.
      const int lo = *std::min_element(&t.a[j], &t.a[j] + 4);
      const int hi = *std::max_element(&t.b[j], &t.b[j] + 4);
      const int start = std::min(lo, rowLength - 16);
      if (rowLength < 16 || hi - start >= 16) {
        block.start[0] = -1;
        break;
      }
      block.start[q] = start;
      const int lane = q / 2, half = q % 2;
      for (int i = 0; i < 4; ++i) {
        const int byte = 16 * lane + 8 * half + 2 * i;
        block.pick[half][byte] = static_cast<std::uint8_t>(t.a[j + i] - start);
        block.pick[half][byte + 1] = static_cast<std::uint8_t>(t.b[j + i] - start);
        const int w = t.w[j + i];
        block.weight[half][8 * lane + 2 * i] = static_cast<std::int16_t>(kWeightOne - w);
        block.weight[half][8 * lane + 2 * i + 1] = static_cast<std::int16_t>(w);
      }
    }
  }
  return t;
}

// One source row interpolated across into 16-bit values, shared between the
// output rows that read it.
void bilinearRowAcross(const unsigned char* row, const ChannelTaps& t, std::int16_t* out) {
  const int n = static_cast<int>(t.a.size());
  const int* ta = t.a.data();
  const int* tb = t.b.data();
  const int* tw = t.w.data();
  const __m256i zero = _mm256_setzero_si256();
  auto scalar = [&](int from, int to) {
    for (int j = from; j < to; ++j) out[j] = acrossValue(row[ta[j]], row[tb[j]], tw[j]);
  };
  const int blocks = static_cast<int>(t.blocks.size());
  for (int k = 0; k < blocks; ++k) {
    const ChannelTaps::Block& block = t.blocks[k];
    if (block.start[0] < 0) {
      scalar(16 * k, 16 * k + 16);
      continue;
    }
    auto pairs = [&](int half) {
      const __m256i v =
          _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(row + block.start[2 + half]),
                              reinterpret_cast<const __m128i*>(row + block.start[half]));
      return _mm256_shuffle_epi8(
          v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block.pick[half])));
    };
    const __m256i v = _mm256_or_si256(pairs(0), pairs(1));
    auto sums = [&](__m256i words, int half) {
      const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block.weight[half]));
      return _mm256_srli_epi32(_mm256_madd_epi16(words, w), kAcrossShift);
    };
    // Lane 0 holds values 0 .. 7, lane 1 values 8 .. 15: the pack puts them in order.
    const __m256i low = sums(_mm256_unpacklo_epi8(v, zero), 0);
    const __m256i high = sums(_mm256_unpackhi_epi8(v, zero), 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * k), _mm256_packs_epi32(low, high));
  }
  scalar(16 * blocks, n);
}

// The two rows' values weighted and summed, 16 values per step.
void bilinearRowDown(const std::int16_t* top, const std::int16_t* bottom, int w, unsigned char* d,
                     int n) {
  const __m256i wTop = _mm256_set1_epi16(static_cast<std::int16_t>(kWeightOne - w));
  const __m256i wBottom = _mm256_set1_epi16(static_cast<std::int16_t>(w));
  auto sixteen = [&](int k) {
    const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + k));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + k));
    return _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_mulhrs_epi16(t, wTop), _mm256_mulhrs_epi16(b, wBottom)),
        kDownShift);
  };
  int k = 0;
  for (; k + 32 <= n; k += 32) {
    const __m256i packed = _mm256_packus_epi16(sixteen(k), sixteen(k + 16));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + k), _mm256_permute4x64_epi64(packed, 0xD8));
  }
  if (k + 16 <= n) {
    const __m256i v = sixteen(k);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k), _mm256_castsi256_si128(packed));
    k += 16;
  }
  for (; k < n; ++k) d[k] = downValue(top[k], bottom[k], w);
}

template <int C, typename ImageT>
bool resizeBilinearImpl(const ImageT& src, ImageT& dst) {
  if (!usable(src, dst)) return false;
  const Samples sx = samplePositions(src.width(), dst.width());
  const Samples sy = samplePositions(src.height(), dst.height());
  const ChannelTaps taps = channelTaps(sx, C, C * src.width());
  const int n = C * dst.width();
  // Two interpolated source rows, kept while consecutive output rows share them.
  // Left uninitialised: every row is written before it is read.
  const std::unique_ptr<std::int16_t[]> rows(new std::int16_t[2 * static_cast<std::size_t>(n)]);
  int held[2] = {-1, -1};
  auto across = [&](int slot, int srcRow) {
    bilinearRowAcross(src.rowChannels(srcRow), taps, rows.get() + slot * n);
    held[slot] = srcRow;
  };
  for (int y = 0; y < dst.height(); ++y) {
    // With no row weight the lower row adds nothing and is not needed.
    const int w = fixedWeight(sy.f[y]);
    const int r0 = sy.i0[y], r1 = w == 0 ? r0 : sy.i1[y];
    int top = held[0] == r0 ? 0 : held[1] == r0 ? 1 : -1;
    if (top < 0) {
      top = held[0] == r1 ? 1 : 0;
      across(top, r0);
    }
    int bottom = top;
    if (r1 != r0) {
      bottom = 1 - top;
      if (held[bottom] != r1) across(bottom, r1);
    }
    bilinearRowDown(rows.get() + top * n, rows.get() + bottom * n, w, dst.rowChannels(y), n);
  }
  return true;
}

template <int C, typename ImageT>
void resizeNearestImpl(const ImageT& src, ImageT& dst) {
  if (!usable(src, dst)) return;
  const Samples sx = samplePositions(src.width(), dst.width());
  const Samples sy = samplePositions(src.height(), dst.height());
  for (int y = 0; y < dst.height(); ++y) {
    const unsigned char* r = src.rowChannels(sy.i0[y]);
    unsigned char* d = dst.rowChannels(y);
    for (int x = 0; x < dst.width(); ++x)
      for (int c = 0; c < C; ++c) d[C * x + c] = r[C * sx.i0[x] + c];
  }
}

// The interpolating choice of resize(): false when the chosen routine refuses.
template <typename ImageT>
bool resizeLinear(const ImageT& src, ImageT& dst) {
  if (!usable(src, dst)) return false;
  const int w = src.width(), h = src.height();
  const int dw = dst.width(), dh = dst.height();
  if (dw == w / 2 && dh == h / 2) return resizeHalf(src, dst);
  if (dw == w * 66 / 100 && dh == h * 66 / 100) return resizeTwoThirds(src, dst);
  if (dw == w * 75 / 100 && dh == h * 75 / 100) return resizeThreeQuarters(src, dst);
  return resizeBilinear(src, dst);
}

template <typename ImageT>
void resizeDispatch(const ImageT& src, ImageT& dst, ResizeMode mode) {
  if (mode == ResizeMode::Linear)
    resizeLinear(src, dst);
  else
    resizeNearest(src, dst);
}

}  // namespace

bool resizeHalf(const GrayImage& src, GrayImage& dst) {
  return resizeHalfImpl(src, dst, halfRowGray);
}
bool resizeHalf(const RGBImage& src, RGBImage& dst) { return resizeHalfImpl(src, dst, halfRowRGB); }
bool resizeTwoThirds(const GrayImage& src, GrayImage& dst) {
  return resizeTwoThirdsImpl(src, dst, twoThirdsRowGray);
}
bool resizeTwoThirds(const RGBImage& src, RGBImage& dst) {
  return resizeTwoThirdsImpl(src, dst, twoThirdsRowRGB);
}
bool resizeThreeQuarters(const GrayImage& src, GrayImage& dst) {
  if (!usable(src, dst)) return false;
  return resizeBilinear(src, dst);
}
bool resizeThreeQuarters(const RGBImage& src, RGBImage& dst) {
  if (!usable(src, dst)) return false;
  return resizeBilinear(src, dst);
}
bool resizeBilinear(const GrayImage& src, GrayImage& dst) {
  return resizeBilinearImpl<1>(src, dst);
}
bool resizeBilinear(const RGBImage& src, RGBImage& dst) { return resizeBilinearImpl<3>(src, dst); }
bool resizeBilinear(const RGBAImage& src, RGBAImage& dst) {
  return resizeBilinearImpl<4>(src, dst);
}
void resizeNearest(const GrayImage& src, GrayImage& dst) { resizeNearestImpl<1>(src, dst); }
void resizeNearest(const RGBImage& src, RGBImage& dst) { resizeNearestImpl<3>(src, dst); }

void resize(const GrayImage& src, GrayImage& dst, ResizeMode mode) {
  resizeDispatch(src, dst, mode);
}
void resize(const RGBImage& src, RGBImage& dst, ResizeMode mode) { resizeDispatch(src, dst, mode); }

bool BuildImagePyramid(const GrayImage& src, std::vector<GrayImage>& levels, std::uint8_t numLevels,
                       double factor) {
  ZEB_PROFILE_BLOCK("BuildImagePyramid");
  if (src.empty()) return false;
  levels.reserve(numLevels);
  levels.push_back(src);
  if (numLevels <= 1) return true;
  // A factor of 1 or more never ends in a small level: the sizes would grow
  // until an allocation fails.
  if (!(factor > 0.0 && factor < 1.0)) return false;
  while (levels.size() < numLevels) {
    const GrayImage& last = levels.back();
    const double wd = last.width() * factor;
    const double hd = last.height() * factor;
    if (!(hd >= 5.0 && wd >= 5.0)) return false;
    const int w = static_cast<int>(wd);
    const int h = static_cast<int>(hd);
    GrayImage level(ImageSize{w, h});
    if (!resizeLinear(last, level)) return false;
    levels.push_back(std::move(level));
  }
  return true;
}

std::shared_ptr<GrayImagePyramid> makeImagePyramid(const GrayImage& src, std::uint8_t numLevels,
                                                   double factor, bool smooth,
                                                   ConvolutionBuffers* scratch) {
  auto pyramid = std::make_shared<GrayImagePyramid>(numLevels, factor);
  pyramid->mScales.push_back(1.0);
  pyramid->mInvScales.push_back(1.0);
  for (int i = 1; i < numLevels; ++i) {
    pyramid->mScales.push_back(pyramid->mScales.back() * factor);
    pyramid->mInvScales.push_back(pyramid->mInvScales.back() / factor);
  }
  if (!smooth) {
    BuildImagePyramid(src, pyramid->mLevels, numLevels, factor);
    return pyramid;
  }
  GrayImage smoothed(src.size());
  ConvolutionBuffers own;
  if (scratch == nullptr) {
    // Not zeroed: the horizontal pass writes every pixel the vertical pass
    // reads, and a loaded map makes one per keyframe.
    pyramid->mFilterBufferDouble = Image<Pixel<double, 1>>::uninitialized(src.size());
    // The filter works on a shallow copy of the lent buffers, so the
    // pyramid's own work image is the one that is used.
    own = {pyramid->mFilterBufferDouble, pyramid->mFilterBufferInt};
    scratch = &own;
  }
  gaussianBlurFilter(src, smoothed, 5, false, scratch, true, 1.0);
  // The intermediate image is only needed while smoothing: a loaded map keeps
  // one pyramid per keyframe, and eight bytes per pixel each would outweigh
  // the levels several times over.
  pyramid->mFilterBufferDouble = decltype(pyramid->mFilterBufferDouble){};
  if (!src.empty()) BuildImagePyramid(smoothed, pyramid->mLevels, numLevels, factor);
  return pyramid;
}

}  // namespace ZEBVision
