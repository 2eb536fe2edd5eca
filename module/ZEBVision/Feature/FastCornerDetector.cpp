#include "ZEBVision/Feature/FastCornerDetector.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <cstring>

#include "ZEBVision/Feature/MultiScaleCornerExtractor.h"
#include "config/ParallelFailure.h"
#include "config/Profiler.h"

namespace ZEBVision {
namespace {

constexpr std::size_t kReservedCorners = 8500;
constexpr int kTailStride = 54;

// Circle entry k (mod 16) of the 32 centres at c. With k known when
// compiled, the address is the centre plus a multiple of the stride plus a
// column, so no table of offsets is read per block.
inline __m256i circlePixels(const std::uint8_t* c, std::ptrdiff_t rowBytes, int k) {
  return _mm256_loadu_si256(
      reinterpret_cast<const __m256i*>(c + kFastCircleY[k & 15] * rowBytes + kFastCircleX[k & 15]));
}

// Score s of the pixel at c (see the header), with 16-bit lanes: one lane per
// arc start, the minimum and maximum of v - p over the arc's 9 entries. The
// 16 differences sit in two 8-lane halves; arcs are rotations across them.
inline int fastScore(const std::uint8_t* c, const int (&off)[16]) {
  alignas(16) std::uint8_t p[16];
  for (int k = 0; k < 16; ++k) p[k] = c[off[k]];
  const __m256i wide =
      _mm256_sub_epi16(_mm256_set1_epi16(c[0]),
                       _mm256_cvtepu8_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(p))));
  const __m128i lo = _mm256_castsi256_si128(wide), hi = _mm256_extracti128_si256(wide, 1);
  __m128i minA = lo, maxA = lo, minB = hi, maxB = hi;  // arcs from 0..7 and from 8..15
#define ZEB_FAST_ARC_STEP(j)                            \
  do {                                                  \
    const __m128i a = _mm_alignr_epi8(hi, lo, 2 * (j)); \
    const __m128i b = _mm_alignr_epi8(lo, hi, 2 * (j)); \
    minA = _mm_min_epi16(minA, a);                      \
    maxA = _mm_max_epi16(maxA, a);                      \
    minB = _mm_min_epi16(minB, b);                      \
    maxB = _mm_max_epi16(maxB, b);                      \
  } while (0)
  ZEB_FAST_ARC_STEP(1);
  ZEB_FAST_ARC_STEP(2);
  ZEB_FAST_ARC_STEP(3);
  ZEB_FAST_ARC_STEP(4);
  ZEB_FAST_ARC_STEP(5);
  ZEB_FAST_ARC_STEP(6);
  ZEB_FAST_ARC_STEP(7);
#undef ZEB_FAST_ARC_STEP
  // Shift 8 is the other half whole.
  minA = _mm_min_epi16(minA, hi);
  maxA = _mm_max_epi16(maxA, hi);
  minB = _mm_min_epi16(minB, lo);
  maxB = _mm_max_epi16(maxB, lo);
  const __m128i zero = _mm_setzero_si128();
  // max(dark margin, bright margin) per arc, then the largest over the arcs.
  const __m128i m = _mm_max_epi16(_mm_max_epi16(minA, _mm_sub_epi16(zero, maxA)),
                                  _mm_max_epi16(minB, _mm_sub_epi16(zero, maxB)));
  const __m128i flipped = _mm_sub_epi16(_mm_set1_epi16(32767), m);
  return 32767 - (_mm_cvtsi128_si32(_mm_minpos_epu16(flipped)) & 0xFFFF);
}

