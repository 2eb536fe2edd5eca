/*
 * Follows flat image targets from frame to frame by matching warped 8x8 reference patches and
 * refining a pose on the matches, from coarse pyramid levels to fine. initialize() must run before
 * tracking, since it fills the level cameras and matchers. For a named target trackTarget() takes
 * a start pose from estimateInitialPose(), runs trackLevel() down to level 0, checks the result
 * and publishes a copy. levelTracked[0] steers this: when false the next frame starts from the
 * seed of setTargetPose(), when true from the last pose. Targets share the settings, matchers and
 * template buffer, so calls must not overlap.
 */
#include "ZEBSDK/ObjectTracker/Tracker/ImageTarget/ImageTargetTrackerImpl.h"

#include <cfloat>
#include <cmath>

#include <fmt/format.h>

#include "ZEBSDK/ObjectTracker/Tracker/PlaneTurn.h"
#include "config/Profiler.h"
#include "ZEBVision/Geometry/PoseOptimizer.h"
#include "targets/TrackableData.h"

namespace ZEBSDK {
namespace {

// Outcomes kept in KeypointState::states.
constexpr std::int32_t kKeypointNccRejected = 1;
constexpr std::int32_t kKeypointOutlier = 3;
constexpr std::int32_t kKeypointInlier = 4;

// Mean squared error ratio under which one of the two poses of a plane
// explains the matches clearly better than the other.
constexpr double kClearlyBetter = 0.8;

// Pixel of a plane point through the target camera's mapping.
Eigen::Vector3d planePoint(const ImageTargetTrackableData& t, const Eigen::Vector2d& pixel) {
  const Eigen::Vector2d n = t.camera.undistort(pixel);
  return {(n.x() - t.planeOffset.x()) * t.planeScale.x(),
          (n.y() - t.planeOffset.y()) * t.planeScale.y(), 0.0};
}

}  // namespace

ImageTargetTrackerImpl::ImageTargetTrackerImpl(std::shared_ptr<CameraModel> camera)
    : mCamera(std::move(camera)) {}

ImageTargetTrackerImpl::~ImageTargetTrackerImpl() = default;

void ImageTargetTrackerImpl::addTarget(const std::shared_ptr<ImageTargetTrackableData>& target) {
  ZEB_PROFILE_BLOCK("addTarget");
  if (!target) {
    mLastMessage = "Because target is empty, target can't add to tracker.";
    return;
  }
  // A name already known keeps its first target data. Only the predictor step below runs again,
  // which lets a target added before motion prediction was enabled get its entry later.
  if (mRuntimeTable.find(target->name) == mRuntimeTable.end()) {
    mTargets[target->name] = target;
    const auto inserted = mRuntimeTable.try_emplace(target->name).first;
    // The record keeps a pointer to its name: the table's own key.
    inserted->second = std::make_unique<TargetRuntimeData>(inserted->first, *target, mCamera);
    mOrder.push_back(target->name);
    mRuntime[target->name].name = target->name;
  }
  if (mSettings.motionPredictionEnabled) {
    if (!mMotionPredictor && mCamera)
      mMotionPredictor = std::make_unique<ImageMotionPredictor>(mCamera);
    if (mMotionPredictor) mMotionPredictor->addTarget(target->name);
  }
  mLastMessage = fmt::format("Added {} target to the target runtime-data map.", target->name);
}

void ImageTargetTrackerImpl::initialize(double scaleFactor) {
  ZEB_PROFILE_BLOCK("initialize");
  mScaleFactor = scaleFactor;
  if (!mCamera) return;
  const int top = std::clamp<int>(mSettings.topLevel, 0, 4);
  // Only levels 0 to topLevel are set up, so coarseLevel has to lie within them. With a scale
  // factor of 0.5, level 2 gets a camera scaled by 0.25. The matchers take their radius here,
  // while trackLevel() gets nccSearchRange anew on each call for its border margin, so a changed
  // range needs another initialize().
  for (int level = top; level >= 0; --level) {
    const double s = std::pow(scaleFactor, level);
    mLevelCameras[static_cast<std::size_t>(level)] =
        mCamera->scaled(s, mSettings.useLensDistortionLookup);
    mMatchers[static_cast<std::size_t>(level)].setSearchRadius(static_cast<std::uint8_t>(
        std::max<int>(mSettings.nccSearchRange[static_cast<std::size_t>(level)], 0)));
  }
}

void ImageTargetTrackerImpl::setTargetPose(const std::string& name, const TaggedId& frameId,
                                           const SE3d& pose) {
  const auto found = mRuntimeTable.find(name);
  if (found == mRuntimeTable.end()) return;
  // The seed is read only while the target is not tracked on level 0; a running track does not
  // jump to it.
  found->second->seedPose = pose;
  found->second->seedFrameId = frameId;
  ImageTrackerRuntime& view = mRuntime[name];
  view.seedPose = pose;
  view.seedFrameId = frameId;
}

TargetRuntimeData* ImageTargetTrackerImpl::runtimeData(const std::string& name) {
  const auto found = mRuntimeTable.find(name);
  return found == mRuntimeTable.end() ? nullptr : found->second.get();
}

const ImageTrackerRuntime* ImageTargetTrackerImpl::findRuntime(const std::string& name) const {
  const auto found = mRuntime.find(name);
  return found == mRuntime.end() ? nullptr : &found->second;
}

void ImageTargetTrackerImpl::publish(const TargetRuntimeData& r) {
  ImageTrackerRuntime& view = mRuntime[*r.name];
  view.name = *r.name;
  view.frameId = r.lastFrameId;
  view.tracked = r.levelTracked[0];
  view.pose = r.pose;
  view.inliers = r.inliers[0];
  view.rmse = r.rmse[0];
  // A fresh copy per call, so a table handed out earlier does not change while a reader holds it.
  view.points = std::make_shared<const TrackedPointTable>(r.keypointStates);
}

void ImageTargetTrackerImpl::track(const std::shared_ptr<ZEBVision::GrayImagePyramid>& pyramid,
                                   const TaggedId& frameId,
                                   const std::unordered_map<std::string, bool>& names) {
  // A null pyramid is handled as one without levels: the named targets still pass through
  // trackTarget() and are published with this frame id.
  static const ZEBVision::GrayImagePyramid kEmpty;
  track(pyramid ? *pyramid : kEmpty, frameId, names);
}

void ImageTargetTrackerImpl::track(const ZEBVision::GrayImagePyramid& pyramid,
                                   const TaggedId& frameId,
                                   const std::unordered_map<std::string, bool>& names) {
  ZEB_PROFILE_BLOCK("track");
  for (const std::string& name : mOrder) {
    TargetRuntimeData& r = *mRuntimeTable.at(name);
    // Only the presence of the name counts; the bool stored with it is not read.
    if (names.find(name) == names.end()) {
      r.resetResults();
      continue;
    }
    trackTarget(r, pyramid, frameId);
  }
}

void ImageTargetTrackerImpl::catchUp(
    const std::string& name,
    const std::vector<PastFrame<std::shared_ptr<const ZEBVision::GrayImagePyramid>>>& frames) {
  ZEB_PROFILE_BLOCK("catchUp");
  const auto found = mRuntimeTable.find(name);
  if (found == mRuntimeTable.end()) return;
  TargetRuntimeData& r = *found->second;
  if (r.levelTracked[0]) return;
  // The frames must come oldest first. With a seed of frame 10, frame 9 is skipped; if 10 is found
  // and 11 is lost, the seed stands at 10 and frame 12 is searched for with a gap of 2.
  for (const auto& frame : frames) {
    if (!frame.picture || frame.frameId.value < r.seedFrameId.value) continue;
    trackTarget(r, *frame.picture, frame.frameId);
    // Each frame tracked moves the seed on, so that a frame lost on the way
    // is bridged from the last one found, its search widened by the gap.
    if (r.levelTracked[0]) setTargetPose(name, frame.frameId, r.pose);
  }
}

void ImageTargetTrackerImpl::trackTarget(TargetRuntimeData& r,
                                         const ZEBVision::GrayImagePyramid& pyramid,
                                         const TaggedId& frameId) {
  const std::string& name = *r.name;
  const int top = std::clamp<int>(mSettings.topLevel, 0, 4);
  SE3d pose;
  const bool usable = pyramid.getImages().size() > static_cast<std::size_t>(top) &&
                      !pyramid.getImage(static_cast<std::size_t>(top)).empty();
  // Taken now because the level loop rewrites levelTracked[0], and the checks after it must know
  // how this frame began.
  const bool seeded = !r.levelTracked[0];
  // A seed made frames ago (a detection slower than the frame period) is
  // searched for from the top level, the search widened by the frames
  // since.
  const std::int64_t late = seeded ? frameId.value - r.seedFrameId.value : 0;
  const int widening = static_cast<int>(std::clamp<std::int64_t>(late, 0, kMaxSeedWidening));
  const bool started = usable && estimateInitialPose(pyramid, frameId, r, pose);
  if (!pendingKeypointStates.empty()) {
    // The moved-from table is cleared explicitly because its content is unspecified, and the
    // emptiness test above decides on the next call.
    r.keypointStates = std::move(pendingKeypointStates);
    pendingKeypointStates.clear();
  }
  r.prepare(top);
  // The pose this track continues, saved for preferBetterMirror() to compare with.
  mReference = seeded ? r.seedPose : r.pose;
  int start = top;
  // For a continued track estimateInitialPose() has already matched the coarse level, so the same
  // top level is not repeated; a seed without a gap skips it too. When the coarse pass failed, the
  // top level gets another try from the pose it left.
  if (mSettings.motionPredictionEnabled && started && widening == 0 &&
      mSettings.topLevel == mSettings.coarseLevel)
    start = top - 1;
  // A level that fails leaves pose as it was, and the next finer one still tries from there. Only
  // level 0 decides whether the target is tracked.
  for (int level = start; usable && level >= 0; --level) {
    const std::size_t l = static_cast<std::size_t>(level);
    int range = mSettings.nccSearchRange[l];
    if (widening > 0 && level == top) {
      // A range of 5 and a widening of 2 search 15 pixels around the projection.
      range = std::max(range, 0) * (1 + widening);
      useWideSearch(level, range);
    }
    r.levelTracked[l] = trackLevel(r, level, mLevelCameras[l], pyramid.getImage(l), range, pose);
    // Hands the following levels and targets back to their regular matchers.
    mWideLevel = -1;
    if (r.levelTracked[l])
      mLastMessage = fmt::format("Succeeded tracking on level {}, inliers {}, rmse {}", level,
                                 r.inliers[l], r.rmse[l]);
  }
  r.lastFrameId = frameId;
  if (r.levelTracked[0] && seeded && !seedVerified(r, pose)) {
    mLastMessage = fmt::format("The seed of {} did not verify: the track left it", name);
    r.levelTracked[0] = false;
  }
  // r.pose is still the last frame's here, so the turn is measured between two frames; it must not
  // be overwritten before this test.
  if (r.levelTracked[0] && !seeded && normalTurn(r.pose, pose) > mSettings.maxFrameTurn) {
    mLastMessage = fmt::format("The plane of {} turned too far in one frame", name);
    r.levelTracked[0] = false;
  }
  if (r.levelTracked[0]) {
    r.pose = pose;
    if (mSettings.motionPredictionEnabled && mMotionPredictor) {
      const auto& t = *r.target;
      const std::vector<Eigen::Vector3d> corners = {{t.planeRect[0], t.planeRect[1], 0.0},
                                                    {t.planeRect[2], t.planeRect[1], 0.0},
                                                    {t.planeRect[2], t.planeRect[3], 0.0},
                                                    {t.planeRect[0], t.planeRect[3], 0.0}};
      mMotionPredictor->updateTargetTemplate(pyramid, name, pose, corners, frameId);
    }
  } else {
    // A lost target starts from its seed again on the next frame, with the search widened by the
    // frames since that seed. The error reported is the pixel limit in normalised units: 2 pixels
    // at a focal length of 400 give 0.005.
    r.pose = SE3d();
    r.resetResults();
    r.rmse[0] = mSettings.maxRmseInPixel * mLevelCameras[0].inverseFocal.x();
  }
  publish(r);
}

void ImageTargetTrackerImpl::useWideSearch(int level, int radius) {
  const auto r = static_cast<std::uint8_t>(std::clamp(radius, 0, 127));
  // The radius is set again only when it differs or no search disc exists yet.
  if (!mWideMatcher.searchDisc() || mWideMatcher.radius() != r) mWideMatcher.setSearchRadius(r);
  mWideLevel = level;
}

bool ImageTargetTrackerImpl::seedVerified(const TargetRuntimeData& r, const SE3d& pose) const {
  // The levels search only near the seed's projection, so a correct seed
  // ends near it; a track that turned far away settled on another pose
  // that explains some of the matches (a wrong seed can reach a mirrored
  // tilt with many inliers).
  return r.seedPose.rotation.angularDistance(pose.rotation) <= mSettings.maxSeedTurn;
}

bool ImageTargetTrackerImpl::estimateInitialPose(const ZEBVision::GrayImagePyramid& pyramid,
                                                 const TaggedId& frameId, TargetRuntimeData& r,
                                                 SE3d& pose) {
  // A seed is taken without looking at the image; the level loop and seedVerified() test it
  // afterwards.
  if (!r.levelTracked[0]) {
    pose = r.seedPose;
    return true;
  }
  pose = r.pose;
  const int coarse = std::clamp<int>(mSettings.coarseLevel, 0, 4);
  const std::size_t c = static_cast<std::size_t>(coarse);
  if (pyramid.getImage(c).empty()) return false;
  // trackLevel() reads candidateFactor from the shared settings, so the coarse value is swapped in
  // for these calls. No return may come before the line that restores it, or later levels would
  // run with the coarse value.
  const std::uint8_t factor = mSettings.candidateFactor;
  mSettings.candidateFactor = mSettings.coarseCandidateFactor;
  bool ok = trackLevel(r, coarse, mLevelCameras[c], pyramid.getImage(c),
                       mSettings.nccSearchRange[c], pose);
  // Second try after a failed match: pose is still the last frame's, and the predictor moves it by
  // the aligned image motion. The level count is tested first, so estimate() is asked only when
  // the pyramid holds its level. If this try fails too, the predicted pose remains the start for
  // the level loop.
  if (!ok && mSettings.motionPredictionEnabled && mMotionPredictor &&
      pyramid.getImages().size() > mMotionPredictor->level() &&
      mMotionPredictor->estimate(pyramid, *r.name, r.pose, frameId, false)) {
    pose = mMotionPredictor->templateAt(*r.name)->predictedPose;
    ok = trackLevel(r, coarse, mLevelCameras[c], pyramid.getImage(c), mSettings.nccSearchRange[c],
                    pose);
  }
  mSettings.candidateFactor = factor;
  return ok;
}

bool ImageTargetTrackerImpl::trackLevel(TargetRuntimeData& r, int level, const Camera& camera,
                                        const ZEBVision::GrayImage& image, int searchRange,
                                        SE3d& pose) {
  ZEB_PROFILE_BLOCK("trackLevel");
  if (level < 0 || level > 4 || image.empty() || r.target == nullptr) return false;
  const std::size_t l = static_cast<std::size_t>(level);
  const ImageTargetTrackableData& target = *r.target;
  const std::uint64_t maxPts =
      static_cast<std::uint64_t>(std::max(mSettings.maxPointsToTrack[l], 0));
  // With 100 points wanted and a factor of 4, about 400 searches are allowed and 200 candidates
  // may fall outside the view. An earlyStopFraction of 0.2 gives up after more than 100 candidates
  // when fewer than 20 have matched.
  const std::uint64_t attemptLimit = mSettings.candidateFactor * maxPts;
  const std::uint64_t rejectLimit = (mSettings.candidateFactor * maxPts) >> 1;
  const std::uint64_t lowMatchLimit =
      static_cast<std::uint64_t>(mSettings.earlyStopFraction * static_cast<double>(maxPts));
  std::uint64_t attempts = 0, rejected = 0;
  std::vector<std::uint64_t> matchedIds;
  std::vector<Eigen::Vector2d> matchedPoints;
  matchedIds.reserve(r.candidates[0].size());
  matchedPoints.reserve(r.candidates[0].size());
  LevelCounters& counters = r.counters[l];
  // Room for the search radius and half of the 8x8 patch, with one pixel to spare.
  const double margin = searchRange + 5;

  for (const std::int64_t candidate : r.candidates[l]) {
    const std::uint64_t id = static_cast<std::uint64_t>(candidate);
    if (matchedIds.size() >= maxPts) break;
    if (attempts + rejected > maxPts && matchedIds.size() < lowMatchLimit) break;
    KeypointState& state = r.keypointStates[static_cast<std::int64_t>(id)];
    const auto kp = target.keypoints.find(TaggedId{static_cast<std::int64_t>(id), 255});
    if (kp != target.keypoints.end()) {
      const Eigen::Vector3d X(kp->second.objectPoint.x(), kp->second.objectPoint.y(), 0.0);
      const Eigen::Vector3d Xc = pose * X;
      if (Xc.z() < 0.0) {
        ++rejected;
        ++counters.behindCamera;
      } else {
        const Eigen::Vector2d uv = camera.project(Xc);
        // Border test in double: trunc(u) in [m, W - m) exactly when u in [m, W - m).
        if (!(uv.x() >= margin && uv.x() < image.width() - margin && uv.y() >= margin &&
              uv.y() < image.height() - margin)) {
          // A projection that is NaN also lands here, since the border test is negated.
          ++rejected;
          ++counters.outsideImage;
        } else {
          const auto m = findCorrespondence(r, camera, image, id, uv, pose, level);
          ++attempts;
          // The failure score of -1 is turned away by a threshold above it. NaN would pass the
          // comparison, so finiteness is tested separately.
          if (mSettings.nccMinThreshold > m[2] || !std::isfinite(m[2])) {
            ++counters.nccRejected;
            state.states[l] = kKeypointNccRejected;
          } else {
            matchedIds.push_back(id);
            matchedPoints.emplace_back(m[0], m[1]);
            state.positions[l] = {m[0], m[1]};
            state.scores[l] = m[2];
          }
        }
      }
    }
    if (attempts > attemptLimit || rejected > rejectLimit) break;
  }
  const std::uint64_t minInliers =
      static_cast<std::uint64_t>(std::max(mSettings.minInliersForGoodTrack[l], 0));
  // There must be more matches than the minimum, not just as many: a minimum of 8 asks for 9. With
  // too few, updatePose() is not called and does not touch the record's inliers and error.
  const bool result =
      matchedIds.size() > minInliers && updatePose(r, matchedIds, matchedPoints, level, pose);
  if (result && level == 0) preferBetterMirror(r, matchedIds, matchedPoints, pose);
  mLastMessage = result ? fmt::format("Stat (GOOD, {}) : {}, {}, {}, {}, {}", level,
                                      matchedIds.size(), counters.nccRejected, counters.patchFailed,
                                      counters.behindCamera, counters.outsideImage)
                        : fmt::format("Stat (Failure {}) : {}, {}, {}, {}, {}", level,
                                      matchedIds.size(), counters.nccRejected, counters.patchFailed,
                                      counters.behindCamera, counters.outsideImage);
  return result;
}

// Steps one reference pixel right and down on the target plane and sees how far the projection
// moves; the inverse of that 2x2 matrix tells how far to step in the reference for one image
// pixel. Moves of (2, 0) and (0, 2) give a determinant of 4 and steps of 0.5. The projected point
// must belong to the same keypoint, pose and camera.
bool ImageTargetTrackerImpl::computePatchWarp(const ImageTargetTrackableData& target,
                                              const Camera& camera, std::uint64_t id,
                                              const Eigen::Vector2d& projected, const SE3d& pose,
                                              PatchWarp& warp, double& determinant) const {
  const auto kp = target.keypoints.find(TaggedId{static_cast<std::int64_t>(id), 255});
  if (kp == target.keypoints.end() || kp->second.levelPoints.empty()) return false;
  const Eigen::Vector2d q0 = kp->second.levelPoints[0];
  const Eigen::Vector2d a =
      camera.project(pose * planePoint(target, q0 + Eigen::Vector2d(1.0, 0.0))) - projected;
  const Eigen::Vector2d b =
      camera.project(pose * planePoint(target, q0 + Eigen::Vector2d(0.0, 1.0))) - projected;
  determinant = a.x() * b.y() - a.y() * b.x();
  // Zero or less means the plane is seen edge-on or mirrored, which gives no usable patch; the
  // negated test also catches NaN.
  if (!(determinant > 0.0) || !std::isfinite(determinant)) return false;
  warp.stepX = {b.y() / determinant, -a.y() / determinant};
  warp.stepY = {-b.x() / determinant, a.x() / determinant};
  return std::isfinite(warp.stepX[0]) && std::isfinite(warp.stepX[1]) &&
         std::isfinite(warp.stepY[0]) && std::isfinite(warp.stepY[1]);
}

std::array<double, 3> ImageTargetTrackerImpl::findCorrespondence(
    TargetRuntimeData& r, const Camera& camera, const ZEBVision::GrayImage& image, std::uint64_t id,
    const Eigen::Vector2d& projected, const SE3d& pose, int level) {
  ZEB_PROFILE_BLOCK("findCorrespondence");
  constexpr std::array<double, 3> kFail{-1.0, -1.0, -1.0};
  const ImageTargetTrackableData& target = *r.target;
  PatchWarp warp;
  double det = 0.0;
  if (!computePatchWarp(target, camera, id, projected, pose, warp, det)) return kFail;
  const std::vector<double>& S = target.levelFactors.squaredScales;
  if (S.empty()) return kFail;
  // The determinant is the image area covered by one reference pixel, and it selects the reference
  // level to sample.
  const std::size_t chosen = referenceLevelForDeterminant(det, S);
  const auto kp = target.keypoints.find(TaggedId{static_cast<std::int64_t>(id), 255});
  // kp needs no end test, since computePatchWarp() has already found the same id.
  if (chosen >= target.pyramid.size() || chosen >= kp->second.levelPoints.size() ||
      chosen >= target.levelFactors.scales.size()) {
    mLastMessage = fmt::format("Estimated level is wrong. {}", chosen);
    return kFail;
  }
  const double s = target.levelFactors.scales[chosen];
  // The steps are in pixels of reference level 0; at a scale of 0.5 a step of 2 becomes 1 on the
  // chosen level.
  for (double& v : warp.stepX) v *= s;
  for (double& v : warp.stepY) v *= s;
  warp.centre = {kp->second.levelPoints[chosen].x(), kp->second.levelPoints[chosen].y()};
  if (!extractWarpedPatch8x8(mTemplateBuffer.data(), target.pyramid[chosen], warp)) {
    ++r.counters[static_cast<std::size_t>(level)].patchFailed;
    return kFail;
  }
  // Casting NaN or a double beyond the 64-bit range is undefined, so such a limit becomes 0.
  const double limit = mSettings.minPatchVariance;
  const std::int64_t minVariance =
      (limit > -9.2e18 && limit < 9.2e18) ? static_cast<std::int64_t>(limit) : 0;
  // The wide matcher serves only the level trackTarget() has marked for a late seed.
  Patch8x8Matcher& matcher =
      level == mWideLevel ? mWideMatcher : mMatchers[static_cast<std::size_t>(level)];
  const PatchMatch m =
      matcher.run(mTemplateBuffer.data(), image, {projected.x(), projected.y()}, minVariance);
  if (m.x < 0) return kFail;
  return {double(m.x), double(m.y), m.score};
}

void ImageTargetTrackerImpl::preferBetterMirror(TargetRuntimeData& r,
                                                const std::vector<std::uint64_t>& matchedIds,
                                                const std::vector<Eigen::Vector2d>& matchedPoints,
                                                SE3d& pose) {
  ZEB_PROFILE_BLOCK("preferBetterMirror");
  const Camera& camera = mLevelCameras[0];
  const ImageTargetTrackableData& target = *r.target;
  std::vector<Eigen::Vector3d> points;
  std::vector<Eigen::Vector2d> normalised;
  for (std::size_t i = 0; i < matchedIds.size(); ++i) {
    const auto& kp = target.keypoints.at(TaggedId{static_cast<std::int64_t>(matchedIds[i]), 255});
    points.emplace_back(kp.objectPoint.x(), kp.objectPoint.y(), 0.0);
    normalised.push_back(camera.undistort(matchedPoints[i]));
  }
  const double limit = std::pow(mSettings.maxRmseInPixel * camera.inverseFocal.x(), 2);
  // Inliers and their mean squared error at a pose.
  const auto fit = [&](const SE3d& p, std::uint64_t& count) {
    double sum = 0.0;
    count = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const Eigen::Vector3d Xc = p * points[i];
      const double e =
          (Eigen::Vector2d(Xc.x() / Xc.z(), Xc.y() / Xc.z()) - normalised[i]).squaredNorm();
      if (Xc.z() > 0.0 && e < limit) ++count, sum += e;
    }
    return count > 0 ? sum / double(count) : DBL_MAX;
  };
  // The other pose: the plane's normal mirrored about the line of sight to
  // its centre, the in-plane directions seen across it kept.
  const Eigen::Vector3d v = pose.translation.normalized();
  // D reflects along the line of sight, and flipping the third axis brings the determinant back to
  // +1, so M is a rotation. For a target straight ahead, a normal of (0.6, 0, 0.8) becomes (-0.6,
  // 0, 0.8).
  const Eigen::Matrix3d D = Eigen::Matrix3d::Identity() - 2.0 * v * v.transpose();
  const Eigen::Matrix3d M =
      D * pose.rotationMatrix() * Eigen::Vector3d(1.0, 1.0, -1.0).asDiagonal();
  const SE3d mirrored(Eigen::Quaterniond(M).normalized(), pose.translation);
  // Refined with the same settings as in updatePose(), so that each pose is judged at its own best
  // fit.
  ZEBVision::PoseOptimizer<double> optimizer(
      mirrored, ZEBVision::Huber<double>(double(1e-31f)), 5, 10,
      0.1 * mSettings.maxRmseInPixel * camera.inverseFocal.x(), 1e-9, true);
  optimizer.refine(points, normalised, mirrored);
  std::uint64_t count = 0, otherCount = 0;
  const double error = fit(pose, count), other = fit(optimizer.pose, otherCount);
  // Clearly better, or as good and nearer the pose it continues (the last
  // frame's or the seed): the two are told apart by their errors only when
  // the plane is seen large enough.
  const bool better = otherCount >= count && other < kClearlyBetter * error;
  // With an error of 1.0, another error of 0.7 wins outright, 1.1 wins only when its normal lies
  // nearer to that of mReference, and 1.3 loses. Either way it needs at least as many inliers.
  const bool nearer = otherCount >= count && other < error / kClearlyBetter &&
                      normalTurn(mReference, optimizer.pose) < normalTurn(mReference, pose);
  if (!better && !nearer) return;
  SE3d switched = optimizer.pose;
  // Run again so that inliers, rmse and point states in the record describe the pose switched to.
  if (updatePose(r, matchedIds, matchedPoints, 0, switched)) pose = switched;
}

