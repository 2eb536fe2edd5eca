// The matching of one image: gradient pyramid, linear memories per level
// and cell size, then the classes one after another.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <future>
#include <mutex>
#include <vector>

#include "ZEBVision/Detection/Linemod/ColorGradientPyramid.h"
#include "ZEBVision/Detection/LinemodDetector.h"
#include "config/Logger.h"
#include "config/Profiler.h"

namespace ZEBVision::Linemod {
namespace {

// The level's orientations with those under a zero mask byte cleared.
GrayImage maskedOrientations(const GrayImage& quantized, const GrayImage& mask) {
  GrayImage masked = GrayImage::uninitialized(quantized.size());
  for (int y = 0; y < quantized.height(); ++y) {
    const unsigned char* q = quantized.rowChannels(y);
    const unsigned char* m = mask.rowChannels(y);
    unsigned char* out = masked.rowChannels(y);
    for (int x = 0; x < quantized.width(); ++x) out[x] = m[x] == 0 ? 0 : q[x];
  }
  return masked;
}

// Features of `templ` with its box at (x0, y0) whose label is set in
// `spread`.
int labelHits(const GrayImage& spread, const std::vector<Feature>& features, int x0, int y0) {
  const int w = spread.width(), h = spread.height();
  int hits = 0;
  for (const Feature& f : features) {
    const int x = x0 + f.x, y = y0 + f.y;
    if (x < 0 || y < 0 || x >= w || y >= h || f.label > 7) continue;
    hits += (spread.rowChannels(y)[x] >> f.label) & 1;
  }
  return hits;
}

// Sizes at which a view is placed again, its trained size first.
constexpr std::array<float, 7> kPlacingScales{1.0f, 0.92f, 1.08f, 0.84f, 1.17f, 0.77f, 1.27f};
// Share of a view's features that another size must gain over the trained
// size to count (5 of 127): enough that gravel alone stays below the chance
// gate.
constexpr double kScalePenalty = 0.04;

// The template's features scaled about its box's centre.
void scaleFeatures(const Template& templ, float scale, std::vector<Feature>& out) {
  out.resize(templ.features.size());
  const float cx = 0.5f * static_cast<float>(templ.boxSize.x());
  const float cy = 0.5f * static_cast<float>(templ.boxSize.y());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Feature& f = templ.features[i];
    out[i].x = static_cast<std::int32_t>(std::lround(cx + (static_cast<float>(f.x) - cx) * scale));
    out[i].y = static_cast<std::int32_t>(std::lround(cy + (static_cast<float>(f.y) - cy) * scale));
    out[i].label = f.label;
  }
}

// Per label, the share of pixels carrying it in a box, from summed-area
// tables over cells of 4 x 4 pixels: a density, which the cells' coarser
// bounds hardly change.
class LabelDensity {
 public:
  explicit LabelDensity(const GrayImage& spread)
      : mColumns((spread.width() + kCell - 1) / kCell),
        mRows((spread.height() + kCell - 1) / kCell) {
    std::vector<std::array<std::int32_t, 8>> cells(static_cast<std::size_t>(mColumns) * mRows);
    for (int y = 0; y < spread.height(); ++y) {
      const unsigned char* row = spread.rowChannels(y);
      std::array<std::int32_t, 8>* line =
          cells.data() + static_cast<std::size_t>(y / kCell) * mColumns;
      for (int x = 0; x < spread.width(); ++x)
        for (unsigned bits = row[x]; bits != 0; bits &= bits - 1)
          ++line[x / kCell][static_cast<std::size_t>(std::countr_zero(bits))];
    }
    mTable.assign(static_cast<std::size_t>(mColumns + 1) * (mRows + 1), {});
    mArea.assign(mTable.size(), 0);
    for (int r = 0; r < mRows; ++r) {
      std::array<std::int32_t, 8> run{};
      std::int32_t runArea = 0;
      for (int c = 0; c < mColumns; ++c) {
        const std::array<std::int32_t, 8>& cell = cells[static_cast<std::size_t>(r) * mColumns + c];
        const int w = std::min(kCell, spread.width() - c * kCell);
        const int h = std::min(kCell, spread.height() - r * kCell);
        runArea += w * h;
        mArea[at(c + 1, r + 1)] = mArea[at(c + 1, r)] + runArea;
        for (std::size_t l = 0; l < 8; ++l) {
          run[l] += cell[l];
          mTable[at(c + 1, r + 1)][l] = mTable[at(c + 1, r)][l] + run[l];
        }
      }
    }
  }
  // Per label, the share of the pixels of the cells that the box (x, y, w,
  // h) covers, rounded to cells; zeros for a box outside the image.
  std::array<double, 8> shares(int x, int y, int w, int h) const {
    std::array<double, 8> result{};
    const int c0 = std::clamp((x + kCell / 2) / kCell, 0, mColumns);
    const int c1 = std::clamp((x + w + kCell / 2) / kCell, 0, mColumns);
    const int r0 = std::clamp((y + kCell / 2) / kCell, 0, mRows);
    const int r1 = std::clamp((y + h + kCell / 2) / kCell, 0, mRows);
    if (c1 <= c0 || r1 <= r0) return result;
    const auto sum = [&](const auto& table, auto pick) {
      return static_cast<double>(pick(table[at(c1, r1)]) - pick(table[at(c0, r1)]) -
                                 pick(table[at(c1, r0)]) + pick(table[at(c0, r0)]));
    };
    const double area = sum(mArea, [](std::int32_t v) { return v; });
    for (std::size_t l = 0; l < 8; ++l)
      result[l] = sum(mTable, [l](const std::array<std::int32_t, 8>& v) { return v[l]; }) / area;
    return result;
  }

