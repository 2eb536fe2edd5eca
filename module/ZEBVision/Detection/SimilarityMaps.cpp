// Similarity maps and the level-by-level matching of one template range.

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "ZEBVision/Detection/LinemodDetector.h"
#include "config/Logger.h"

namespace ZEBVision::Linemod {
namespace {

constexpr int kWindowCells = 16;

// The largest byte a memory of this detector holds: the largest response.
int largestResponse(const std::array<unsigned char, 4>& responses) {
  return *std::max_element(responses.begin(), responses.end());
}

// Features per 8-bit partial sum: that many bytes of at most `largest` add
// up without wrapping, so the 8-bit sums widened and added equal the
// 16-bit sums.
std::size_t partialGroup(int largest) {
  return largest == 0 ? std::numeric_limits<std::size_t>::max()
                      : static_cast<std::size_t>(255 / largest);
}

inline __m256i loadBytes32(const unsigned char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// sums[0 .. 32) += the 32 bytes of `partial`, widened.
inline void addWidened(__m256i partial, unsigned short* sums) {
  __m256i* out = reinterpret_cast<__m256i*>(sums);
  const __m256i low = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(partial));
  const __m256i high = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(partial, 1));
  _mm256_storeu_si256(out, _mm256_add_epi16(_mm256_loadu_si256(out), low));
  _mm256_storeu_si256(out + 1, _mm256_add_epi16(_mm256_loadu_si256(out + 1), high));
}

// sums[k] += runs[f][k] for every run f and k < n. The runs are summed in
// bytes over blocks of 128 cells, `group` runs at a time, and widened once
// per group: one byte add per 32 cells and feature.
void addRuns(const std::vector<const unsigned char*>& runs, std::size_t n, unsigned short* sums,
             std::size_t group) {
  const std::size_t count = runs.size();
  std::size_t k = 0;
  for (; k + 128 <= n; k += 128)
    for (std::size_t g = 0; g < count; g += group) {
      __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
      const std::size_t end = std::min(count, g + group);
      for (std::size_t f = g; f < end; ++f) {
        const unsigned char* p = runs[f] + k;
        a0 = _mm256_add_epi8(a0, loadBytes32(p));
        a1 = _mm256_add_epi8(a1, loadBytes32(p + 32));
        a2 = _mm256_add_epi8(a2, loadBytes32(p + 64));
        a3 = _mm256_add_epi8(a3, loadBytes32(p + 96));
      }
      addWidened(a0, sums + k);
      addWidened(a1, sums + k + 32);
      addWidened(a2, sums + k + 64);
      addWidened(a3, sums + k + 96);
    }
  for (; k + 32 <= n; k += 32)
    for (std::size_t g = 0; g < count; g += group) {
      __m256i a = _mm256_setzero_si256();
      const std::size_t end = std::min(count, g + group);
      for (std::size_t f = g; f < end; ++f) a = _mm256_add_epi8(a, loadBytes32(runs[f] + k));
      addWidened(a, sums + k);
    }
  for (const unsigned char* run : runs)
    for (std::size_t i = k; i < n; ++i) sums[i] = static_cast<unsigned short>(sums[i] + run[i]);
}

// The 16 rows of 16 cells of each window run onto a 16 x 16 map; two rows
// per register.
void addWindowRuns(const std::vector<const unsigned char*>& starts, std::size_t stride,
                   unsigned short* sums, std::size_t group) {
  const std::size_t count = starts.size();
  for (std::size_t g = 0; g < count; g += group) {
    __m256i acc[8];
    for (__m256i& a : acc) a = _mm256_setzero_si256();
    const std::size_t end = std::min(count, g + group);
    for (std::size_t f = g; f < end; ++f) {
      const unsigned char* p = starts[f];
      for (std::size_t pair = 0; pair < 8; ++pair) {
        const unsigned char* row = p + 2 * pair * stride;
        acc[pair] = _mm256_add_epi8(
            acc[pair], _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(row + stride),
                                           reinterpret_cast<const __m128i*>(row)));
      }
    }
    for (std::size_t pair = 0; pair < 8; ++pair) addWidened(acc[pair], sums + pair * 32);
  }
}

// True when every memory has the shape of a level of `cellsX` x `cellsY`
// cells of size T. Runs never leave a memory row, so a row's entries are all
// a run needs.
bool memoriesFit(const LinearMemorySet& memories, int cellsX, int cellsY, int T) {
  const ImageSize expected{cellsX * cellsY, T * T};
  for (const GrayImage& memory : memories)
    if (memory.size() != expected) return false;
  return true;
}

float percentage(unsigned raw, int divisor) {
  return static_cast<float>(raw * 100u) / static_cast<float>(divisor);
}

int offsetOf(int T) { return T / 2 + T % 2 - 1; }

