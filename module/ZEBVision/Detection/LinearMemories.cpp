// Spreading, response maps and linearisation of one pyramid level.

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ZEBVision/Detection/LinemodDetector.h"

namespace ZEBVision::Linemod {
namespace {

inline __m256i load32(const unsigned char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void store32(unsigned char* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

}  // namespace

GrayImage spreadOrientations(const GrayImage& quantized, int T) {
  GrayImage spread(quantized.size());
  if (quantized.empty()) return spread;
  const int w = quantized.width(), h = quantized.height();
  const int half = T >> 1;
  if (half < 0) return spread;
  // An OR over a square window is an OR along the rows followed by one along
  // the columns: 2 (2 half + 1) vector ORs per 32 pixels instead of
  // (2 half + 1)^2, with the same bytes.
  GrayImage rows(quantized.size());
  std::vector<unsigned char> padded(static_cast<std::size_t>(w) + 2 * half + 32, 0);
  const int taps = 2 * half + 1;
  for (int y = 0; y < h; ++y) {
    std::memcpy(padded.data() + half, quantized.rowChannels(y), static_cast<std::size_t>(w));
    const unsigned char* p = padded.data();
    unsigned char* out = rows.rowChannels(y);
    int x = 0;
    for (; x + 32 <= w; x += 32) {
      __m256i acc = load32(p + x);
      for (int k = 1; k < taps; ++k) acc = _mm256_or_si256(acc, load32(p + x + k));
      store32(out + x, acc);
    }
    for (; x < w; ++x) {
      unsigned char acc = 0;
      for (int k = 0; k < taps; ++k) acc |= p[x + k];
      out[x] = acc;
    }
  }
  for (int y = 0; y < h; ++y) {
    const int first = std::max(0, y - half), last = std::min(h - 1, y + half);
    unsigned char* out = spread.rowChannels(y);
    int x = 0;
    for (; x + 32 <= w; x += 32) {
      __m256i acc = load32(rows.rowChannels(first) + x);
      for (int r = first + 1; r <= last; ++r) acc = _mm256_or_si256(acc, load32(rows.rowChannels(r) + x));
      store32(out + x, acc);
    }
    for (; x < w; ++x) {
      unsigned char acc = 0;
      for (int r = first; r <= last; ++r) acc |= rows.rowChannels(r)[x];
      out[x] = acc;
    }
  }
  return spread;
}

std::array<GrayImage, 8> LinemodDetector::buildResponseMaps(const GrayImage& spread) const {
  std::array<GrayImage, 8> maps;
  for (GrayImage& map : maps) map = GrayImage(spread.size());
  if (spread.empty()) return maps;
  const std::size_t n =
      static_cast<std::size_t>(spread.width()) * static_cast<std::size_t>(spread.height());
  const unsigned char* s = spread.bytes();
  unsigned char* out[8];
  for (int o = 0; o < 8; ++o) out[o] = maps[static_cast<std::size_t>(o)].bytes();
  // Each 16-byte half of a label's table row answers 16 nibbles at once.
  __m256i low[8], high[8];
  for (int o = 0; o < 8; ++o) {
    low[o] = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(responseTable.data() + o * 32)));
    high[o] = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(responseTable.data() + o * 32 + 16)));
  }
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = load32(s + i);
    const __m256i lo = _mm256_and_si256(v, nibble);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
    for (int o = 0; o < 8; ++o)
      store32(out[o] + i, _mm256_max_epu8(_mm256_shuffle_epi8(low[o], lo), _mm256_shuffle_epi8(high[o], hi)));
  }
  for (; i < n; ++i)
    for (int o = 0; o < 8; ++o)
      out[o][i] = std::max(responseTable[static_cast<std::size_t>(o * 32 + (s[i] & 0x0F))],
                           responseTable[static_cast<std::size_t>(o * 32 + 16 + (s[i] >> 4))]);
  return maps;
}

GrayImage LinemodDetector::linearizeResponseMap(const GrayImage& responseMap, int T) const {
  if (T < 1) return GrayImage();
  const int cellsX = responseMap.width() / T, cellsY = responseMap.height() / T;
  GrayImage memory(ImageSize{cellsX * cellsY, T * T});
  if (memory.empty()) return memory;
  for (int r = 0; r < T; ++r)
    for (int c = 0; c < T; ++c) {
      unsigned char* out = memory.rowChannels(r * T + c);
      for (int j = 0; j < cellsY; ++j) {
        const unsigned char* in = responseMap.rowChannels(r + T * j) + c;
        for (int i = 0; i < cellsX; ++i) *out++ = in[T * i];
      }
    }
  return memory;
}

void LinemodDetector::computeLinearMemories(int T, unsigned int level, const GrayImage& quantized,
                                            std::mutex& levelMutex, LinearMemoryMap& memories) const {
  // A response depends on its pixel's spread byte alone, so linearising the
  // spread image first and mapping that gives the same memories with one
  // gather instead of eight.
  const GrayImage spread = spreadOrientations(quantized, T);
  const std::array<GrayImage, 8> linear = buildResponseMaps(linearizeResponseMap(spread, T));
  std::lock_guard<std::mutex> lock(levelMutex);
  LinearMemorySet& entry = memories[{level, T}];
  for (std::size_t o = 0; o < 8; ++o) entry[o] = linear[o];
}

}  // namespace ZEBVision::Linemod
