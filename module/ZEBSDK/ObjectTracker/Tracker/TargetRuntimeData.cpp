#include "ZEBSDK/ObjectTracker/Tracker/TargetRuntimeData.h"

#include <algorithm>
#include <cfloat>

#include "config/Profiler.h"
#include "targets/TrackableData.h"

namespace ZEBSDK {
namespace {

constexpr int kGridColumns = 12;
constexpr int kGridRows = 10;

std::vector<std::uint64_t> gridSelection(const ImageTargetTrackableData& target) {
  struct Ref {
    std::uint64_t id;
    double score;
  };
  std::vector<std::pair<Ref, Eigen::Vector2d>> points;
  for (const auto& [id, kp] : target.keypoints) {
    if (kp.levelPoints.empty()) continue;
    points.push_back({{static_cast<std::uint64_t>(id.value), kp.score}, kp.levelPoints[0]});
  }
  if (points.empty()) return {};
  // Table order is the hash order; sort by id so the grid is reproducible.
  std::sort(points.begin(), points.end(),
            [](const auto& a, const auto& b) { return a.first.id < b.first.id; });
  Eigen::Vector2d lo = points[0].second, hi = points[0].second;
  for (const auto& p : points) {
    lo = lo.cwiseMin(p.second);
    hi = hi.cwiseMax(p.second);
  }
  Eigen::Vector2d extent = hi - lo;
  if (!(extent.x() > 0.0)) extent.x() = 1.0;
  if (!(extent.y() > 0.0)) extent.y() = 1.0;
  const Eigen::Vector2d cellScale(kGridColumns / extent.x(), kGridRows / extent.y());
  std::vector<std::vector<Ref>> cells(kGridColumns * kGridRows);
  for (const auto& p : points) {
    const int c = std::min(kGridColumns - 1, static_cast<int>((p.second.x() - lo.x()) * cellScale.x()));
    const int r = std::min(kGridRows - 1, static_cast<int>((p.second.y() - lo.y()) * cellScale.y()));
    cells[static_cast<std::size_t>(r * kGridColumns + c)].push_back(p.first);
  }
  for (auto& cell : cells)
    std::stable_sort(cell.begin(), cell.end(),
                     [](const Ref& a, const Ref& b) { return a.score > b.score; });
  std::vector<std::uint64_t> selection;
  selection.reserve(points.size());
  for (std::size_t k = 0; selection.size() < points.size(); ++k)
    for (const auto& cell : cells)
      if (cell.size() > k) selection.push_back(cell[k].id);
  return selection;
}

}  // namespace

TargetRuntimeData::TargetRuntimeData(const std::string* targetName,
                                     const ImageTargetTrackableData* trackable)
    : name(targetName), target(trackable) {
  rmse.fill(DBL_MAX);
  if (target == nullptr) return;
  selection = gridSelection(*target);
  const std::size_t n = std::min<std::size_t>(selection.size(), static_cast<std::size_t>(maxCandidates));
  for (auto& list : candidates) list.assign(selection.begin(), selection.begin() + static_cast<std::ptrdiff_t>(n));
  for (std::size_t i = 0; i < selection.size() && keypointStates.size() < n; ++i)
    if (target->keypoints.count(TaggedId{static_cast<std::int64_t>(selection[i]), 255}) != 0)
      keypointStates.emplace(static_cast<std::int64_t>(selection[i]), KeypointState{});
}

void TargetRuntimeData::getCandidates(int level) {
  ZEB_PROFILE_BLOCK("getCandidates");
  auto& list = candidates[static_cast<std::size_t>(level)];
  if (list.empty()) return;
  list.clear();
  // Passes in selection order: inliers, untried, the rest.
  for (int pass = 0; pass < 3; ++pass)
    for (const std::uint64_t id : selection) {
      const auto found = keypointStates.find(static_cast<std::int64_t>(id));
      if (found == keypointStates.end()) continue;
      const std::int32_t s = found->second.states[static_cast<std::size_t>(level)];
      const bool take = pass == 0   ? s == kKeypointInlier
                        : pass == 1 ? s == kKeypointUntried
                                    : (s != kKeypointInlier && s != kKeypointUntried);
      if (take) list.push_back(id);
    }
}

void TargetRuntimeData::prepare(int topLevel) {
  ZEB_PROFILE_BLOCK("prepare");
  for (int level = 0; level <= topLevel && level < kLevels; ++level) getCandidates(level);
  for (auto& [id, state] : keypointStates)
    if (state.states[0] != kKeypointUntried) state = KeypointState{};
  resetResults();
}

void TargetRuntimeData::resetResults() {
  inliers.fill(0);
  levelTracked.fill(false);
  rmse.fill(DBL_MAX);
  counters.fill(LevelCounters{});
}

}  // namespace ZEBSDK
