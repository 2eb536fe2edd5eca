/*
 * Ranks a target's keypoints so that a prefix of any length is spread over the picture, then
 * reorders them for each frame by how they fared in the last. The selector's constructor builds
 * grid and ranking once, and the record's constructor copies a prefix of it into every level's
 * list and creates the matching states. From then on the lists are rebuilt from the states alone,
 * so prepare has to run before a frame's results overwrite those of the frame before.
 */
#include "ZEBSDK/ObjectTracker/Tracker/TargetRuntimeData.h"

#include <algorithm>
#include <limits>

#include "config/Profiler.h"

namespace ZEBSDK {

KeypointSelector::KeypointSelector(const ImageTargetTrackableData& t)
    : target(&t), grid(std::make_unique<KeypointGrid>()) {
  KeypointGrid& g = *grid;
  g.columns = columns;
  g.rows = rows;
  g.cells.assign(std::size_t(columns) * rows, {});
  if (t.keypoints.empty()) return;
  Eigen::Vector2d lo = Eigen::Vector2d::Constant(std::numeric_limits<double>::max());
  Eigen::Vector2d hi = Eigen::Vector2d::Constant(std::numeric_limits<double>::lowest());
  for (const auto& [id, k] : t.keypoints) {
    // A keypoint without level points counts as lying at (0, 0); the second loop does the same, so
    // it falls inside the extent measured here.
    const Eigen::Vector2d p = k.levelPoints.empty() ? Eigen::Vector2d::Zero() : k.levelPoints[0];
    lo = lo.cwiseMin(p);
    hi = hi.cwiseMax(p);
  }
  g.origin = lo;
  g.extent = hi - lo;
  // All keypoints on one line would divide by zero.
  for (int a = 0; a < 2; ++a)
    if (!(g.extent[a] > 0.0)) g.extent[a] = 1.0;
  g.cellScale = Eigen::Vector2d(columns / g.extent.x(), rows / g.extent.y());
  for (const auto& [id, k] : t.keypoints) {
    const Eigen::Vector2d p = k.levelPoints.empty() ? Eigen::Vector2d::Zero() : k.levelPoints[0];
    // The largest coordinate scales to exactly 12, one past the last column, hence the clamp. With
    // an extent of 120 the scale is 0.1: x = 119 gives 11, and x = 120 gives 12, clamped to 11.
    const int c = std::min(columns - 1, int((p.x() - g.origin.x()) * g.cellScale.x()));
    const int r = std::min(rows - 1, int((p.y() - g.origin.y()) * g.cellScale.y()));
    g.cells[std::size_t(r) * columns + std::size_t(c)].push_back(&k);
  }
  for (auto& cell : g.cells)
    std::sort(cell.begin(), cell.end(), [](const TrackableKeypoint* a, const TrackableKeypoint* b) {
      // Equal scores fall back to the smaller id, so the ranking is repeatable.
      return a->score != b->score ? a->score > b->score : a->id.value < b->id.value;
    });
  selection.reserve(t.keypoints.size());
  // Round k takes the k-th best of each cell that has one. The loop ends because every keypoint
  // sits in exactly one cell.
  for (std::size_t k = 0; selection.size() < t.keypoints.size(); ++k)
    for (const auto& cell : g.cells)
      if (cell.size() > k) selection.push_back(cell[k]->id.value);
}

// The address of targetName is kept, not a copy, so the string must outlive the record just as the
// target must.
TargetRuntimeData::TargetRuntimeData(const std::string& targetName,
                                     const ImageTargetTrackableData& t,
                                     const std::shared_ptr<CameraModel>& /*camera*/)
    : name(&targetName), target(&t), selector(std::make_unique<KeypointSelector>(t)) {
  const auto& selection = selector->selection;
  const std::size_t n = std::min<std::size_t>(selection.size(), std::size_t(maxCandidates));
  for (auto& list : candidates)
    list.assign(selection.begin(), selection.begin() + std::ptrdiff_t(n));
  for (const std::int64_t id : selection) {
    if (keypointStates.size() >= candidates[0].size()) break;
    if (t.keypoints.count(TaggedId{id, 255}) != 0) keypointStates.emplace(id, KeypointState{});
  }
}

void TargetRuntimeData::getCandidates(int level) {
  ZEB_PROFILE_BLOCK("getCandidates");
  std::vector<std::int64_t>& list = candidates[std::size_t(level)];
  // Only a target without keypoints has an empty list, and it stays empty.
  if (list.empty()) return;
  list.clear();
  for (const auto& [id, s] : keypointStates)
    if (s.states[std::size_t(level)] == 4) list.push_back(id);
  for (const auto& [id, s] : keypointStates)
    if (s.states[std::size_t(level)] == 0) list.push_back(id);
  for (const auto& [id, s] : keypointStates) {
    const std::int32_t v = s.states[std::size_t(level)];
    if (v != 0 && v != 4) list.push_back(id);
  }
}

void TargetRuntimeData::resetResults() {
  inliers.fill(0);
  levelTracked.fill(false);
  rmse.fill(DBL_MAX);
  counters.fill(LevelCounters{});
}

void TargetRuntimeData::prepare(int topLevel) {
  ZEB_PROFILE_BLOCK("prepare");
  // The lists must be built before the loop below clears the states they are sorted by. The top
  // level is clamped to 4, the last array index.
  for (int level = 0; level <= std::min(topLevel, kLevels - 1); ++level) getCandidates(level);
  for (auto& [id, s] : keypointStates)
    if (s.states[0] != 0) s = KeypointState{};
  resetResults();
}

}  // namespace ZEBSDK