// Quick rejection of the 32 columns starting at c: some adjacent pair of
// compass points both brighter or both darker. Over the pairs (0, 4),
// (4, 8), (8, 12), (12, 0) that is (0 or 8) and (4 or 12) for each side.
inline std::uint32_t quickReject(const std::uint8_t* c, std::ptrdiff_t rowBytes, __m256i hiS,
                                 __m256i loS) {
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  auto load = [&](int k) { return _mm256_xor_si256(circlePixels(c, rowBytes, k), flip); };
  const __m256i p0 = load(0), p4 = load(4), p8 = load(8), p12 = load(12);
  const __m256i b0 = _mm256_cmpgt_epi8(p0, hiS), b4 = _mm256_cmpgt_epi8(p4, hiS);
  const __m256i b8 = _mm256_cmpgt_epi8(p8, hiS), b12 = _mm256_cmpgt_epi8(p12, hiS);
  const __m256i d0 = _mm256_cmpgt_epi8(loS, p0), d4 = _mm256_cmpgt_epi8(loS, p4);
  const __m256i d8 = _mm256_cmpgt_epi8(loS, p8), d12 = _mm256_cmpgt_epi8(loS, p12);
  const __m256i bright = _mm256_and_si256(_mm256_or_si256(b0, b8), _mm256_or_si256(b4, b12));
  const __m256i dark = _mm256_and_si256(_mm256_or_si256(d0, d8), _mm256_or_si256(d4, d12));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(bright, dark)));
}

// Thresholds of the 32 centres at c, in the signed (top bit flipped) domain.
inline void blockThresholds(const std::uint8_t* c, __m256i t, __m256i& hiS, __m256i& loS) {
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
  hiS = _mm256_xor_si256(_mm256_adds_epu8(v, t), flip);
  loS = _mm256_xor_si256(_mm256_subs_epu8(v, t), flip);
}

// An arc's smallest dark margin max(v - p, 0) is v less the arc's largest
// pixel (saturated), and the largest of those over the arcs is v less the
// smallest such maximum; the bright side mirrors it. So the score needs the
// pixels' extremes over the 16 arcs of 9 entries and two subtractions, not a
// margin per entry.
//
// Dark: the smallest, over the arcs, of the arc's largest pixel; bright: the
// largest of the arcs' smallest pixels, for the 32 centres at c. Arcs are
// taken four at a time, j - 1 .. j + 2 for j = 1, 5, 9, 13 (entries mod 16):
// all four hold the entries j + 2 .. j + 7, and as min and max distribute,
//   min over the four of max(arc) = max(M, min(max(P(j), m(j)),
//                                              max(P(j + 8), m(j + 2))))
// with M the largest of entries j + 2 .. j + 7, P(i) that of entries i and
// i + 1, and m(i) the smaller of entries i - 1 and i + 8 (the two arcs i - 1
// and i differ by those alone). 43 operations a side instead of 57 for the
// arcs one by one.
template <bool Dark>
inline __m256i arcExtreme(const std::uint8_t* c, std::ptrdiff_t rowBytes) {
  auto pixel = [&](int k) { return circlePixels(c, rowBytes, k); };
  auto inArc = [](__m256i a, __m256i b) {
    return Dark ? _mm256_max_epu8(a, b) : _mm256_min_epu8(a, b);
  };
  auto overArcs = [](__m256i a, __m256i b) {
    return Dark ? _mm256_min_epu8(a, b) : _mm256_max_epu8(a, b);
  };
  // pairs[i] = P(2i + 1): entries 2i + 1 and 2i + 2.
  __m256i pairs[8];
  for (int i = 0; i < 8; ++i) pairs[i] = inArc(pixel(2 * i + 1), pixel(2 * i + 2));
  auto P = [&](int i) { return pairs[((i & 15) - 1) / 2]; };
  auto m = [&](int i) { return overArcs(pixel(i - 1 + 16), pixel(i + 8)); };
  __m256i best;
  for (int j = 1; j < 16; j += 4) {
    const __m256i shared = inArc(inArc(P(j + 2), P(j + 4)), P(j + 6));
    const __m256i four = inArc(shared, overArcs(inArc(P(j), m(j)), inArc(P(j + 8), m(j + 2))));
    best = j == 1 ? four : overArcs(best, four);
  }
  return best;
}

// Scores of the 32 centres at c, saturated at 0 (exact for every pixel that
// passes the test at some threshold, as its score is positive). A centre
// passes the segment test at t exactly when its score exceeds t, so this is
// the test too, and cheaper than counting runs.
inline __m256i blockScores(const std::uint8_t* c, std::ptrdiff_t rowBytes) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
  return _mm256_max_epu8(_mm256_subs_epu8(v, arcExtreme<true>(c, rowBytes)),
                         _mm256_subs_epu8(arcExtreme<false>(c, rowBytes), v));
}

