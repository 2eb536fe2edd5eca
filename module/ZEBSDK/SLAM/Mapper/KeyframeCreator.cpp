/*
 * Turns a tracked frame into a keyframe of the map and grows the map from it. createFromFrame()
 * inserts the keyframe with its detected corners, then links it to existing map points, and last
 * triangulates new points from corners that no observation covers. The two later steps are coupled
 * through mObservedMask, a level 1 image in which addObservation() marks observed places and
 * addNewMapPointsFast() looks corners up. createAndAddFromKnownPoints() is the other way in, for
 * points whose positions are given. Methods that lock mMapMutex do so themselves, so their caller
 * must not hold it.
 */
#include "ZEBSDK/SLAM/Mapper/KeyframeCreator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "ZEBSDK/SLAM/Common/MapHelper.h"
#include "ZEBSDK/SLAM/Mapper/MapPointMatcher.h"
#include "ZEBVision/Feature/OrientedDescriptor.h"
#include "ZEBVision/Image/Drawing.h"
#include "ZEBVision/Image/ImageOP.h"
#include "config/Profiler.h"

namespace ZEBSDK::SLAM {
namespace {

using SE3d = ZEBVision::SE3<double>;

constexpr std::uint8_t kSearchRadius = 5;
constexpr double kMinMatchScore = 0.7;
constexpr DepthRange kNewPointDepthRange{0.3, 1.5};
constexpr std::size_t kNewPointNeighbors = 3;  // the new keyframe and two others
constexpr double kMaxMeanReprojectionPixels = 2.0;

// (int)(v + 0.5), truncated toward zero; false when that is not an int.
bool roundPixel(double v, std::int32_t& out) {
  // Casting a double outside the int range is undefined, so the range is tested first, and NaN
  // fails the test as well. Truncation makes column 0 wider than the others: -1.2 becomes -0.7 and
  // then 0, while -1.6 becomes -1.
  const double r = v + 0.5;
  if (!(r > -2147483648.0 && r < 2147483647.0)) return false;
  out = static_cast<std::int32_t>(r);
  return true;
}

Keyframe::Keypoint keypointOf(const KeyframeCreator::Corner& corner) {
  Keyframe::Keypoint k;
  k.mPosition = corner.position;
  k.mScore = static_cast<double>(corner.score);
  k.mFromKnownPoint = 0;
  k.mDescriptors.assign(corner.descriptors.begin(), corner.descriptors.end());
  return k;
}

// Scale of level 1 relative to level 0.
double levelOneScale(const ZEBVision::GrayImagePyramid& pyramid) {
  // A pyramid with a single scale has no level 1 to ask, so the downsampling factor stands in.
  return pyramid.getScales().size() > 1 ? pyramid.getScale(1) : pyramid.getDownSamplingFactor();
}

// A lock on the map mutex, or none when the creator was given none.
std::unique_lock<std::mutex> lockMap(std::mutex* mutex) {
  return mutex != nullptr ? std::unique_lock<std::mutex>(*mutex) : std::unique_lock<std::mutex>();
}

// The depth is not checked here. A depth of zero gives an infinite or NaN result, which the
// negated error test in addNewMapPointsFast() rejects.
Eigen::Vector2d normalisedProjection(const SE3d& pose, const Eigen::Vector3d& X) {
  const Eigen::Vector3d Y = pose * X;
  return Eigen::Vector2d(Y.x() / Y.z(), Y.y() / Y.z());
}

}  // namespace

KeyframeCreator::KeyframeCreator(std::shared_ptr<const CameraModel> camera, std::mutex* mapMutex)
    : mCamera(std::move(camera)), mMapMutex(mapMutex) {
  mTriangulationSettings.mMaxIterations = 3;
  mTriangulationSettings.mMinParallaxDegrees = 1.0;
  mTriangulationSettings.mMinBaselineSquared = 1e-4;
  // Five pixels expressed in normalised image units: with a focal length of 600 this is 5 / 600,
  // about 0.0083. Without a camera the value is not used, because addNewMapPointsFast() returns
  // before it triangulates.
  mTriangulationSettings.mTolerance = mCamera ? 5.0 * mCamera->inverseFocal.x() : 0.0;
  mTriangulationSettings.mConvergenceThreshold = 1e-7;
  mMatcher = std::make_unique<Patch8x8Matcher>();
  mMatcher->setCamera(mCamera);
  mMatcher->setSearchRadius(kSearchRadius);
  mPatternTable = std::make_unique<ZEBVision::DescriptorPatternTable>();
  ZEBVision::MultiScaleCornerExtractor::initOrientation(*mPatternTable, false);
}

// Returns a reference to the extractor's own list, or to mNoCorners on an empty image or a failed
// extraction. The next extraction may overwrite that list, so callers copy the corners into
// keypoints before they detect again. The extractor is made on first use and takes the grid
// settings at that moment.
const std::vector<KeyframeCreator::Corner>& KeyframeCreator::detectCorners(
    const ZEBVision::GrayImagePyramid& pyramid) {
  ZEB_PROFILE_BLOCK("detectCorners");
  const ZEBVision::GrayImage& image = pyramid.getImage(0);
  if (image.empty()) return mNoCorners;
  if (!mCornerExtractor) {
    auto extractor = std::make_unique<ZEBVision::MultiScaleCornerExtractor>();
    extractor->gridCols = mGridColumns;
    extractor->gridRows = mGridRows;
    extractor->expectedCorners = mExpectedCorners;
    extractor->setMinCornerDistance(mMinCornerDistance);
    // Negative grid sizes count as 0, since a cast to unsigned would turn them into huge numbers.
    // A grid of 8 by 6 has 48 bins, so 40 expected corners set the message; extraction goes ahead
    // regardless.
    if (mExpectedCorners <
        std::uint64_t(std::max(mGridColumns, 0)) * std::uint64_t(std::max(mGridRows, 0)))
      mLastMessage = "The expected number of corners is fewer than the number of grid bins";
    mCornerExtractor = std::move(extractor);
    // Forgetting the size forces the check below to lay out the grid for the new extractor.
    mGridSize = {};
  }
  // The grid is laid out for one frame size; a new size needs a new layout.
  if (image.size() != mGridSize) {
    const std::int32_t size[2] = {image.width(), image.height()};
    const std::int32_t margin[2] = {0, 0};
    mCornerExtractor->configureGrid(size, margin);
    mGridSize = image.size();
  }
  // A failed extraction leaves the last frame's corners in the extractor.
  if (!mCornerExtractor->extract(image, 2, false, nullptr, pyramid.getDownSamplingFactor()))
    return mNoCorners;
  return mCornerExtractor->corners;
}

// Computes the descriptor on level 0 at the rounded pixel. On false the callers drop the
// observation or the new point, so neither enters the map without a descriptor.
bool KeyframeCreator::descriptorAt(const Keyframe& keyframe, const Eigen::Vector2d& pixel,
                                   Descriptor& descriptor) const {
  if (!keyframe.mImagePyramid) return false;
  const ZEBVision::GrayImage& image = keyframe.mImagePyramid->getImage(0);
  std::int32_t p[2];
  if (image.empty() || !roundPixel(pixel.x(), p[0]) || !roundPixel(pixel.y(), p[1])) return false;
  return ZEBVision::computeOrientedDescriptor(*mPatternTable, image, p, descriptor);
}

// Links the keyframe to map points that already exist, from two sources: the tracker's inliers,
// and a search among the points of neighbouring keyframes. Returns the ids of the observations
// added. The caller must not hold mMapMutex, because it is locked here for the inserts.
std::vector<TaggedId> KeyframeCreator::addObservation(Map& map, Keyframe& keyframe,
                                                      const TrackResult& tracked) {
  ZEB_PROFILE_BLOCK("addObservation");
  std::vector<TaggedId> added;
  if (map.mMapPoints.empty()) return added;

  std::vector<TaggedId> neighbors =
      findNeighborKeyframes(map, keyframe.mPose, mNeighborAngle, mNeighborDistance);
  // A limit of 0 leaves the list uncut.
  if (mMaxNeighborKeyframes != 0 && neighbors.size() > mMaxNeighborKeyframes)
    neighbors.resize(mMaxNeighborKeyframes);
  IdSet candidates = findNeighborMapPoints(map, neighbors, mMaxNeighborKeyframes);
  // Points the tracker already matched leave the search, otherwise one point could get two
  // observations in this keyframe. Outliers stay in and get a second chance.
  for (const MapPointCorrespondence& c : tracked.mCorrespondences)
    if (c.mInlier != 0) candidates.erase(c.mMapPoint.mId);

  std::vector<MapPointMatch> matches;
  {
    ZEB_PROFILE_BLOCK("FindMatches");
    if (!candidates.empty()) matches = searchMapPoints(*mMatcher, map, candidates, keyframe);
  }

  std::size_t fromTracker = 0, fromSearch = 0;
  {
    ZEB_PROFILE_BLOCK("AddNewObservation");
    const std::unique_lock<std::mutex> lock = lockMap(mMapMutex);
    const auto add = [&](const TaggedId& pointId, const Eigen::Vector2d& pixel,
                         const Eigen::Vector2d& normalized) {
      Descriptor descriptor;
      // The descriptor comes before the insert, so a failure here leaves nothing half made in the
      // map.
      if (!descriptorAt(keyframe, pixel, descriptor)) return false;
      const TaggedId id = map.insertObservation(keyframe.mId, pointId, pixel, normalized);
      if (Observation* observation = map.findObservation(id))
        observation->mDescriptors.assign(1, descriptor);
      added.push_back(id);
      return true;
    };
    for (const MapPointCorrespondence& c : tracked.mCorrespondences)
      if (c.mInlier != 0 && add(c.mMapPoint.mId, c.mPixel, c.mNormalized)) ++fromTracker;
    // Search matches carry just a pixel position, and the camera is needed to normalise it;
    // without one they are dropped. The tracker's correspondences bring their normalised position
    // along.
    if (mCamera)
      for (const MapPointMatch& m : matches)
        if (add(m.mMapPointId, m.mTargetPosition, mCamera->undistort(m.mTargetPosition)))
          ++fromSearch;
    // Runs under the lock taken above and takes none itself, as it looks the observations up in
    // the map.
    refreshObservedMask(map, keyframe, added);
  }
  mLastMessage = fmt::format(
      "Newly added observations from tracker {}, from additional map searching {}, "
      "final new obs {}",
      fromTracker, fromSearch, added.size());
  return added;
}

// Paints a block of 3 by 3 mask pixels around each observation, at level 1 scale. With a scale of
// 0.5, an observation at (101, 60) becomes (51, 30) and marks columns 50 to 52 and rows 29 to 31.
// Ids that the map does not know are skipped.
void KeyframeCreator::refreshObservedMask(const Map& map, const Keyframe& keyframe,
                                          const std::vector<TaggedId>& observations) {
  const ZEBVision::GrayImage* level1 =
      keyframe.mImagePyramid ? &keyframe.mImagePyramid->getImage(1) : nullptr;
  if (level1 == nullptr || level1->empty()) {
    // Without a level 1 nothing can be marked; an empty mask offers no
    // corner to the new-point step.
    mObservedMask = {};
    return;
  }
  // Made for the first keyframe and kept; made again only for another size.
  if (mObservedMask.empty() || mObservedMask.size() != level1->size()) {
    mObservedMask = ZEBVision::GrayImage(level1->size());
  } else {
    // Cleared row by row, so nothing is assumed about rows lying next to each other in memory.
    for (std::int32_t y = 0; y < mObservedMask.height(); ++y)
      std::memset(mObservedMask.row(y), 0, std::size_t(mObservedMask.width()));
  }
  const double s = levelOneScale(*keyframe.mImagePyramid);
  const std::int32_t W = mObservedMask.width(), H = mObservedMask.height();
  for (const TaggedId& id : observations) {
    const Observation* observation = map.findObservation(id);
    if (observation == nullptr) continue;
    std::int32_t x = 0, y = 0;
    if (!roundPixel(s * observation->mPixel.x(), x) || !roundPixel(s * observation->mPixel.y(), y))
      continue;
    // The centre must be at least one pixel inside the border, or the block would write outside
    // the mask. In a mask 320 wide, x may run from 1 to 318.
    if (!(x > 0 && x < W - 1 && y > 0 && y < H - 1)) continue;
    for (std::int32_t dy = -1; dy <= 1; ++dy)
      for (std::int32_t dx = -1; dx <= 1; ++dx) mObservedMask(x + dx, y + dy)[0] = 255;
  }
}

// Gives the keyframe its detected corners first and the projected known points after them, the
// latter told apart by mFromKnownPoint and a score of 1. Unlike createFromFrame() it does not lock
// mMapMutex, so the caller has to see to exclusive access. Points behind the camera or outside the
// image are left out, and the keyframe is returned even if none remain.
TaggedId KeyframeCreator::createAndAddFromKnownPoints(Map& map, const SLAMFrameData& frame,
                                                      const SE3d& pose,
                                                      const std::vector<KnownPoint>& points) {
  ZEB_PROFILE_BLOCK("createAndAddFromKnownPoints");
  if (!mCamera || !frame.mImagePyramid) return TaggedId::none();
  const TaggedId keyframeId = map.insertKeyframe(pose, frame.mImagePyramid);
  Keyframe& keyframe = map.keyframe(keyframeId);
  for (const Corner& corner : detectCorners(*frame.mImagePyramid))
    keyframe.mKeypoints.push_back(keypointOf(corner));

  const ZEBVision::GrayImage& image = frame.mImagePyramid->getImage(0);
  const double W = image.width(), H = image.height();
  for (const KnownPoint& point : points) {
    const Eigen::Vector3d X = pose * point.mPosition;
    if (X.z() < 0.0) continue;
    // With a width of 640, x = 639.4 is kept as column 639 and x = 639.6 is dropped as column 640;
    // x = -1.4 still counts as column 0.
    const Eigen::Vector2d pixel = mCamera->project(X);
    // Truncation of pixel + 0.5 lands in [0, W) exactly when this holds; a
    // point at depth 0 has no finite pixel and fails it.
    if (!(pixel.x() + 0.5 > -1.0 && pixel.x() + 0.5 < W && pixel.y() + 0.5 > -1.0 &&
          pixel.y() + 0.5 < H))
      continue;
    const TaggedId pointId = map.insertMapPoint(point.mPosition, true);
    const TaggedId observationId =
        map.insertObservation(keyframeId, pointId, pixel, mCamera->undistort(pixel));
    // The point and its observation refer to each other, so these ids can be filled in only after
    // both inserts.
    if (MapPoint* mapPoint = map.findMapPoint(pointId)) {
      mapPoint->mReferenceKeyframeId = keyframeId;
      mapPoint->mReferenceObservationId = observationId;
    }
    if (Observation* observation = map.findObservation(observationId))
      observation->mDescriptors = point.mDescriptors;
    Keyframe::Keypoint keypoint;
    keypoint.mPosition = pixel;
    keypoint.mScore = 1.0;
    keypoint.mFromKnownPoint = 1;
    keypoint.mDescriptors = point.mDescriptors;
    keyframe.mKeypoints.push_back(std::move(keypoint));
  }
  return keyframeId;
}

// Observations are drawn after the keypoints, so where both fall on one pixel the red cross lies
// on top. The map is read without a lock.
ZEBVision::RGBImage KeyframeCreator::drawKeyframe(const Map& map, const Keyframe& keyframe) const {
  if (!keyframe.mImagePyramid) return {};
  ZEBVision::RGBImage image = ZEBVision::convertGrayToRGB(keyframe.mImagePyramid->getImage(0));
  const auto mark = [&](const Eigen::Vector2d& p, ZEBVision::RGBPixel colour) {
    std::int32_t x = 0, y = 0;
    if (roundPixel(p.x(), x) && roundPixel(p.y(), y))
      ZEBVision::drawCross(image, {x, y}, colour, 3, 1);
  };
  for (const Keyframe::Keypoint& keypoint : keyframe.mKeypoints)
    mark(keypoint.mPosition, ZEBVision::Colors::Cyan);
  for (const TaggedId& id : map.observationsOfKeyframe(keyframe.mId))
    if (const Observation* observation = map.findObservation(id))
      mark(observation->mPixel, ZEBVision::Colors::Red);
  return image;
}

// False means that the frame had no pixels and the map is unchanged. True means that the keyframe
// was inserted, even if no observation or new point came of it.
bool KeyframeCreator::createFromFrame(Map& map, const SLAMFrameData& frame,
                                      const TrackResult& tracked) {
  ZEB_PROFILE_BLOCK("createFromFrame");
  mBusy.exchange(true);
  // Cleared on every way out: a flag left set would stop the mapper for good.
  struct ClearBusy {
    std::atomic<bool>& busy;
    ~ClearBusy() { busy.exchange(false); }
  } clearBusy{mBusy};
  // A keyframe without pixels could be neither matched nor indexed.
  if (!frame.mImagePyramid || frame.mImagePyramid->getImage(0).empty()) return false;

  const std::vector<Corner>& corners = detectCorners(*frame.mImagePyramid);
  TaggedId keyframeId;
  {
    // This lock must end with the block: addObservation() and addNewMapPointsFast() lock the same
    // mutex, and a std::mutex cannot be taken twice by one thread. In between, other threads can
    // see the keyframe without its observations.
    const std::unique_lock<std::mutex> lock = lockMap(mMapMutex);
    keyframeId = map.insertKeyframe(tracked.mPose, frame.mImagePyramid);
    Keyframe& keyframe = map.keyframe(keyframeId);
    keyframe.mKeypoints.reserve(corners.size());
    for (const Corner& corner : corners) keyframe.mKeypoints.push_back(keypointOf(corner));
  }
  // References to hash-map elements survive later insertions.
  Keyframe& keyframe = map.keyframe(keyframeId);
  // The order matters: addNewMapPointsFast() consults the mask that addObservation() redraws, and
  // without those marks it could create second points for corners already linked to the map.
  addObservation(map, keyframe, tracked);
  addNewMapPointsFast(map, keyframe);
  return true;
}

// Works in stages: pick unobserved corners, match each in a neighbouring keyframe, triangulate and
// test the pairs, then insert the survivors. Everything up to the insert goes into local lists, so
// rejected pairs leave no trace in the map. Returns the ids of the new points, empty when there is
// no camera, no pyramid or too few neighbours.
std::vector<TaggedId> KeyframeCreator::addNewMapPointsFast(Map& map, Keyframe& keyframe) {
  ZEB_PROFILE_BLOCK("addNewMapPointsFast");
  std::vector<TaggedId> created;
  if (!mCamera || !keyframe.mImagePyramid) return created;
  std::vector<TaggedId> neighbors =
      findNeighborKeyframes(map, keyframe.mPose, mNeighborAngle, mNeighborDistance);
  if (neighbors.size() < mMinNeighborKeyframes) return created;
  if (neighbors.size() > kNewPointNeighbors) neighbors.resize(kNewPointNeighbors);

  // mMatchCount goes from 0 to 1 at the first match, which ends the search for that corner.
  struct Candidate {
    Eigen::Vector2d mPosition;
    std::uint8_t mSearchCount = 0;
    std::uint8_t mMatchCount = 0;
    std::vector<Descriptor> mDescriptors;
  };
  std::vector<Candidate> candidates;
  if (!mObservedMask.empty()) {
    const double s = levelOneScale(*keyframe.mImagePyramid);
    std::vector<const Keyframe::Keypoint*> unobserved;
    for (const Keyframe::Keypoint& keypoint : keyframe.mKeypoints) {
      std::int32_t x = 0, y = 0;
      if (!roundPixel(s * keypoint.mPosition.x(), x) || !roundPixel(s * keypoint.mPosition.y(), y))
        continue;
      if (!(x >= 0 && x < mObservedMask.width() && y >= 0 && y < mObservedMask.height())) continue;
      // A corner inside a marked block is taken as observed. For the block around (51, 30), a
      // corner at (103, 61) with scale 0.5 maps to (52, 31) and is skipped.
      if (mObservedMask(x, y)[0] == 255) continue;
      unobserved.push_back(&keypoint);
    }
    // The extractor lists its corners grid cell by grid cell, so the first
    // ones all lie in one corner of the frame; an even pick over the list
    // spreads the candidates over the whole frame.
    const std::size_t n = unobserved.size();
    const std::size_t take = std::min<std::size_t>(n, mMaxNewPointCandidates);
    candidates.reserve(take);
    for (std::size_t i = 0; i < take; ++i) {
      // Ten corners with room for four give the indices 0, 2, 5 and 7; when all fit, each is taken
      // once. With no corners the loop does not run, so take is never 0 in the division.
      const Keyframe::Keypoint& keypoint = *unobserved[i * n / take];
      candidates.push_back({keypoint.mPosition, 0, 0, keypoint.mDescriptors});
    }
  }

  std::vector<MapPointMatch> matches;
  {
    ZEB_PROFILE_BLOCK("NewMapPointMatches");
    // Corners are placed at the keyframe's typical depth, not at a fixed 1.0:
    // the search reaches only a few pixels around that guess.
    const double depth = cornerDepth(map, keyframe, kNewPointDepthRange);
    for (const TaggedId& id : neighbors) {
      const Keyframe* target = map.findKeyframe(id);
      // The new keyframe can be among its own neighbours, and matching it against itself would
      // give no baseline to triangulate from.
      if (target == nullptr || target->mId.value == keyframe.mId.value) continue;
      mLastMessage =
          fmt::format("AddNewMapPoint, findMatche, curKeyframe new corners {}, targetKeyframe {}",
                      candidates.size(), id.value);
      for (Candidate& c : candidates) {
        // One match per corner is enough. Later neighbours are searched just for the corners still
        // unmatched, so a corner cannot become two map points.
        if (c.mMatchCount == 1) continue;
        MapPointMatch m =
            searchRawCornerFast(*mMatcher, *target, keyframe, c.mPosition, depth, kMinMatchScore);
        if (m.mScore > 0.0) {
          m.mDescriptors = c.mDescriptors;
          matches.push_back(std::move(m));
          ++c.mMatchCount;
        }
        ++c.mSearchCount;
      }
    }
  }

  // A pair that passed every test. match points into matches, which must therefore not grow or be
  // reordered until the inserts below are done.
  struct NewPoint {
    Eigen::Vector3d X;
    const MapPointMatch* match;
    Descriptor descriptor;
    Eigen::Vector2d u1, u2;
  };
  std::vector<NewPoint> kept;
  {
    ZEB_PROFILE_BLOCK("NewMapPointTriangulation");
    const double fx = mCamera->focal.x();
    for (const MapPointMatch& m : matches) {
      const Keyframe* target = map.findKeyframe(m.mTargetKeyframeId);
      if (target == nullptr) continue;
      const Eigen::Vector2d u1 = mCamera->undistort(m.mSourcePosition);
      const Eigen::Vector2d u2 = mCamera->undistort(m.mTargetPosition);
      Eigen::Vector3d X;
      if (!triangulatePoint(mTriangulationSettings, keyframe.mPose, u1, target->mPose, u2, X, true))
        continue;
      if (!X.allFinite()) continue;
      const double e1 = (normalisedProjection(keyframe.mPose, X) - u1).norm();
      const double e2 = (normalisedProjection(target->mPose, X) - u2).norm();
      // The mean error of both views, scaled by the focal length to pixels. With a focal length of
      // 600, errors of 0.002 and 0.004 average 0.003, or 1.8 pixels, and the point stays. The
      // negated form also drops NaN errors.
      if (!((e1 + e2) * 0.5 * fx <= kMaxMeanReprojectionPixels)) continue;
      Descriptor d;
      if (!descriptorAt(*target, m.mTargetPosition, d)) continue;
      kept.push_back({X, &m, d, u1, u2});
    }
  }

  // Held to the end of the method, so other threads that take the mutex see the new points
  // together, each with its observations and references.
  const std::unique_lock<std::mutex> lock = lockMap(mMapMutex);
  created.reserve(kept.size());
  for (const NewPoint& p : kept) {
    const MapPointMatch& m = *p.match;
    const TaggedId pointId = map.insertMapPoint(p.X, false);
    const TaggedId inSource =
        map.insertObservation(m.mSourceKeyframeId, pointId, m.mSourcePosition, p.u1);
    if (Observation* o = map.findObservation(inSource)) o->mDescriptors = m.mDescriptors;
    if (MapPoint* point = map.findMapPoint(pointId)) {
      point->mReferenceKeyframeId = m.mSourceKeyframeId;
      point->mReferenceObservationId = inSource;
    }
    // The second observation ties the point to the neighbour it was triangulated with. Its
    // descriptor was computed from that keyframe's image, while the source observation keeps the
    // corner's own.
    const TaggedId inTarget =
        map.insertObservation(m.mTargetKeyframeId, pointId, m.mTargetPosition, p.u2);
    if (Observation* o = map.findObservation(inTarget)) o->mDescriptors.assign(1, p.descriptor);
    created.push_back(pointId);
  }
  return created;
}

}  // namespace ZEBSDK::SLAM