bool ImageTargetTrackerImpl::updatePose(TargetRuntimeData& r,
                                        const std::vector<std::uint64_t>& matchedIds,
                                        const std::vector<Eigen::Vector2d>& matchedPoints,
                                        int level, SE3d& pose) {
  ZEB_PROFILE_BLOCK("updatePose");
  const std::size_t l = static_cast<std::size_t>(level);
  if (matchedIds.empty()) {
    r.inliers[l] = 0;
    r.rmse[l] = DBL_MAX;
    return false;
  }
  const Camera& camera = mLevelCameras[l];
  const ImageTargetTrackableData& target = *r.target;
  std::vector<Eigen::Vector3d> points;
  std::vector<Eigen::Vector2d> normalised;
  points.reserve(matchedIds.size());
  normalised.reserve(matchedIds.size());
  for (std::size_t i = 0; i < matchedIds.size(); ++i) {
    const auto& kp = target.keypoints.at(TaggedId{static_cast<std::int64_t>(matchedIds[i]), 255});
    points.emplace_back(kp.objectPoint.x(), kp.objectPoint.y(), 0.0);
    // Normalised coordinates do not depend on the level's image size, so a pose found on a coarse
    // level serves the finer ones directly.
    normalised.push_back(camera.undistort(matchedPoints[i]));
  }
  const double invF = camera.inverseFocal.x();
  ZEBVision::PoseOptimizer<double> optimizer(pose, ZEBVision::Huber<double>(double(1e-31f)), 5, 10,
                                             0.1 * mSettings.maxRmseInPixel * invF, 1e-9, true);
  optimizer.refine(points, normalised, pose);
  const SE3d P = optimizer.pose;
  // Squared to match e below: 2 pixels at a focal length of 400 are 0.005, which gives a limit of
  // 0.000025.
  const double limit = std::pow(mSettings.maxRmseInPixel * invF, 2);
  std::uint64_t count = 0;
  double sum = 0.0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Eigen::Vector3d Xc = P * points[i];
    const double e =
        (Eigen::Vector2d(Xc.x() / Xc.z(), Xc.y() / Xc.z()) - normalised[i]).squaredNorm();
    KeypointState& state = r.keypointStates[static_cast<std::int64_t>(matchedIds[i])];
    state.errors[l] = e;
    // An error that is NaN fails this comparison and makes the point an outlier.
    if (e < limit) {
      ++count;
      sum += e;
      state.states[l] = kKeypointInlier;
    } else {
      state.states[l] = kKeypointOutlier;
    }
  }
  r.inliers[l] = count;
  if (count == 0) {
    r.rmse[l] = DBL_MAX;
    return false;
  }
  // Taken over the inliers only, in normalised units rather than pixels; the return above keeps
  // the count from being zero.
  r.rmse[l] = std::sqrt(sum / static_cast<double>(count));
  // The record's inliers and rmse are already written here, even for a pose that is then refused.
  // The caller's pose changes only when ok holds, which lets a failed level pass its start pose
  // on.
  const bool ok =
      count > static_cast<std::uint64_t>(std::max(mSettings.minInliersForGoodTrack[l], 0)) &&
      P.translation.allFinite() && P.rotation.coeffs().allFinite();
  if (ok) pose = P;
  return ok;
}

}  // namespace ZEBSDK
