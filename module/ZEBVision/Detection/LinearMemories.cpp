// Spreading, response maps and linearisation of one pyramid level.

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <utility>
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

// An OR over a square window is an OR along the rows followed by one across
// them: 2 (2 half + 1) ORs per pixel instead of (2 half + 1)^2, same bytes.
class WindowOr {
 public:
  WindowOr(int width, int half)
      : mWidth(width), mHalf(half), mPadded(static_cast<std::size_t>(width) + 2 * half + 32, 0) {}

  // out[x] = OR of row[x - half .. x + half], clipped at the row's ends.
  void alongRow(const unsigned char* row, unsigned char* out) {
    std::memcpy(mPadded.data() + mHalf, row, static_cast<std::size_t>(mWidth));
    const unsigned char* p = mPadded.data();
    const int taps = 2 * mHalf + 1;
    int x = 0;
    for (; x + 32 <= mWidth; x += 32) {
      __m256i acc = load32(p + x);
      for (int k = 1; k < taps; ++k) acc = _mm256_or_si256(acc, load32(p + x + k));
      store32(out + x, acc);
    }
    for (; x < mWidth; ++x) {
      unsigned char acc = 0;
      for (int k = 0; k < taps; ++k) acc |= p[x + k];
      out[x] = acc;
    }
  }

  // out[x] = OR of rows(first)[x] .. rows(last)[x] for x < width.
  template <typename RowOf>
  static void acrossRows(RowOf rows, int first, int last, int width, unsigned char* out) {
    int x = 0;
    for (; x + 32 <= width; x += 32) {
      __m256i acc = load32(rows(first) + x);
      for (int r = first + 1; r <= last; ++r) acc = _mm256_or_si256(acc, load32(rows(r) + x));
      store32(out + x, acc);
    }
    for (; x < width; ++x) {
      unsigned char acc = 0;
      for (int r = first; r <= last; ++r) acc |= rows(r)[x];
      out[x] = acc;
    }
  }

 private:
  int mWidth;
  int mHalf;
  std::vector<unsigned char> mPadded;
};

// The eight labels' responses to runs of spread bytes: each 16-byte half of
// a label's table row answers 16 nibbles at once (a byte shuffle), and the
// two halves' answers meet in an unsigned byte maximum.
class ResponseLookup {
 public:
  explicit ResponseLookup(const std::array<unsigned char, 256>& table) : mTable(table.data()) {
    for (int o = 0; o < 8; ++o) {
      mLow[o] = _mm256_broadcastsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(mTable + o * 32)));
      mHigh[o] = _mm256_broadcastsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(mTable + o * 32 + 16)));
    }
  }

  // out[o][offset + i] for the n bytes of `spread`.
  void operator()(const unsigned char* spread, std::size_t n, unsigned char* const out[8],
                  std::size_t offset) const {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
      const __m256i v = load32(spread + i);
      const __m256i lo = _mm256_and_si256(v, nibble);
      const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
      for (int o = 0; o < 8; ++o)
        store32(out[o] + offset + i, _mm256_max_epu8(_mm256_shuffle_epi8(mLow[o], lo),
                                                     _mm256_shuffle_epi8(mHigh[o], hi)));
    }
    for (; i < n; ++i)
      for (int o = 0; o < 8; ++o)
        out[o][offset + i] =
            std::max(mTable[o * 32 + (spread[i] & 0x0F)], mTable[o * 32 + 16 + (spread[i] >> 4)]);
  }

 private:
  const unsigned char* mTable;
  __m256i mLow[8], mHigh[8];
};

}  // namespace

GrayImage spreadOrientations(const GrayImage& quantized, int T) {
  GrayImage spread(quantized.size());
  const int half = T >> 1;
  if (quantized.empty() || half < 0) return spread;
  const int w = quantized.width(), h = quantized.height();
  GrayImage rows = GrayImage::uninitialized(quantized.size());
  WindowOr window(w, half);
  for (int y = 0; y < h; ++y) window.alongRow(quantized.rowChannels(y), rows.rowChannels(y));
  for (int y = 0; y < h; ++y)
    WindowOr::acrossRows([&](int r) { return rows.rowChannels(r); }, std::max(0, y - half),
                         std::min(h - 1, y + half), w, spread.rowChannels(y));
  return spread;
}