// Lanes whose score exceeds t, as a byte mask.
inline __m256i passing(__m256i scores, __m256i t) {
  const __m256i zero = _mm256_setzero_si256();
  return _mm256_xor_si256(_mm256_cmpeq_epi8(_mm256_subs_epu8(scores, t), zero),
                          _mm256_cmpeq_epi8(zero, zero));
}

// Scans row `y` and calls block(x0, kept, lanes) for 32-column blocks
// starting at column x0, in ascending order, covering every column that
// passes the segment test: `kept` the passing columns' scores (zero
// elsewhere), `lanes` one bit per passing column that no earlier block
// reported (column x0 in bit 0), maybe none: a test for empty blocks
// mispredicts at low thresholds. The last block may overlap the one before;
// its `kept` repeats that block's scores there.
template <typename Block>
void scanRow(const std::uint8_t* pixels, std::int32_t w, std::int32_t h, std::int32_t rowBytes,
             std::int32_t y, std::uint8_t threshold, Block&& block) {
  const std::uint8_t* rowStart = pixels + static_cast<std::ptrdiff_t>(y) * rowBytes;
  // The row two rows below the lowest this scan reads is fetched ahead: a
  // frame fresh from the camera is not in the cache, and the hardware
  // prefetcher does not keep up with short rows (grid cells), measured 3-4 %
  // of a 1280 x 720 detection.
  const std::uint8_t* ahead =
      y + 5 < h ? pixels + static_cast<std::ptrdiff_t>(y + 5) * rowBytes : nullptr;
  const __m256i t = _mm256_set1_epi8(static_cast<char>(threshold));
  // A lane of the scores passes exactly when the pixel passes the test, so
  // the filters' masks need not be applied again.
  auto scoreBlock = [&](const std::uint8_t* c, std::ptrdiff_t stride, __m256i keptMask,
                        std::uint32_t newLanes, std::int32_t x0) {
    const __m256i scores = blockScores(c, stride);
    const __m256i pass = _mm256_and_si256(passing(scores, t), keptMask);
    const std::uint32_t lanes = static_cast<std::uint32_t>(_mm256_movemask_epi8(pass)) & newLanes;
    block(x0, _mm256_and_si256(scores, pass), lanes);
  };
  const __m256i allLanes = _mm256_set1_epi8(-1);
  std::int32_t j = 3;
  __m256i hiS, loS;
  // The quick rejection is a necessary condition of the segment test and
  // pays even at the lowest thresholds; a finer filter before the scores
  // (four even circle pixels in a row) measured slower than scoring at once.
  // Blocks that pass it are listed first and scored after, a chunk at a
  // time: about half pass at low thresholds, and a branch per block
  // mispredicts.
  constexpr int kChunk = 64;
  std::int32_t starts[kChunk];
  while (j < w - 34) {
    int n = 0;
    for (int b = 0; b < kChunk && j < w - 34; ++b, j += 32) {
      const std::uint8_t* c = rowStart + j;
      if (ahead) _mm_prefetch(reinterpret_cast<const char*>(ahead + j), _MM_HINT_T0);
      blockThresholds(c, t, hiS, loS);
      starts[n] = j;
      n += quickReject(c, rowBytes, hiS, loS) != 0;
    }
    for (int b = 0; b < n; ++b)
      scoreBlock(rowStart + starts[b], rowBytes, allLanes, ~0u, starts[b]);
  }
  const std::int32_t r = w - 3 - j;
  if (r <= 0) return;
  if (w >= 38) {
    // The last 32 columns in place, the circle still inside the row; the
    // columns before j were reported already. Cheaper than a padded copy
    // per row.
    const std::int32_t x0 = w - 35;
    scoreBlock(rowStart + x0, rowBytes, allLanes, ~0u << (j - x0), x0);
    return;
  }
  // Narrow images: the last columns go through the same kernel on a
  // zero-padded copy; the lanes past them are masked off.
  alignas(32) std::uint8_t padded[7 * kTailStride];
  std::memset(padded, 0, sizeof(padded));
  const std::int32_t n = w - (j - 3);
  for (int dy = -3; dy <= 3; ++dy)
    std::memcpy(padded + (dy + 3) * kTailStride, rowStart + dy * rowBytes + (j - 3),
                static_cast<std::size_t>(n));
  const __m256i laneIndex =
      _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                       22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
  const __m256i inside =
      _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(std::min(r, 32))), laneIndex);
  scoreBlock(padded + 3 * kTailStride + 3, kTailStride, inside, ~0u, j);
}

