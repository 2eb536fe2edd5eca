#include "ZEBSDK/SLAM/Tracker/MapPointTracker.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "config/Profiler.h"

namespace ZEBSDK::SLAM {
namespace {

// Below this the plane normal's x component cannot place the warp's first
// direction on the x axis.
constexpr double kNearZero = 1e-9;

Eigen::Vector2d projectPinhole(const CameraModel& camera, const ZEBVision::SE3<double>& pose,
                               const Eigen::Vector3d& point) {
  const Eigen::Vector3d x = pose * point;
  return {camera.focal.x() * x.x() / x.z() + camera.principalPoint.x(),
          camera.focal.y() * x.y() / x.z() + camera.principalPoint.y()};
}

}  // namespace

MapPointTracker::MapPointTracker(std::shared_ptr<CameraModel> camera, std::mutex* mapMutex)
    : mCamera(std::move(camera)), mMapMutex(mapMutex) {}

void MapPointTracker::initialize(std::uint8_t levels, double scale) {
  ZEB_PROFILE_BLOCK("initialize");
  if (!mPyramidScales) {
    auto scales = std::make_unique<PyramidScales>();
    for (int i = 0; i < levels; ++i) {
      scales->mScales.push_back(std::pow(scale, i));
      scales->mInverseScales.push_back(std::pow(scale, -i));
      scales->mSquaredScales.push_back(std::pow(scale, 2 * i));
    }
    mPyramidScales = std::move(scales);
    mScale = scale;
  }
  for (int level = mStartLevel; level >= 0; --level) {
    const auto l = static_cast<std::size_t>(level);
    if (mCamera) mLevelCameras[l] = mCamera->scaled(std::pow(mScale, level), false);
    mMatchers[l].setSearchRadius(mSearchRadius[l]);
    PoseSettings& settings = mPoseSettings[l];
    settings = PoseSettings{};
    settings.mErrorThreshold = 0.1 * mMaxReprojectionErrorPixel * mLevelCameras[l].inverseFocal.x();
    mPoseOptimizers[l] = ZEBVision::PoseOptimizer<double>(
        SE3d(), ZEBVision::Huber<double>(), static_cast<std::uint32_t>(settings.mMinIterations),
        static_cast<std::uint32_t>(settings.mMaxIterations), settings.mErrorThreshold,
        settings.mStepThreshold, settings.mRobust);
  }
}

void MapPointTracker::addMap(const std::shared_ptr<Map>& map) {
  if (!map) return;
  MapState& state = mMapStates[map->mName];
  state.mName = map->mName;
  state.mMap = map;
}

void MapPointTracker::setMapPose(const std::string& name, const TaggedId& frameId,
                                 const SE3d& pose) {
  MapState& state = mMapStates[name];
  const bool repeated = state.mPoseFrameId == frameId &&
                        state.mPose.translation == pose.translation &&
                        state.mPose.rotation.coeffs() == pose.rotation.coeffs();
  state.mPose = pose;
  state.mPoseFrameId = frameId;
  if (!repeated) state.mPoseUntried = true;
}

// Per map: copy the points around the start pose (under the map mutex), then
// for each pyramid level from mStartLevel down to 0 predict every point,
// search for an 8x8 patch cut from the point's reference keyframe and warped
// to the current view, and refine the pose on the matches. Every level runs;
// a level whose update succeeds hands its pose on to the next finer one. The
// pose is that of the finest level that succeeded, the start pose when none
// did.
//
// Start pose: the last tracked pose when the map was tracked in frame F - 1,
// else the pose last given by setMapPose, once: only in the first track() of
// the map after setMapPose gave it (a call repeating the stored frame id and
// pose gives nothing new), and only when it belongs to a frame after the
// map's last tracked one. A lost map without such a pose is not tracked (it
// fails with the pose last given, no matches, no inliers): an old pose (the
// build pose, an earlier relocalisation, identity for a map never placed)
// lets the patch search lock onto look-alike texture far from the truth.
// A start that does not continue frame F - 1 is accepted only when at least
// mMinRestartInlierShare of its level-0 matches are inliers and their RMS
// error is at most mMaxRestartErrorPixel: chance matches of a false lock
// scatter over the whole 3-pixel inlier disc (RMS about 2 pixels, under half
// of them inliers), a true restart's are nine tenths and more inliers at
// 0.5-1 pixel. A rejected restart keeps its matches and counts but fails
// with the start pose.
void MapPointTracker::track(const std::vector<std::string>& names, const TaggedId& frameId,
                            const ZEBVision::GrayImagePyramid& pyramid) {
  ZEB_PROFILE_BLOCK("track");
  if (!mPyramidScales || mMapMutex == nullptr) {
    mLastMessage = "SLAM Tracker is not initialized.";
    return;
  }
  // Frame ids carry the frame tag; the id before the smallest has none.
  const TaggedId previous = frameId.value > std::numeric_limits<std::int64_t>::min()
                                ? TaggedId{frameId.value - 1, TaggedId::kFrameTag}
                                : TaggedId::none();
  for (const std::string& name : names) {
    ZEB_PROFILE_BLOCK("PerMap");
    const auto found = mMapStates.find(name);
    if (found == mMapStates.end() || !found->second.mMap) continue;
    MapState& state = found->second;
    const bool continued = !previous.isNone() && state.mLastTrackedFrameId == previous;
    const bool given = state.mPoseUntried && (state.mLastTrackedFrameId.isNone() ||
                                              state.mLastTrackedFrameId < state.mPoseFrameId);
    if (!continued && !given) {
      TrackResult& result = mResults[name];
      result.mName = name;
      result.mFrameId = frameId;
      result.mPose = state.mPose;
      result.mCorrespondences.clear();
      result.mErrorSum = 0.0;
      result.mNumInliers = 0;
      result.mSuccess = false;
      mLastMessage = fmt::format("SLAM Tracker has no fresh start pose for map {}.", name);
      continue;
    }
    const SE3d start = continued ? state.mLastTrackedPose : state.mPose;
    if (!continued) state.mPoseUntried = false;
    TrackDataTable data = extractTrackDataFromMap(*state.mMap, *mMapMutex, start, mMaxMapPoints,
                                                  mNeighborAngle, mNeighborDistance);
    trackSingleMapImpl(name, data, start, pyramid);
    TrackResult& result = mResults[name];
    result.mFrameId = frameId;
    if (result.mSuccess && !continued) {
      // Level 0 succeeded, so the inliers and error sum are its own.
      const double inliers = static_cast<double>(result.mNumInliers);
      const double matched = static_cast<double>(result.mCorrespondences.size());
      const double rms = std::sqrt(result.mErrorSum / inliers) * mLevelCameras[0].focal.x();
      if (!(inliers >= mMinRestartInlierShare * matched && rms <= mMaxRestartErrorPixel)) {
        mLastMessage = fmt::format(
            "SLAM Tracker rejected a restart of map {}: {} of {} inliers, RMSE {:.2f} pixels.",
            name, result.mNumInliers, result.mCorrespondences.size(), rms);
        result.mSuccess = false;
        result.mPose = start;
        continue;
      }
    }
    if (result.mSuccess) {
      state.mLastTrackedFrameId = frameId;
      state.mLastTrackedPose = result.mPose;
    }
    mLastMessage = fmt::format("SLAM Tracker is running. FrameID {}", frameId.value);
  }
}

TrackResult MapPointTracker::trackSingleMapImpl(const std::string& name, const TrackDataTable& data,
                                                const SE3d& startPose,
                                                const ZEBVision::GrayImagePyramid& pyramid) {
  ZEB_PROFILE_BLOCK("trackSingleMapImpl");
  TrackResult& result = mResults[name];
  result.mName = name;
  SE3d pose = startPose;
  std::vector<const TrackData*> points;
  points.reserve(data.size());
  for (const auto& entry : data) points.push_back(&entry.second);
  std::vector<MapPointCorrespondence> list;
  list.reserve(data.size());
  bool finestSucceeded = false;

  for (int level = mStartLevel; level >= 0; --level) {
    const auto l = static_cast<std::size_t>(level);
    list.clear();
    const ZEBVision::GrayImage& image = pyramid.getImage(l);
    const double width = image.width(), height = image.height();
    const CameraModel& camera = mLevelCameras[l];
    for (const TrackData* d : points) {
      const Eigen::Vector3d x = pose * d->mMapPoint.mPosition;
      if (x.z() < 0.0) continue;
      const Eigen::Vector2d uv = camera.project(x);
      // trunc(w) lies in [12, W - 13] exactly when w lies in [12, W - 12);
      // NaN and infinity fail here before any conversion.
      const double ru = uv.x() + 0.5, rv = uv.y() + 0.5;
      if (!(ru >= 12.0 && ru < width - 12.0 && rv >= 12.0 && rv < height - 12.0)) continue;
      const Match match = findCorrespondence(*d, camera, image, uv, pose, level);
      if (match.mScore > mMinNCCScore) {
        MapPointCorrespondence& c = list.emplace_back();
        c.mMapPoint = d->mMapPoint;
        c.mPixel = {match.mX, match.mY};
        c.mScore = match.mScore;
      }
      if (list.size() > mMaxPointsPerLevel[l]) break;
    }
    if (list.size() < static_cast<std::size_t>(mMinCorrespondencesPerLevel[l])) {
      mLastMessage = fmt::format("Failed tracking at level {}, lack of correspondences {}", level,
                                 list.size());
      continue;
    }
    const PoseUpdate update = updatePose(list, level, pose);
    if (update.mSuccess) {
      result.mErrorSum = update.mErrorSum;
      result.mNumInliers = update.mNumInliers;
      mLastMessage = fmt::format(
          "Succeeded in tracking at level {}, numInliers {}, RMSE {}", level, update.mNumInliers,
          std::sqrt(update.mErrorSum / static_cast<double>(update.mNumInliers)));
      if (level == 0) finestSucceeded = true;
    } else {
      mLastMessage = fmt::format("Failed tracking at level {} in the pose refinement step.", level);
    }
  }
  result.mCorrespondences = std::move(list);
  result.mPose = pose;
  result.mSuccess = finestSucceeded;
  return result;
}

MapPointTracker::Match MapPointTracker::findCorrespondence(const TrackData& data,
                                                           const CameraModel& levelCamera,
                                                           const ZEBVision::GrayImage& image,
                                                           const Eigen::Vector2d& predicted,
                                                           const SE3d& pose, int level) {
  ZEB_PROFILE_BLOCK("findCorrespondence");
  Eigen::Matrix2d inverseWarp;
  double determinant = 0.0;
  if (!computePatchWarp(data.mMapPoint.mPosition, data.mReferencePose, pose, levelCamera,
                        inverseWarp, determinant))
    return {-1.0, -1.0, kWarpRejected};
  if (!mPyramidScales || level < 0 || level >= kMaxLevels) return {-1.0, -1.0, kLevelOutOfRange};
  const PyramidScales& scales = *mPyramidScales;
  const std::size_t offset = referenceLevelOffset(determinant, scales.mSquaredScales);
  const std::size_t referenceLevel = static_cast<std::size_t>(level) + offset;
  if (referenceLevel >= scales.mScales.size()) return {-1.0, -1.0, kLevelOutOfRange};
  if (!data.mReferencePyramid) return {-1.0, -1.0, kPatchOutside};
  const ZEBVision::GrayImage& reference = data.mReferencePyramid->getImage(referenceLevel);
  if (reference.empty()) return {-1.0, -1.0, kLevelOutOfRange};

  const double s = scales.mScales[offset];
  const double centreScale = scales.mScales[referenceLevel];
  PatchWarp warp;
  warp.stepX = {inverseWarp(0, 0) * s, inverseWarp(1, 0) * s};
  warp.stepY = {inverseWarp(0, 1) * s, inverseWarp(1, 1) * s};
  warp.centre = {centreScale * data.mReferencePixel.x(), centreScale * data.mReferencePixel.y()};
  if (!extractWarpedPatch8x8(mPatchBuffer.data(), reference, warp))
    return {-1.0, -1.0, kPatchOutside};
  const PatchMatch match = mMatchers[static_cast<std::size_t>(level)].run(
      mPatchBuffer.data(), image, {predicted.x(), predicted.y()},
      static_cast<std::int64_t>(mMinPatchVariance));
  if (match.x < 0) return {-1.0, -1.0, kSearchFailed};
  return {double(match.x), double(match.y), match.score};
}

MapPointTracker::PoseUpdate MapPointTracker::updatePose(
    std::vector<MapPointCorrespondence>& correspondences, int level, SE3d& pose) {
  ZEB_PROFILE_BLOCK("updatePose");
  PoseUpdate update;
  if (level < 0 || level >= kMaxLevels) return update;
  const auto l = static_cast<std::size_t>(level);
  const CameraModel& camera = mLevelCameras[l];
  std::vector<Eigen::Vector3d> points;
  std::vector<Eigen::Vector2d> measurements;
  points.reserve(correspondences.size());
  measurements.reserve(correspondences.size());
  for (MapPointCorrespondence& c : correspondences) {
    points.push_back(c.mMapPoint.mPosition);
    c.mNormalized = camera.undistort(c.mPixel);
    measurements.push_back(c.mNormalized);
  }
  ZEBVision::PoseOptimizer<double>& optimizer = mPoseOptimizers[l];
  optimizer.refine(points, measurements, pose);
  const SE3d refined = optimizer.pose;

  const double limit = mMaxReprojectionErrorPixel * camera.inverseFocal.x();
  const double squaredLimit = limit * limit;
  for (std::size_t i = 0; i < correspondences.size(); ++i) {
    MapPointCorrespondence& c = correspondences[i];
    const Eigen::Vector3d x = refined * points[i];
    const double error =
        (Eigen::Vector2d(x.x() / x.z(), x.y() / x.z()) - c.mNormalized).squaredNorm();
    c.mError = error;
    c.mInlier = error < squaredLimit ? 1 : 0;
    if (c.mInlier) {
      ++update.mNumInliers;
      update.mErrorSum += error;
    }
  }
  const auto needed = static_cast<std::uint64_t>(std::max(mMinCorrespondencesPerLevel[l], 0));
  update.mSuccess = update.mNumInliers > needed && refined.translation.allFinite() &&
                    refined.rotation.coeffs().allFinite();
  if (update.mSuccess) pose = refined;
  return update;
}

bool MapPointTracker::computePatchWarp(const Eigen::Vector3d& point, const SE3d& referencePose,
                                       const SE3d& currentPose, const CameraModel& levelCamera,
                                       Eigen::Matrix2d& inverseWarp, double& determinant) {
  Eigen::Vector3d normal = referencePose.inverse().translation - point;
  if (normal.norm() > 0.0) normal /= normal.norm();
  if (!(std::abs(normal.x()) > kNearZero)) return false;
  // The point of the plane (through `point`, normal `normal`) on the x axis.
  const Eigen::Vector3d onAxis(point.dot(normal) / normal.x(), 0.0, 0.0);
  Eigen::Vector3d e1 = onAxis - point;
  if (e1.norm() > 0.0) e1 /= e1.norm();
  Eigen::Vector3d e2 = normal.cross(e1);
  if (e2.norm() > 0.0) e2 /= e2.norm();

  const Eigen::Vector3d shifted1 = point + 0.001 * e1, shifted2 = point + 0.001 * e2;
  const Eigen::Vector2d r0 = projectPinhole(levelCamera, referencePose, point);
  const Eigen::Vector2d c0 = projectPinhole(levelCamera, currentPose, point);
  Eigen::Matrix2d a, b;
  a.col(0) = projectPinhole(levelCamera, referencePose, shifted1) - r0;
  a.col(1) = projectPinhole(levelCamera, referencePose, shifted2) - r0;
  b.col(0) = projectPinhole(levelCamera, currentPose, shifted1) - c0;
  b.col(1) = projectPinhole(levelCamera, currentPose, shifted2) - c0;
  // A = B a^-1 takes reference offsets to current ones; its inverse is
  // a B^-1, formed as a adj(B) / det B so that equal views give exactly I.
  const double detA = a.determinant(), detB = b.determinant();
  const double det = detB / detA;
  if (!(det > 0.0) || !std::isfinite(det)) return false;
  Eigen::Matrix2d adjugate;
  adjugate << b(1, 1), -b(0, 1), -b(1, 0), b(0, 0);
  const Eigen::Matrix2d inverse = (a * adjugate) / detB;
  if (!inverse.allFinite()) return false;
  inverseWarp = inverse;
  determinant = det;
  return true;
}

std::size_t MapPointTracker::referenceLevelOffset(double determinant,
                                                  const std::vector<double>& squaredScales) {
  return referenceLevelForDeterminant(determinant, squaredScales);
}

std::optional<std::pair<TaggedId, Observation>> MapPointTracker::nearestObservingKeyframe(
    const Map& map, const TaggedId& mapPointId, const Eigen::Vector3d& reference) {
  std::optional<std::pair<TaggedId, Observation>> nearest;
  double nearestDistance = std::numeric_limits<double>::infinity();
  for (const auto& [keyframeId, observationId] : map.observationsOfMapPoint(mapPointId)) {
    const Keyframe* keyframe = map.findKeyframe(keyframeId);
    const Observation* observation = map.findObservation(observationId);
    if (keyframe == nullptr || observation == nullptr) continue;
    const double distance = (keyframe->mInversePose.translation - reference).squaredNorm();
    // Ties go to the smaller keyframe id, whatever the table's order.
    if (!nearest || distance < nearestDistance ||
        (distance == nearestDistance && keyframeId < nearest->first)) {
      nearest.emplace(keyframeId, *observation);
      nearestDistance = distance;
    }
  }
  return nearest;
}

}  // namespace ZEBSDK::SLAM