 private:
  static constexpr int kCell = 4;
  std::size_t at(int c, int r) const {
    return static_cast<std::size_t>(r) * static_cast<std::size_t>(mColumns + 1) +
           static_cast<std::size_t>(c);
  }
  int mColumns, mRows;
  std::vector<std::array<std::int32_t, 8>> mTable;
  std::vector<std::int32_t> mArea;
};

}  // namespace

std::vector<Match> rankOnExactOrientations(std::vector<Match> matches,
                                           const std::vector<TemplatePyramid>& templates,
                                           const GrayImage& quantized, std::size_t keep,
                                           int threads) {
  ZEB_PROFILE_BLOCK("rankOnExactOrientations");
  constexpr int kSearch = 4;
  constexpr std::size_t kLeastPlaced = 500;
  // Right views over walls of photographs agree 0.33 to 0.7 beyond chance,
  // wrong ones up to about 0.4, and over grey gravel up to 0.38.
  constexpr double kMinAgreementBeyondChance = 0.4;
  std::erase_if(matches, [&](const Match& m) {
    return m.template_id < 0 || static_cast<std::size_t>(m.template_id) >= templates.size() ||
           templates[static_cast<std::size_t>(m.template_id)].empty();
  });
  const auto level0 = [&](const Match& m) -> const Template& {
    return templates[static_cast<std::size_t>(m.template_id)].front();
  };
  const auto share = [](int hits, const Template& templ) {
    return templ.features.empty()
               ? 0.0f
               : 100.0f * static_cast<float>(hits) / static_cast<float>(templ.features.size());
  };
  // Within 2 px, in place: cheap enough for every match.
  const GrayImage within2 = spreadOrientations(quantized, 4);
  std::vector<float> first(matches.size());
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const Template& templ = level0(matches[i]);
    first[i] =
        share(labelHits(within2, templ.features, matches[i].position.x(), matches[i].position.y()),
              templ);
  }
  std::vector<std::size_t> order(matches.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return first[a] > first[b]; });
  const std::size_t placed =
      keep == 0 ? order.size() : std::min(order.size(), std::max(10 * keep, kLeastPlaced));
  order.resize(placed);
  // Within 1 px, at the best place and size near the match. The trained
  // views lie at random distances, so the view nearest in rotation is often
  // 20 to 40 % off in size; at its own size it meets the frame's edges only
  // where the spread forgives it, and clutter outscores it.
  const GrayImage within1 = spreadOrientations(quantized, 2);
  const auto place = [&](std::size_t from, std::size_t to) {
    std::vector<Feature> scaled;
    for (std::size_t k = from; k < to; ++k) {
      Match& m = matches[order[k]];
      const Template& templ = level0(m);
      // The trained size in place first: it keeps ties.
      int best = labelHits(within1, templ.features, m.position.x(), m.position.y());
      Eigen::Vector2i shift = Eigen::Vector2i::Zero();
      float bestScale = 1.0f;
      // Every further size is a further chance for clutter to agree: another
      // size counts only with what it gains beyond that.
      const int penalty =
          static_cast<int>(std::lround(kScalePenalty * static_cast<double>(templ.features.size())));
      for (const float scale : kPlacingScales) {
        scaleFeatures(templ, scale, scaled);
        for (int dy = -kSearch; dy <= kSearch; ++dy)
          for (int dx = -kSearch; dx <= kSearch; ++dx) {
            if (dx == 0 && dy == 0 && scale == 1.0f) continue;
            const int hits = labelHits(within1, scaled, m.position.x() + dx, m.position.y() + dy) -
                             (scale == 1.0f ? 0 : penalty);
            if (hits > best) {
              best = hits;
              shift = {dx, dy};
              bestScale = scale;
            }
          }
      }
      m.position += shift;
      m.scale = bestScale;
      m.similarity = share(best, templ);
    }
  };
  // Each match alone: tasks of consecutive ones give the same result as one.
  const std::size_t tasks = static_cast<std::size_t>(std::max(threads, 1));
  const std::size_t chunk = (order.size() + tasks - 1) / tasks;
  {
    std::vector<std::future<void>> running;
    for (std::size_t t = 1; t < tasks && t * chunk < order.size(); ++t)
      running.push_back(std::async(std::launch::async, place, t * chunk,
                                   std::min(order.size(), (t + 1) * chunk)));
    place(0, std::min(order.size(), chunk));
    for (std::future<void>& task : running) task.get();
  }
  // Clutter hits by chance as often as its edges are dense: a match must
  // agree beyond that, measured by the density of each feature's label in
  // its box.
  const LabelDensity density(within1);
  std::erase_if(order, [&](std::size_t i) {
    const Match& m = matches[i];
    const Template& templ = level0(m);
    if (templ.features.empty()) return true;
    const std::array<int, 4> box = placedBox(m.position, templ.boxSize, m.scale);
    const std::array<double, 8> shares = density.shares(box[0], box[1], box[2], box[3]);
    double chance = 0.0;
    for (const Feature& f : templ.features)
      if (f.label <= 7) chance += shares[f.label];
    chance /= static_cast<double>(templ.features.size());
    const double agreement = m.similarity / 100.0;
    return chance >= 1.0 || (agreement - chance) / (1.0 - chance) < kMinAgreementBeyondChance;
  });
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return matches[a].similarity != matches[b].similarity
               ? matches[a].similarity > matches[b].similarity
               : a < b;
  });
  if (keep != 0 && order.size() > keep) order.resize(keep);
  std::vector<Match> result;
  result.reserve(order.size());
  for (const std::size_t i : order) result.push_back(std::move(matches[i]));
  return result;
}