// Appends the strict 3x3 maxima of row `y` (scores `mid`, zero where no
// corner) in ascending column order, for the 32-column blocks starting at
// `blocks` (ascending; every block of `mid` holding a score). A corner's
// score is at least 1, so columns without one never pass. The corners gather
// in `row` (room for w / 2 + 16: maxima are never adjacent) before one
// append.
void suppressRow(const std::uint8_t* above, const std::uint8_t* mid, const std::uint8_t* below,
                 std::int32_t w, std::int32_t y, const std::int32_t* blocks, std::size_t numBlocks,
                 FastCorner* row, std::vector<FastCorner>& out) {
  auto load = [](const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  };
  const __m256i zero = _mm256_setzero_si256();
  FastCorner* end = row;
  for (std::size_t b = 0; b < numBlocks; ++b) {
    const std::int32_t x0 = blocks[b];
    const __m256i s = load(mid + x0);
    __m256i m = _mm256_max_epu8(load(mid + x0 - 1), load(mid + x0 + 1));
    m = _mm256_max_epu8(m, _mm256_max_epu8(load(above + x0 - 1), load(above + x0)));
    m = _mm256_max_epu8(m, _mm256_max_epu8(load(above + x0 + 1), load(below + x0 - 1)));
    m = _mm256_max_epu8(m, _mm256_max_epu8(load(below + x0), load(below + x0 + 1)));
    // s > m exactly when the saturated difference is non-zero.
    std::uint32_t keep = ~static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_subs_epu8(s, m), zero)));
    const std::int32_t r = w - 3 - x0;
    if (r < 32) keep &= (1u << r) - 1u;
    // Most blocks keep none or one: the first two records are written
    // whatever the count (an empty mask writes lane 31, past the end), so
    // only blocks with more take a loop.
    const int count = __builtin_popcount(keep);
    const int lane0 = __builtin_ctz(keep | 0x80000000u);
    keep &= keep - 1;
    const int lane1 = __builtin_ctz(keep | 0x80000000u);
    keep &= keep - 1;
    end[0] = {x0 + lane0, y, mid[x0 + lane0]};
    end[1] = {x0 + lane1, y, mid[x0 + lane1]};
    end += count;
    if (count > 2) {
      FastCorner* more = end - count + 2;
      while (keep) {
        const int lane = __builtin_ctz(keep);
        keep &= keep - 1;
        *more++ = {x0 + lane, y, mid[x0 + lane]};
      }
    }
  }
  out.insert(out.end(), row, end);
}

}  // namespace

void fastCircleOffsets(std::int32_t rowBytes, int (&offsets)[16]) {
  for (int k = 0; k < 16; ++k) offsets[k] = kFastCircleX[k] + kFastCircleY[k] * rowBytes;
}

