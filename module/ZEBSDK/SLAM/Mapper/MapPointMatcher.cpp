/*
 * Predicts where a feature of the source keyframe appears in the target, then scores 8x8 patches
 * there. The public searches share one path: get a 3D point, project it with projectToKeyframe,
 * derive the warp with computeAffineWarp, resample the source patch with extractPatch and compare
 * it with the target image. Map points and fast corners leave the comparison to the matcher, while
 * searchRawCornerBest scores the windows along a line itself. A step that fails ends the search
 * with a record of score 0, which callers use as the only sign of failure. Poses and inverse poses
 * are both used, so they must agree in each keyframe.
 */
#include "ZEBSDK/SLAM/Mapper/MapPointMatcher.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <Eigen/LU>

#include "ZEBSDK/SLAM/Common/MapHelper.h"
#include "ZEBVision/Image/LineRaster.h"

namespace ZEBSDK::SLAM {
namespace {

// Handed to each matcher.run call. The windows scored by windowZncc are not held to it; there only
// a zero variance is turned away.
constexpr std::int64_t kMinWindowVariance = 5;
constexpr double kWarpStep = 0.001;  // map units
constexpr DepthRange kRawCornerRange{0.3, 1.5};

// Integer of v + 0.5 truncated toward zero; false when not representable.
bool roundToInt(double v, std::int64_t& out) {
  // Examples: 7.6 gives 8, -0.7 gives 0 and -1.6 gives -1. The limits also keep the result within
  // 32 bits, which the casts to int in searchRawCornerBest rely on, and NaN fails the test.
  const double r = v + 0.5;
  if (!(r > -2147483648.0 && r < 2147483648.0)) return false;
  out = static_cast<std::int64_t>(r);
  return true;
}

bool hasPixels(const ZEBVision::GrayImage& image) {
  return !image.empty() && image.data() != nullptr && image.width() > 0 && image.height() > 0;
}

// Level `level` of the keyframe's pyramid, or the empty image.
const ZEBVision::GrayImage& levelImage(const Keyframe& keyframe, std::size_t level) {
  // A static image allows a reference to be returned without a pyramid. extractPatch rejects it
  // through hasPixels, so a source keyframe without images gives no match.
  static const ZEBVision::GrayImage kNone;
  if (!keyframe.mImagePyramid) return kNone;
  return keyframe.mImagePyramid->getImage(level);
}

bool extractPatch(Patch8x8& patch, const ZEBVision::GrayImage& image, const Eigen::Matrix2d& W,
                  const Eigen::Vector2d& centre) {
  if (!hasPixels(image)) return false;
  PatchWarp warp;
  // The columns of W are the source steps for one target pixel to the right and one down. Swapping
  // W(1, 0) and W(0, 1) would transpose the warp.
  warp.stepX = {W(0, 0), W(1, 0)};
  warp.stepY = {W(0, 1), W(1, 1)};
  warp.centre = {centre.x(), centre.y()};
  return extractWarpedPatch8x8(patch.data(), image, warp);
}

// Leaves mMapPointId at none; searchMapPoints fills it in afterwards.
MapPointMatch success(const Keyframe& target, const Keyframe& source,
                      const Eigen::Vector2d& sourcePosition, double x, double y, double score) {
  MapPointMatch m;
  m.mSourceKeyframeId = source.mId;
  m.mTargetKeyframeId = target.mId;
  m.mSourcePosition = sourcePosition;
  m.mTargetPosition = Eigen::Vector2d(x, y);
  m.mScore = score;
  return m;
}

// The corner at depth d on its viewing ray in the source camera, in map
// coordinates.
Eigen::Vector3d cornerPoint(const ZEBVision::CameraRadTan& camera, const Keyframe& source,
                            const Eigen::Vector2d& corner, double depth) {
  // Depth is measured along the optical axis, not along the ray: a normalised position (0.1, 0) at
  // depth 2 becomes (0.2, 0, 2) in the camera.
  const Eigen::Vector2d b = camera.undistort(corner);
  return source.mInversePose * Eigen::Vector3d(depth * b.x(), depth * b.y(), depth);
}

// ZNCC of the 8x8 window whose top-left pixel is (x, y) against the patch.
double windowZncc(const ZEBVision::GrayImage& image, std::int32_t x, std::int32_t y,
                  const Patch8x8& patch, double patchMean, double patchVariance) {
  const std::uint8_t* base = image.bytes();
  const std::int64_t W = image.width();
  double sum = 0.0, sumSq = 0.0, cross = 0.0;
  for (int r = 0; r < 8; ++r) {
    const std::uint8_t* row = base + (y + r) * W + x;
    for (int c = 0; c < 8; ++c) {
      const double v = row[c];
      sum += v;
      sumSq += v * v;
      cross += v * double(patch[std::size_t(r * 8 + c)]);
    }
  }
  // The sums hold integers of at most 64 * 255 * 255 = 4161600, and dividing by 64 is exact in a
  // double, so a flat window gets a variance of exactly 0.
  const double m = sum / 64.0;
  const double v = sumSq / 64.0 - m * m;
  // Σ(w - m_w)(p - m_p) = Σ w·p - 64·m_w·m_p
  const double denom = 64.0 * std::sqrt(v * patchVariance);
  // Correlation is undefined for a flat window or a flat patch. Returning 0 makes it lose against
  // any positive score.
  if (!(denom > 0.0)) return 0.0;
  return (cross - 64.0 * m * patchMean) / denom;
}

}  // namespace

Eigen::Vector2d projectToKeyframe(const ZEBVision::CameraRadTan& camera, const Keyframe& keyframe,
                                  const Eigen::Vector3d& point) {
  return camera.project(keyframe.mPose * point);
}

// The four weights are products of 15-bit fractions and add up to about 32768. At (10.25, 4.5), wx
// is 8192 and wy is 16384, giving weights 12288, 4096, 12288 and 4096; pixel rows of 100, 120 then
// yield 105. Each weight is truncated, so the sum can fall short by up to 3 and a uniform area of
// 200 may return 199.
std::optional<std::uint8_t> sampleBilinear(const ZEBVision::GrayImage& image,
                                           const Eigen::Vector2d& position) {
  const double x = position.x(), y = position.y();
  if (!hasPixels(image)) return std::nullopt;
  // NaN fails these tests too; x >= 0 makes truncation the floor.
  if (!(x >= 0.0 && y >= 0.0 && x < double(image.width() - 1) && y < double(image.height() - 1)))
    return std::nullopt;
  const std::int64_t x0 = static_cast<std::int64_t>(x), y0 = static_cast<std::int64_t>(y);
  const auto wx = static_cast<std::uint32_t>(static_cast<std::int64_t>(x * 32768.0) & 32767);
  const auto wy = static_cast<std::uint32_t>(static_cast<std::int64_t>(y * 32768.0) & 32767);
  // Each product is at most 2^30 and so fits in 32 unsigned bits before the shift.
  const std::uint32_t w00 = ((32768u - wx) * (32768u - wy)) >> 15;
  const std::uint32_t w01 = (wx * (32768u - wy)) >> 15;
  const std::uint32_t w10 = ((32768u - wx) * wy) >> 15;
  const std::uint32_t w11 = (wx * wy) >> 15;
  const std::int64_t W = image.width();
  const std::uint8_t* p = image.bytes() + y0 * W + x0;
  return static_cast<std::uint8_t>((w00 * p[0] + w01 * p[1] + w10 * p[W] + w11 * p[W + 1]) >> 15);
}

AffineWarp computeAffineWarp(const Patch8x8Matcher& matcher, const Eigen::Vector3d& point,
                             const Keyframe& target, const Keyframe& source) {
  AffineWarp warp;
  const ZEBVision::CameraRadTan* camera = matcher.camera();
  if (camera == nullptr || !point.allFinite()) return warp;
  Eigen::Vector3d n = source.mInversePose.translation - point;
  // If the point coincides with the camera centre, n stays zero and the test of its x component
  // below rejects it.
  if (n.squaredNorm() > 0.0) n.normalize();
  // The first direction runs from the point to where its plane (normal n)
  // meets the x axis, so it needs n_x.
  if (!(std::abs(n.x()) > 1e-9)) return warp;
  // The plane n·X = n·point meets the x axis at x = n·point / n_x. For the point (1, 0, 2) and a
  // source centre at the origin this is x = 5, so u1 points along (4, 0, -2), which is
  // perpendicular to n.
  Eigen::Vector3d u1(n.dot(point) / n.x() - point.x(), -point.y(), -point.z());
  if (u1.squaredNorm() > 0.0) u1.normalize();
  Eigen::Vector3d u2 = n.cross(u1);
  if (u2.squaredNorm() > 0.0) u2.normalize();

  // The projections are differentiated numerically: a small step along each plane direction is
  // projected into both keyframes, which takes pose and lens distortion into account together.
  const Eigen::Vector3d p1 = point + kWarpStep * u1, p2 = point + kWarpStep * u2;
  const Eigen::Vector2d a0 = projectToKeyframe(*camera, target, point);
  const Eigen::Vector2d b0 = projectToKeyframe(*camera, source, point);
  Eigen::Matrix2d MA, MB;
  MA.col(0) = projectToKeyframe(*camera, target, p1) - a0;
  MA.col(1) = projectToKeyframe(*camera, target, p2) - a0;
  MB.col(0) = projectToKeyframe(*camera, source, p1) - b0;
  MB.col(1) = projectToKeyframe(*camera, source, p2) - b0;
  const double detA = MA.determinant();
  // A zero determinant means that the plane is seen edge-on or that its directions collapsed, so
  // MA has no inverse. NaN fails the first test and infinity the second.
  if (!(std::abs(detA) > 0.0) || !std::isfinite(detA)) return warp;
  // MA takes plane steps to target pixels and MB takes them to source pixels, so the step length
  // cancels. If a step moves 2 pixels in the target and 1 in the source, the warp scales by 0.5.
  warp.matrix = MB * MA.inverse();
  warp.determinant = warp.matrix(0, 0) * warp.matrix(1, 1) - warp.matrix(1, 0) * warp.matrix(0, 1);
  // A determinant that is not positive means a mirrored or collapsed view. The matrix is already
  // overwritten by then, so callers must test `valid` rather than look at the matrix.
  warp.valid = warp.matrix.allFinite() && warp.determinant > 0.0;
  return warp;
}

MapPointMatch searchMapPoint(Patch8x8Matcher& matcher, const Keyframe& target,
                             const Keyframe& source, const Eigen::Vector3d& point,
                             const Eigen::Vector2d& sourcePosition, double minimumScore) {
  const ZEBVision::CameraRadTan* camera = matcher.camera();
  const ZEBVision::GrayImage& targetImage = levelImage(target, 0);
  if (camera == nullptr || !hasPixels(targetImage)) return {};
  const Eigen::Vector2d p = projectToKeyframe(*camera, target, point);
  std::int64_t xi = 0, yi = 0;
  if (!roundToInt(p.x(), xi) || !roundToInt(p.y(), yi)) return {};
  // For a width of 640 this admits 8 to 631. Only this test uses the rounded position; the matcher
  // receives the unrounded projection.
  if (!(xi > 7 && xi < targetImage.width() - 8 && yi > 7 && yi < targetImage.height() - 8))
    return {};
  const AffineWarp warp = computeAffineWarp(matcher, point, target, source);
  if (!warp.valid) return {};
  Patch8x8 patch;
  if (!extractPatch(patch, levelImage(source, 0), warp.matrix, sourcePosition)) return {};
  const PatchMatch best =
      matcher.run(patch.data(), targetImage, {p.x(), p.y()}, kMinWindowVariance);
  // Score 0 marks failure, so a match must be positive even when the caller passes a negative
  // minimum.
  if (!(best.score > minimumScore) || !(best.score > 0.0)) return {};
  return success(target, source, sourcePosition, best.x, best.y, best.score);
}

std::vector<MapPointMatch> searchMapPoints(Patch8x8Matcher& matcher, const Map& map,
                                           const IdSet& candidates, const Keyframe& target) {
  std::vector<MapPointMatch> out;
  for (const TaggedId& id : candidates) {
    const MapPoint* point = map.findMapPoint(id);
    if (point == nullptr) continue;
    const IdToId& seen = map.observationsOfMapPoint(id);
    if (seen.empty()) continue;
    // One source keyframe is tried per point. If its record or the observation is gone, the point
    // is skipped and no other observation takes its place.
    const auto& [keyframeId, observationId] = *seen.begin();
    const Keyframe* source = map.findKeyframe(keyframeId);
    const Observation* observation = map.findObservation(observationId);
    if (source == nullptr || observation == nullptr) continue;
    MapPointMatch m =
        searchMapPoint(matcher, target, *source, point->mPosition, observation->mPixel, 0.7);
    if (m.mScore > 0.0) {
      m.mMapPointId = id;
      out.push_back(std::move(m));
    }
  }
  return out;
}

MapPointMatch searchRawCornerFast(Patch8x8Matcher& matcher, const Keyframe& target,
                                  const Keyframe& source, const Eigen::Vector2d& corner,
                                  double depth, double minimumScore) {
  const ZEBVision::CameraRadTan* camera = matcher.camera();
  if (camera == nullptr || !target.mImagePyramid) return {};
  const ZEBVision::GrayImagePyramid& pyramid = *target.mImagePyramid;
  // Level 1 is read below, so a pyramid with a single level cannot be searched.
  if (pyramid.getScales().size() < 2 || pyramid.getInvScales().size() < 2) return {};
  const Eigen::Vector3d X = cornerPoint(*camera, source, corner, depth);
  const Eigen::Vector2d p = projectToKeyframe(*camera, target, X);
  const AffineWarp warp = computeAffineWarp(matcher, X, target, source);
  if (!warp.valid) return {};

  // Both pyramids are built alike, so the target's scales serve the source.
  Patch8x8 patch;
  const double s1 = pyramid.getScale(1);
  // The warp relates pixel offsets between two images shrunk by the same factor, so it holds on
  // both levels; only the positions need scaling.
  if (!extractPatch(patch, levelImage(source, 1), warp.matrix, corner * s1)) return {};
  const PatchMatch coarse = matcher.run(patch.data(), levelImage(target, 1),
                                        {p.x() * s1, p.y() * s1}, kMinWindowVariance);
  // The coarse result must pass the same minimum as the fine one, which saves the second search
  // for hopeless corners.
  if (!(coarse.score > minimumScore) || !(coarse.score > 0.0)) return {};

  const double up = pyramid.getInvScale(1);
  if (!extractPatch(patch, levelImage(source, 0), warp.matrix, corner * pyramid.getInvScale(0)))
    return {};
  // The fine search starts from the coarse result, not from the projection, which lets it correct
  // a wrong depth guess. With an inverse scale of 2, a coarse x of 100 starts it at 200.
  const PatchMatch fine = matcher.run(patch.data(), levelImage(target, 0),
                                      {coarse.x * up, coarse.y * up}, kMinWindowVariance);
  if (!(fine.score > minimumScore) || !(fine.score > 0.0)) return {};
  return success(target, source, corner, fine.x, fine.y, fine.score);
}

double cornerDepth(const Map& map, const Keyframe& keyframe, const DepthRange& depthRange) {
  const double depth = medianObservedDepth(map, keyframe);
  // Also catches NaN. The fallback is not clamped: with the range {0.3, 0.8} and no observed
  // points the result is still 1.0.
  if (!(depth > 0.0)) return 1.0;
  // std::clamp is undefined when the lower bound exceeds the upper, so the range may be given in
  // either order. A median of 2.4 with {0.3, 1.5} gives 1.5.
  const double lo = std::min(depthRange.first, depthRange.second);
  const double hi = std::max(depthRange.first, depthRange.second);
  return std::clamp(depth, lo, hi);
}

// Here the corner comes before the source keyframe, the reverse of the first form.
MapPointMatch searchRawCornerFast(Patch8x8Matcher& matcher, const Map& map, const Keyframe& target,
                                  const Eigen::Vector2d& corner, const Keyframe& source,
                                  const DepthRange& depthRange, double minimumScore) {
  return searchRawCornerFast(matcher, target, source, corner, cornerDepth(map, source, depthRange),
                             minimumScore);
}

CornerScore searchRawCornerBest(Patch8x8Matcher& matcher, const Keyframe& target,
                                const Keyframe& source, const Eigen::Vector2d& corner,
                                const DepthRange& depthRange) {
  CornerScore best;
  const ZEBVision::CameraRadTan* camera = matcher.camera();
  const ZEBVision::GrayImage& image = levelImage(target, 0);
  if (camera == nullptr || !hasPixels(image)) return best;

  const auto [nearDepth, farDepth] = depthRange;
  // The corner's possible positions in the target are approximated by the straight line between
  // its projections at the two depths.
  const Eigen::Vector2d pNear =
      projectToKeyframe(*camera, target, cornerPoint(*camera, source, corner, nearDepth));
  const Eigen::Vector2d pFar =
      projectToKeyframe(*camera, target, cornerPoint(*camera, source, corner, farDepth));
  std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  if (!roundToInt(pNear.x(), x0) || !roundToInt(pNear.y(), y0) || !roundToInt(pFar.x(), x1) ||
      !roundToInt(pFar.y(), y1))
    return best;
  const std::vector<Eigen::Vector2i> segment = ZEBVision::rasterizeLine(
      image, Eigen::Vector2i(int(x0), int(y0)), Eigen::Vector2i(int(x1), int(y1)), false);
  if (segment.empty()) return best;

  // One warp serves all candidates, taken at the middle depth: 0.9 for the range {0.3, 1.5}.
  const Eigen::Vector3d middle = cornerPoint(*camera, source, corner, 0.5 * (nearDepth + farDepth));
  const AffineWarp warp = computeAffineWarp(matcher, middle, target, source);
  if (!warp.valid) return best;
  Patch8x8 patch;
  if (!extractPatch(patch, levelImage(source, 0), warp.matrix, corner)) return best;
  double patchSum = 0.0, patchSumSq = 0.0;
  for (const std::uint8_t v : patch) {
    patchSum += v;
    patchSumSq += double(v) * v;
  }
  // The patch stays the same for all windows, so its mean and variance are computed once. A flat
  // patch has variance 0, every window then scores 0 and the search fails.
  const double patchMean = patchSum / 64.0;
  const double patchVariance = patchSumSq / 64.0 - patchMean * patchMean;

  // Visiting order: increasing x, then increasing y.
  const auto before = [](const Eigen::Vector2i& a, const Eigen::Vector2i& b) {
    return a.x() != b.x() ? a.x() < b.x() : a.y() < b.y();
  };
  // Neighbours of adjacent line pixels overlap; the set drops the duplicates and fixes the order.
  // Three pixels in a row cause 15 insertions but leave 11 candidates.
  std::set<Eigen::Vector2i, decltype(before)> candidates(before);
  for (const Eigen::Vector2i& q : segment) {
    candidates.insert(q);
    candidates.insert(q + Eigen::Vector2i(1, 0));
    candidates.insert(q + Eigen::Vector2i(-1, 0));
    candidates.insert(q + Eigen::Vector2i(0, 1));
    candidates.insert(q + Eigen::Vector2i(0, -1));
  }
  const std::int32_t W = image.width(), H = image.height();
  for (const Eigen::Vector2i& q : candidates) {
    // The window covers q - 4 to q + 3 in both directions, so this keeps windowZncc inside the
    // image. With W = 640, x runs from 4 to 635 and the window ends at column 638 at most.
    if (!(q.x() > 3 && q.x() < W - 4 && q.y() > 3 && q.y() < H - 4)) continue;
    const double score = windowZncc(image, q.x() - 4, q.y() - 4, patch, patchMean, patchVariance);
    // The strict comparison keeps the first of equal scores, and since the best starts at 0,
    // negative correlations are not recorded.
    if (score > best.score) best = {double(q.x()), double(q.y()), score};
  }
  return best;
}

MapPointMatch searchRawCorner(Patch8x8Matcher& matcher, const Keyframe& target,
                              const Keyframe& source, const Eigen::Vector2d& corner,
                              const DepthRange& depthRange, double minimumScore) {
  const CornerScore best = searchRawCornerBest(matcher, target, source, corner, depthRange);
  if (!(best.score > minimumScore) || !(best.score > 0.0)) return {};
  return success(target, source, corner, best.x, best.y, best.score);
}

std::vector<MapPointMatch> searchRawCorners(Patch8x8Matcher& matcher, const Keyframe& target,
                                            const std::vector<Eigen::Vector2d>& corners,
                                            const std::vector<bool>& mask, const Keyframe& source,
                                            double minimumScore) {
  // Starts as failure records, so out[i] belongs to corners[i] even where the search is skipped.
  std::vector<MapPointMatch> out(corners.size());
  for (std::size_t i = 0; i < corners.size(); ++i) {
    // A mask shorter than the corner list excludes the corners beyond its end.
    if (!mask.empty() && (i >= mask.size() || !mask[i])) continue;
    out[i] = searchRawCorner(matcher, target, source, corners[i], kRawCornerRange, minimumScore);
  }
  return out;
}

}  // namespace ZEBSDK::SLAM