int desiredT(float sizeMeasure, float ratio, int level) {
  return static_cast<int>(sizeMeasure * ratio + 0.5f) >> level;
}

// The value of `cells` closest to `desired`, the earlier on a tie; 0 for an
// empty list.
int closestT(const std::vector<int>& cells, int desired) {
  int best = 0;
  long long bestDistance = std::numeric_limits<long long>::max();
  for (int T : cells) {
    const long long distance = std::llabs(static_cast<long long>(T) - desired);
    if (distance < bestDistance) {
      best = T;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace

SimilarityMap LinemodDetector::computeSimilarity(const LinearMemorySet& memories,
                                                 const Template& templ, const Eigen::Vector2i& size,
                                                 int T) const {
  if (T < 1) return SimilarityMap();
  const int W = size.x(), H = size.y();
  const int cellsX = std::max(W, 0) / T, cellsY = std::max(H, 0) / T;
  SimilarityMap map(ImageSize{cellsX, cellsY});
  // The database reader refuses such boxes; spans would leave the map.
  if (templ.boxSize.x() < 1 || templ.boxSize.y() < 1) return map;
  const int extentX = (templ.boxSize.x() - 1) / T + 1, extentY = (templ.boxSize.y() - 1) / T + 1;
  const int spanX = cellsX - extentX, spanY = cellsY - extentY;
  if (spanX < 0 || spanY < 0 || !memoriesFit(memories, cellsX, cellsY, T)) return map;
  // Positions with the box inside the level are the cells (c <= spanX,
  // r <= spanY); one run per feature reaches them all, and the cells past
  // spanX that it passes on the way are cleared afterwards.
  const long long entries = static_cast<long long>(cellsX) * cellsY;
  const long long n = static_cast<long long>(spanY) * cellsX + spanX + 1;
  std::vector<const unsigned char*> runs;
  runs.reserve(templ.features.size());
  unsigned short* sums = map.bytes();
  for (const Feature& f : templ.features) {
    if (f.x < 0 || f.y < 0 || f.x >= W || f.y >= H || f.label > 7) continue;
    const long long start = f.x / T + static_cast<long long>(cellsX) * (f.y / T);
    const unsigned char* run = memories[f.label].rowChannels(f.x % T + T * (f.y % T)) + start;
    if (start + n <= entries) {
      runs.push_back(run);
      continue;
    }
    // A feature on the box's right or bottom edge (the trainer crops boxes
    // to their extreme features) runs past the memory's end from the last
    // positions on: those read nothing there.
    for (long long k = 0; k < entries - start; ++k)
      sums[k] = static_cast<unsigned short>(sums[k] + run[k]);
  }
  addRuns(runs, static_cast<std::size_t>(n), sums,
          partialGroup(largestResponse(parameter.responses)));
  for (int r = 0; r < spanY; ++r)
    std::fill(sums + static_cast<std::size_t>(r) * cellsX + spanX + 1,
              sums + static_cast<std::size_t>(r + 1) * cellsX, 0);
  return map;
}

SimilarityMap LinemodDetector::computeLocalSimilarity(const LinearMemorySet& memories,
                                                      const Template& templ,
                                                      const Eigen::Vector2i& size, int T,
                                                      const std::pair<int, int>& centre) const {
  SimilarityMap map(ImageSize{kWindowCells, kWindowCells});
  if (T < 1) return map;
  const int W = size.x(), H = size.y();
  const int cellsX = std::max(W, 0) / T, cellsY = std::max(H, 0) / T;
  if (!memoriesFit(memories, cellsX, cellsY, T)) return map;
  const long long ox = static_cast<long long>(centre.first / T - 8) * T;
  const long long oy = static_cast<long long>(centre.second / T - 8) * T;
  const long long entries = static_cast<long long>(cellsX) * cellsY;
  const long long lastRow = static_cast<long long>(kWindowCells - 1) * cellsX;
  std::vector<const unsigned char*> whole;
  whole.reserve(templ.features.size());
  unsigned short* sums = map.bytes();
  for (const Feature& f : templ.features) {
    const long long px = f.x + ox, py = f.y + oy;
    if (px < 0 || py < 0 || px >= W || py >= H || f.label > 7) continue;
    const long long start = px / T + cellsX * (py / T);
    const unsigned char* row =
        memories[f.label].rowChannels(static_cast<int>(px % T + T * (py % T)));
    if (start + lastRow + kWindowCells <= entries) {
      whole.push_back(row + start);
      continue;
    }
    // A window reaching past the memory: the cells that lie inside it.
    for (int r = 0; r < kWindowCells; ++r)
      for (int c = 0; c < kWindowCells; ++c) {
        const long long at = start + static_cast<long long>(r) * cellsX + c;
        if (at < entries)
          sums[r * kWindowCells + c] =
              static_cast<unsigned short>(sums[r * kWindowCells + c] + row[at]);
      }
  }
  addWindowRuns(whole, static_cast<std::size_t>(cellsX), sums,
                partialGroup(largestResponse(parameter.responses)));
  return map;
}

void LinemodDetector::refineCandidates(const LinearMemoryMap& memories,
                                       const std::vector<Eigen::Vector2i>& sizes, int coarsestLevel,
                                       const TemplatePyramid& pyramid,
                                       std::vector<Match>& candidates, float sizeMeasure,
                                       float threshold) const {
  const std::shared_ptr<spdlog::logger> logger = threadLogger("ZEBVision");
  const int largest = largestResponse(parameter.responses);
  for (int level = coarsestLevel - 1; level >= 0; --level) {
    const std::size_t l = static_cast<std::size_t>(level);
    const int desired = desiredT(sizeMeasure, parameter.desired_T_diag_ratio, level);
    const int T = closestT(parameter.pyramidLevels[l], desired);
    logger->trace("desired T: {}, diag: {}, best available T (upper pyramid): {}", desired,
                  sizeMeasure, T);
    const auto found = memories.find({static_cast<unsigned int>(level), T});
    const Template& templ = pyramid[l];
    const int n = static_cast<int>(templ.features.size());
    const bool tooLarge = largest != 0 && templ.features.size() > 65535u / largest;
    const Eigen::Vector2i& size = sizes[l];
    const int maxX = size.x() - templ.boxSize.x() - 8 * T;
    const int maxY = size.y() - templ.boxSize.y() - 8 * T;
    const int divisor = n * parameter.responses[3];
    const int o = offsetOf(T);
    // Over a background full of edges (gravel) a template has many
    // candidates with overlapping windows, and refining them took most of a
    // detection. Once their windows cover as many cells as the level has,
    // the level's whole map costs less; a window within the positions with
    // the box inside the level reads the same sums there.
    const int cellsX = T > 0 ? std::max(size.x(), 0) / T : 0;
    const int cellsY = T > 0 ? std::max(size.y(), 0) / T : 0;
    const int spanX = cellsX - ((templ.boxSize.x() - 1) / std::max(T, 1) + 1);
    const int spanY = cellsY - ((templ.boxSize.y() - 1) / std::max(T, 1) + 1);
    SimilarityMap whole;
    if (!tooLarge && found != memories.end() && templ.boxSize.x() >= 1 && templ.boxSize.y() >= 1 &&
        candidates.size() * kWindowCells * kWindowCells >=
            static_cast<std::size_t>(cellsX) * static_cast<std::size_t>(cellsY))
      whole = computeSimilarity(found->second, templ, size, T);
    for (Match& candidate : candidates) {
      const int cx = std::min(maxX, std::max(2 * candidate.position.x() + 1, 8 * T));
      const int cy = std::min(maxY, std::max(2 * candidate.position.y() + 1, 8 * T));
      int bestColumn = -1, bestRow = -1;
      float best = 0.0f;
      if (tooLarge) {
        logMessage(4, "feature size too large");
      } else if (found != memories.end()) {
        const int c0 = cx / T - 8, r0 = cy / T - 8;
        const bool inWhole = !whole.empty() && c0 >= 0 && r0 >= 0 &&
                             c0 + kWindowCells - 1 <= spanX && r0 + kWindowCells - 1 <= spanY;
        // The percentage grows with the raw sum: the first cell (row by
        // row) of the largest sum is the first of the highest percentage,
        // if that is above 0 (never for a template without features).
        int at = 0;
        unsigned short largest = 0;
        if (inWhole) {
          for (int r = 0; r < kWindowCells; ++r) {
            const unsigned short* row =
                whole.bytes() + static_cast<std::size_t>(r0 + r) * cellsX + c0;
            for (int c = 0; c < kWindowCells; ++c)
              if (row[c] > largest || (r == 0 && c == 0)) {
                largest = row[c];
                at = r * kWindowCells + c;
              }
          }
        } else {
          const SimilarityMap local =
              computeLocalSimilarity(found->second, templ, size, T, {cx, cy});
          const unsigned short* cell = local.bytes();
          at = static_cast<int>(std::max_element(cell, cell + kWindowCells * kWindowCells) - cell);
          largest = cell[at];
        }
        const float p = percentage(largest, divisor);
        if (p > best) {
          best = p;
          bestColumn = at % kWindowCells;
          bestRow = at / kWindowCells;
        }
      }
      candidate.position = {(cx / T - 8 + bestColumn) * T + o, (cy / T - 8 + bestRow) * T + o};
      candidate.similarity = best;
    }
    std::erase_if(candidates, [&](const Match& m) { return m.similarity < threshold; });
  }
}

std::vector<Match> LinemodDetector::matchTemplateRange(
    const LinearMemoryMap& memories, const std::vector<Eigen::Vector2i>& sizes,
    const std::string& classId, const std::vector<TemplatePyramid>& templates, float threshold,
    int first, int last) const {
  std::vector<Match> result;
  last = static_cast<int>(
      std::min<std::size_t>(static_cast<std::size_t>(std::max(last, 0)), templates.size()));
  const std::size_t levels = sizes.size();
  if (first >= last || levels == 0) return result;
  if (parameter.pyramidLevels.size() < levels) {
    logMessage(4, "Matching needs cell sizes for every pyramid level");
    return result;
  }
  const std::shared_ptr<spdlog::logger> logger = threadLogger("ZEBVision");
  const int largest = largestResponse(parameter.responses);
  const int coarsest = static_cast<int>(levels) - 1;
  const Eigen::Vector2i& coarseSize = sizes.back();
  std::vector<Match> candidates;
  for (int id = std::max(first, 0); id < last; ++id) {
    const TemplatePyramid& pyramid = templates[static_cast<std::size_t>(id)];
    if (pyramid.size() < levels) {
      logger->warn("Template {} of class \"{}\" has {} pyramid levels, matching needs {}", id,
                   classId, pyramid.size(), levels);
      continue;
    }
    const Template& coarse = pyramid[levels - 1];
    if (coarse.boxSize.x() < 1 || coarse.boxSize.y() < 1) continue;  // refused when read
    const float s =
        static_cast<float>(std::sqrt(static_cast<double>(coarse.boxSize.x() * coarse.boxSize.y())));
    const int desired = desiredT(s, parameter.desired_T_diag_ratio, coarsest);
    const int T = closestT(parameter.pyramidLevels[levels - 1], desired);
    logger->trace("desired T: {}, diag: {}, lowest T: {}", desired, s, T);
    candidates.clear();
    const auto found = memories.find({static_cast<unsigned int>(coarsest), T});
    if (largest != 0 && coarse.features.size() > 65535u / largest) {
      logMessage(4, "feature size too large");
    } else if (found != memories.end()) {
      const SimilarityMap map = computeSimilarity(found->second, coarse, coarseSize, T);
      const int divisor = static_cast<int>(coarse.features.size()) * parameter.responses[3];
      const int o = offsetOf(T);
      // Raw sums at or below this cannot pass; the rest are checked in float.
      // Raw sums below `least` cannot pass; the rest are checked in float.
      const double floorRaw = std::floor(static_cast<double>(threshold) * divisor / 100.0) - 1.0;
      if (floorRaw < 65535.0) {
        const unsigned short least = static_cast<unsigned short>(std::max(floorRaw + 1.0, 0.0));
        // Only the positions with the box inside the level are candidates.
        const int spanX = map.width() - ((coarse.boxSize.x() - 1) / T + 1);
        const int spanY = map.height() - ((coarse.boxSize.y() - 1) / T + 1);
        auto consider = [&](int c, int r, unsigned raw) {
          const float p = percentage(raw, divisor);
          if (p > threshold)
            candidates.emplace_back(Eigen::Vector2i(c * T + o, r * T + o), p, classId, id);
        };
        const __m256i leastLanes = _mm256_set1_epi16(static_cast<short>(least));
        for (int r = 0; r <= spanY; ++r) {
          const unsigned short* row = map.bytes() + static_cast<std::size_t>(r) * map.width();
          int c = 0;
          // 16 cells at a time while they lie in the map's row.
          for (; c <= spanX && c + 16 <= map.width(); c += 16) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + c));
            unsigned bits = static_cast<unsigned>(
                _mm256_movemask_epi8(_mm256_cmpeq_epi16(_mm256_max_epu16(v, leastLanes), v)));
            while (bits != 0) {
              const int lane = std::countr_zero(bits) / 2;
              bits &= ~(3u << (2 * lane));
              if (c + lane <= spanX) consider(c + lane, r, row[c + lane]);
            }
          }
          for (; c <= spanX; ++c)
            if (row[c] >= least) consider(c, r, row[c]);
        }
      }
    }
    refineCandidates(memories, sizes, coarsest, pyramid, candidates, s, threshold);
    std::stable_sort(candidates.begin(), candidates.end(), [](const Match& a, const Match& b) {
      return a.position.x() != b.position.x() ? a.position.x() < b.position.x()
                                              : a.position.y() < b.position.y();
    });
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (i == 0 || candidates[i].position != candidates[i - 1].position)
        result.push_back(std::move(candidates[i]));
  }
  return result;
}

}  // namespace ZEBVision::Linemod