void fastDetect(const std::uint8_t* pixels, std::int32_t w, std::int32_t h, std::int32_t rowBytes,
                std::uint8_t threshold, std::vector<FastCorner>& out) {
  if (out.capacity() < kReservedCorners) out.reserve(kReservedCorners);
  if (pixels == nullptr || w < 7 || h < 7) return;
  // Score rows of three consecutive rows, as a ring; the padding past w lets
  // the scan store and the suppression read whole 32-column blocks and stays
  // zero. Each row lists its blocks (on the grid from column 3) that hold a
  // score, without a branch, so that the suppression skips the others.
  const std::size_t stride = static_cast<std::size_t>(w) + 64;
  std::vector<std::uint8_t> scores(stride * 3, 0);
  const std::size_t maxBlocks = static_cast<std::size_t>(w) / 32 + 2;
  std::vector<std::int32_t> blocks(maxBlocks * 3);
  std::size_t numBlocks[3] = {0, 0, 0};
  std::vector<FastCorner> rowCorners(static_cast<std::size_t>(w) / 2 + 16);
  for (std::int32_t i = 3; i <= h - 3; ++i) {
    const int slot = i % 3;
    std::uint8_t* scoreRow = scores.data() + static_cast<std::size_t>(slot) * stride;
    if (numBlocks[slot] != 0) std::memset(scoreRow, 0, static_cast<std::size_t>(w));
    std::int32_t* listed = blocks.data() + static_cast<std::size_t>(slot) * maxBlocks;
    std::size_t count = 0;
    if (i <= h - 4) {
      scanRow(pixels, w, h, rowBytes, i, threshold,
              [&](std::int32_t x0, __m256i kept, std::uint32_t lanes) {
                // The grid block of the block's new columns (an overlapping
                // last block reports only those of the grid's last).
                listed[count] = 3 + (x0 + 28) / 32 * 32;
                count += lanes != 0;
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(scoreRow + x0), kept);
              });
    }
    numBlocks[slot] = count;
    const int midSlot = (i - 1) % 3;
    if (i >= 4 && numBlocks[midSlot] != 0) {
      const std::uint8_t* above = scores.data() + static_cast<std::size_t>((i - 2) % 3) * stride;
      const std::uint8_t* mid = scores.data() + static_cast<std::size_t>(midSlot) * stride;
      suppressRow(above, mid, scoreRow, w, i - 1,
                  blocks.data() + static_cast<std::size_t>(midSlot) * maxBlocks, numBlocks[midSlot],
                  rowCorners.data(), out);
    }
  }
}

void fastDetectAll(const std::uint8_t* pixels, std::int32_t w, std::int32_t h,
                   std::int32_t rowBytes, std::uint8_t threshold, std::vector<FastCorner>& out) {
  if (out.capacity() < kReservedCorners) out.reserve(kReservedCorners);
  if (pixels == nullptr || w < 7 || h < 7) return;
  for (std::int32_t i = 3; i <= h - 4; ++i)
    scanRow(pixels, w, h, rowBytes, i, threshold,
            [&](std::int32_t x0, __m256i, std::uint32_t lanes) {
              while (lanes) {
                out.push_back({x0 + __builtin_ctz(lanes), i, 0});
                lanes &= lanes - 1;
              }
            });
}

int fastCornerScore(const std::uint8_t* centre, const int (&offsets)[16], int threshold) {
  // Computing s directly gives what stepping the threshold through the
  // segment test would: the largest passing threshold is s - 1.
  return std::max(threshold, fastScore(centre, offsets) - 1);
}

void scoreFastCorners(const GrayImage& image, std::vector<FastCorner>& corners, int threshold) {
  if (image.empty()) return;
  int offsets[16];
  fastCircleOffsets(image.rowBytes(), offsets);
  const std::uint8_t* base = image.bytes();
  for (FastCorner& c : corners)
    c.score = fastCornerScore(base + c.x + static_cast<std::ptrdiff_t>(c.y) * image.rowBytes(),
                              offsets, threshold);
}