std::array<GrayImage, 8> LinemodDetector::buildResponseMaps(const GrayImage& spread) const {
  std::array<GrayImage, 8> maps;
  for (GrayImage& map : maps) map = GrayImage::uninitialized(spread.size());
  if (spread.empty()) return maps;
  if (!spread.isCompact()) return buildResponseMaps(spread.clone());
  unsigned char* out[8];
  for (std::size_t o = 0; o < 8; ++o) out[o] = maps[o].bytes();
  const ResponseLookup respond(responseTable);
  respond(spread.bytes(),
          static_cast<std::size_t>(spread.width()) * static_cast<std::size_t>(spread.height()), out,
          0);
  return maps;
}

GrayImage LinemodDetector::linearizeResponseMap(const GrayImage& responseMap, int T) const {
  if (T < 1) return GrayImage();
  const int cellsX = responseMap.width() / T, cellsY = responseMap.height() / T;
  GrayImage memory = GrayImage::uninitialized(ImageSize{cellsX * cellsY, T * T});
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
                                            std::mutex& levelMutex,
                                            LinearMemoryMap& memories) const {
  // One pass over the level, a row at a time: the rows of the OR along the
  // rows live in a ring of 2 (T >> 1) + 1 rows, each spread row is split by
  // x mod T into runs of consecutive entries, and the eight responses of a
  // run go straight into their memory rows. The same bytes as spreading,
  // mapping and linearising whole images, without their W x H temporaries.
  const int w = std::max(quantized.width(), 0), h = std::max(quantized.height(), 0);
  const int cellsX = T > 0 ? w / T : 0, cellsY = T > 0 ? h / T : 0;
  const int half = T >> 1;
  const ImageSize memorySize{cellsX * cellsY, T * T};
  LinearMemorySet set;
  {
    // Memories of an earlier frame that nobody else holds are written over:
    // a caller that keeps its map allocates nothing per frame. They leave
    // the map while they are written, so a second task of the same key
    // takes fresh ones.
    std::lock_guard<std::mutex> lock(levelMutex);
    if (const auto found = memories.find({level, T}); found != memories.end())
      for (std::size_t o = 0; o < 8; ++o)
        if (found->second[o].useCount() == 1 && found->second[o].size() == memorySize &&
            found->second[o].isCompact() && T > 0)
          set[o] = std::exchange(found->second[o], GrayImage());
  }
  for (GrayImage& memory : set)
    if (!memory.buffer()) memory = T > 0 ? GrayImage::uninitialized(memorySize) : GrayImage();
  if (cellsX > 0 && cellsY > 0 && !quantized.empty()) {
    const int taps = 2 * half + 1;
    const int usedWidth = cellsX * T;
    std::vector<unsigned char> ring(static_cast<std::size_t>(taps) * w);
    std::vector<unsigned char> spreadRow(static_cast<std::size_t>(usedWidth));
    std::vector<unsigned char> runs(static_cast<std::size_t>(usedWidth));
    auto ringRow = [&](int y) { return ring.data() + static_cast<std::size_t>(y % taps) * w; };
    WindowOr window(w, half);
    const ResponseLookup respond(responseTable);
    unsigned char* out[8];
    for (std::size_t o = 0; o < 8; ++o) out[o] = set[o].bytes();
    const std::size_t entries = static_cast<std::size_t>(cellsX) * cellsY;
    int alongDone = 0;  // rows ORed along so far
    for (int y = 0; y < cellsY * T; ++y) {
      const int first = std::max(0, y - half), last = std::min(h - 1, y + half);
      for (; alongDone <= last; ++alongDone)
        window.alongRow(quantized.rowChannels(alongDone), ringRow(alongDone));
      WindowOr::acrossRows(ringRow, first, last, usedWidth, spreadRow.data());
      // Pixels x = c + T i go, in order of i, to memory row (y mod T) T + c.
      for (int c = 0; c < T; ++c) {
        unsigned char* run = runs.data() + static_cast<std::size_t>(c) * cellsX;
        for (int i = 0; i < cellsX; ++i) run[i] = spreadRow[static_cast<std::size_t>(c + T * i)];
      }
      const std::size_t entry = static_cast<std::size_t>(y / T) * cellsX;
      for (int c = 0; c < T; ++c)
        respond(runs.data() + static_cast<std::size_t>(c) * cellsX,
                static_cast<std::size_t>(cellsX), out,
                static_cast<std::size_t>((y % T) * T + c) * entries + entry);
    }
  }
  std::lock_guard<std::mutex> lock(levelMutex);
  LinearMemorySet& entry = memories[{level, T}];
  for (std::size_t o = 0; o < 8; ++o) entry[o] = set[o];
}

}  // namespace ZEBVision::Linemod