template <typename ImageType>
std::pair<std::vector<Match>, std::vector<GrayImage>> LinemodDetector::match(
    const ImageType& image, float threshold, const std::vector<std::string>& classIds,
    bool quantizedImages, const std::optional<std::type_identity_t<ImageType>>& mask) const {
  ZEB_PROFILE_BLOCK("match");
  std::pair<std::vector<Match>, std::vector<GrayImage>> result;
  const std::vector<std::vector<int>>& cellSizes = parameter.pyramidLevels;
  const std::size_t levels = cellSizes.size();
  if (quantizedImages) result.second.resize(levels);
  // Refused before any work: a mask that does not cover the image pixel for
  // pixel, and levels whose cell sizes would leave the memories undefined.
  if (mask && mask->size() != image.size()) {
    log(5, "Mask of {}x{} pixels does not fit the image of {}x{} pixels; nothing matched.",
        mask->width(), mask->height(), image.width(), image.height());
    return result;
  }
  for (std::size_t level = 0; level < levels; ++level) {
    if (cellSizes[level].empty()) {
      log(4, "Missing t values for the pyramid level: {}", level);
      return result;
    }
    for (int T : cellSizes[level])
      if (T < 1) {
        log(4, "Invalid t value {} for the pyramid level: {}", T, level);
        return result;
      }
  }

  ColorGradientPyramid pyramid(parameter.test);
  pyramid.image = image.clone();
  if (mask) pyramid.mask = *mask;
  pyramid.quantizedOrientations(pyramid.image);

  LinearMemoryMap memories;
  {
    std::lock_guard<std::mutex> lock(mSpareMemoriesMutex);
    if (mSpareMemories) memories = std::move(*std::exchange(mSpareMemories, std::nullopt));
  }
  std::erase_if(memories, [&](const auto& entry) {
    const auto& [level, T] = entry.first;
    return level >= levels ||
           std::find(cellSizes[level].begin(), cellSizes[level].end(), T) == cellSizes[level].end();
  });
  std::vector<Eigen::Vector2i> sizes(levels);
  GrayImage finest;
  for (std::size_t level = 0; level < levels; ++level) {
    if (level > 0) pyramid.pyrDown();
    ZEB_PROFILE_BLOCK("LinemodDetector-match-precompute-linear-memories");
    const GrayImage quantized = pyramid.mask
                                    ? maskedOrientations(pyramid.quantizedAngle, *pyramid.mask)
                                    : pyramid.quantizedAngle;
    sizes[level] = {quantized.width(), quantized.height()};
    if (quantizedImages) result.second[level] = quantized.clone();
    // The pyramid writes its next level over these bytes.
    if (level == 0 && parameter.max_num_hypotheses_per_class != 0) finest = quantized.clone();
    std::mutex levelMutex;
    const unsigned int levelNumber = static_cast<unsigned int>(level);
    const std::vector<int>& cells = cellSizes[level];
    // Destroying a future of std::launch::async waits for its thread: an
    // exception leaves only after every task of the level has ended.
    std::vector<std::future<void>> tasks;
    for (std::size_t k = 1; k < cells.size(); ++k)
      tasks.push_back(std::async(std::launch::async, [&, T = cells[k]] {
        computeLinearMemories(T, levelNumber, quantized, levelMutex, memories);
      }));
    computeLinearMemories(cells[0], levelNumber, quantized, levelMutex, memories);
    for (std::future<void>& task : tasks) task.get();
  }

  const TemplateStore& store = trainer->templates;
  auto matchOne = [&](const std::string& classId, const std::vector<TemplatePyramid>& templates) {
    std::vector<Match> matches = matchClass(memories, sizes, threshold, classId, templates);
    const std::size_t keep = parameter.max_num_hypotheses_per_class;
    if (keep != 0 && !matches.empty())
      matches = rankOnExactOrientations(std::move(matches), templates, finest, keep,
                                        parameter.multithread_num_thread);
    for (Match& m : matches) result.first.push_back(std::move(m));
  };
  if (classIds.empty()) {
    for (const auto& [classId, templates] : store) matchOne(classId, templates);
  } else {
    for (const std::string& classId : classIds)
      if (const auto found = store.find(classId); found != store.end())
        matchOne(found->first, found->second);
  }
  std::lock_guard<std::mutex> lock(mSpareMemoriesMutex);
  mSpareMemories = std::move(memories);
  return result;
}

template std::pair<std::vector<Match>, std::vector<GrayImage>> LinemodDetector::match<GrayImage>(
    const GrayImage&, float, const std::vector<std::string>&, bool,
    const std::optional<GrayImage>&) const;

}  // namespace ZEBVision::Linemod