std::vector<FastCorner> runAVX2(const MultiScaleCornerExtractor& extractor, const GridCell& cell) {
  const GrayImage& view = cell.view;
  if (view.empty()) return {};
  const std::uint64_t numCells = static_cast<std::uint64_t>(extractor.gridCols) *
                                 static_cast<std::uint64_t>(extractor.gridRows);
  const std::uint64_t target = extractor.expectedCorners >= numCells && numCells > 0
                                   ? 2 * (extractor.expectedCorners / numCells)
                                   : 2;
  // The thresholds the adaptive loop tries, in order; the cell keeps the
  // corners of the first that yields `target` (or of the last). Past 31
  // halvings the threshold no longer changes, nor would further runs.
  auto level = [](int threshold) { return static_cast<std::uint8_t>(threshold & 0xFF); };
  std::uint8_t tries[34];
  int numTries = 0;
  tries[numTries++] = level(extractor.fastThreshold);
  if (extractor.adaptiveThreshold && extractor.maxThresholdRetries >= 1) {
    for (int k = 1;; ++k) {
      const int t = k < 31 ? extractor.fastThreshold >> k : (extractor.fastThreshold < 0 ? -1 : 0);
      tries[numTries++] = level(std::max(extractor.minFastThreshold, t));
      if (extractor.minFastThreshold > t || k == extractor.maxThresholdRetries || k >= 32) break;
    }
  }
  std::vector<FastCorner> work;
  auto run = [&](std::uint8_t threshold) {
    work.clear();
    ZEB_PROFILE_BLOCK("runAVX2");
    fastDetect(view.bytes(), view.width(), view.height(), view.rowBytes(), threshold, work);
  };
  // A pixel passes the segment test at threshold t exactly when its score
  // exceeds t, and the 3x3 suppression only loses to neighbours of higher
  // score, which pass at t too. So one run at the lowest threshold, filtered
  // by score, gives each threshold's list. On the test scenes most cells
  // reach the lowest threshold, and this measured faster both than a run per
  // threshold and than a first run at the highest before the lowest.
  run(*std::min_element(tries, tries + numTries));
  // Counts above each threshold from histograms of the (byte) scores, one
  // per half of the list, the halves counted and placed side by side:
  // neighbouring corners often share a score, and each count waited on
  // the last.
  const std::size_t n = work.size(), half = n / 2;
  std::uint64_t early[256] = {}, late[256] = {};
  for (std::size_t i = 0; i < half; ++i) {
    ++early[work[i].score & 0xFF];
    ++late[work[half + i].score & 0xFF];
  }
  if (n % 2 != 0) ++late[work[n - 1].score & 0xFF];
  std::uint64_t above[257];
  above[256] = 0;
  for (int s = 255; s >= 0; --s) above[s] = above[s + 1] + early[s] + late[s];
  int chosen = 0;
  while (chosen + 1 < numTries && above[tries[chosen] + 1] < target) ++chosen;
  const std::uint8_t t = tries[chosen];
  // Best score first, equal scores in detection (row) order: a counting sort
  // over the same histograms, without a branch per corner. Those at or below
  // the threshold all land in one slot past the end, which is cut off.
  const std::size_t kept = above[t + 1];
  std::size_t startEarly[256], startLate[256];
  for (int s = 0; s < 256; ++s) {
    startEarly[s] = s > t ? above[s + 1] : kept;
    startLate[s] = s > t ? above[s + 1] + early[s] : kept;
  }
  std::vector<FastCorner> sorted(kept + 1);
  auto place = [&](const FastCorner& c, std::size_t(&start)[256]) {
    const std::size_t s = static_cast<std::size_t>(c.score & 0xFF);
    sorted[start[s]] = c;
    start[s] += s > t;
  };
  for (std::size_t i = 0; i < half; ++i) {
    place(work[i], startEarly);
    place(work[half + i], startLate);
  }
  if (n % 2 != 0) place(work[n - 1], startLate);
  sorted.resize(kept);
  return sorted;
}

void cellDetectionBody(MultiScaleCornerExtractor& extractor) {
  const int n = static_cast<int>(extractor.cells.size());
  if (extractor.cellCorners.size() < extractor.cells.size())
    extractor.cellCorners.resize(extractor.cells.size());
  ParallelFailure failure;
#pragma omp parallel num_threads(extractor.numThreads)
  {
    // Blocks follow the team actually granted, which can be smaller.
    const int T = omp_get_num_threads(), t = omp_get_thread_num();
    const int chunk = n / T, extra = n % T;
    const int begin = t * chunk + std::min(t, extra);
    const int end = begin + chunk + (t < extra ? 1 : 0);
    failure.run([&] {
      for (int i = begin; i < end; ++i)
        extractor.cellCorners[static_cast<std::size_t>(i)] =
            runAVX2(extractor, extractor.cells[static_cast<std::size_t>(i)]);
    });
  }
  failure.rethrow();
}

}  // namespace ZEBVision
