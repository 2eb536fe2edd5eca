// The matching of one image: gradient pyramid, linear memories per level
// and cell size, then the classes one after another.

#include <algorithm>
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

}  // namespace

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
  for (std::size_t level = 0; level < levels; ++level) {
    if (level > 0) pyramid.pyrDown();
    ZEB_PROFILE_BLOCK("LinemodDetector-match-precompute-linear-memories");
    const GrayImage quantized = pyramid.mask
                                    ? maskedOrientations(pyramid.quantizedAngle, *pyramid.mask)
                                    : pyramid.quantizedAngle;
    sizes[level] = {quantized.width(), quantized.height()};
    if (quantizedImages) result.second[level] = quantized.clone();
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
    if (keep != 0 && matches.size() > keep) matches.resize(keep);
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
