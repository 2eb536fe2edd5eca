/*
 * Finds QR codes whose cells are known beforehand and gives their poses. detect blanks the tracked
 * codes in a copy of the frame; detectImpl then binarises it, collects finder pattern candidates,
 * joins them in threes into codes with a refined pose, and compares the cells under each pose with
 * the requested targets. These steps share mBinaryImage, which holds the last threshold tried and
 * is sampled by both the pose check and decoding. A camera and at least one added target are
 * needed first, as the first target supplies the corner templates and the cross ratio for the
 * grouping.
 */
#include "ZEBSDK/ObjectTracker/Detector/QRCode/QRCodeDetectorImpl.h"

#include <algorithm>
#include <cmath>

#include "ZEBSDK/ObjectTracker/Detector/ImageTarget/HomographyEstimator.h"
#include "ZEBSDK/ObjectTracker/Detector/ImageTarget/PoseFromHomography.h"
#include "ZEBSDK/ObjectTracker/Detector/QRCode/RectangleFinder.h"
#include "ZEBVision/Geometry/PoseOptimizer.h"
#include "ZEBVision/Image/ImageOP.h"
#include "ZEBVision/Image/LineRaster.h"
#include "config/Profiler.h"
#include "targets/QRCodeTargetFiles.h"
#include "targets/Target.h"

namespace ZEBSDK {

namespace {

using Vec2 = Eigen::Vector2d;

// Pixel (x, y) read at y x width + x: the binary image is compact.
std::uint8_t at(const ZEBVision::GrayImage& image, std::int32_t x, std::int32_t y) {
  return image.bytes()[static_cast<std::size_t>(y) * image.width() + x];
}

}  // namespace

bool QRCodeDetectorImpl::setParameter(const QRCodeDetectorParameter& parameter) {
  if (parameter.scanLineStrideInterval < 1) return false;
  mParameter = parameter;
  return true;
}

bool QRCodeDetectorImpl::addTarget(const std::string& name,
                                   const QRCodeTargetDetectableData* target) {
  if (target == nullptr || !target->mQRCodeTarget) return false;
  // emplace keeps an existing entry, so adding a name twice leaves the first target in place and
  // still returns true. The pointer is kept, so the caller's data must outlive its use here.
  mTargets.emplace(name, target);
  if (!mPatternTemplates.empty()) return true;
  const QRCodeTargetDetectableData* stored = mTargets.at(name);
  // Set together with the templates and the cross ratio from one target. Later targets do not
  // change them, so their codes are also located through this target's finder geometry.
  mFirstTarget = stored;
  for (const auto& finder : stored->mQRCodeTarget->mFinderPatterns) {
    MarkerCandidate entry;
    for (int j = 0; j < 4; ++j) entry.mCorners[j] = finder.mNormalizedCorners[0][j].head<2>();
    entry.mCenter = finder.mNormalizedCenter.head<2>();
    mPatternTemplates.push_back(entry);
  }
  mCrossRatio = stored->mCrossRatio;
  return true;
}

void QRCodeDetectorImpl::resetResults(const std::set<std::string>& targetsToDetect) {
  for (const std::string& name : targetsToDetect) {
    QRCodeDetectionResult r;
    // A requested name gets an entry even if no target of that name was added.
    r.mName = name;
    mResults[name] = r;
  }
}

bool QRCodeDetectorImpl::projectToPixel(const ZEBVision::SE3<double>& pose,
                                        const Eigen::Vector3d& X, Vec2& uv) const {
  return mCamera && QRCodeTargetVer2::projectModelPoint(*mCamera, pose, X, uv);
}

bool QRCodeDetectorImpl::sampleAt(const ZEBVision::GrayImage& image,
                                  const ZEBVision::SE3<double>& pose, const Eigen::Vector3d& X,
                                  std::uint8_t& value) const {
  Vec2 uv;
  std::int32_t x, y;
  if (!projectToPixel(pose, X, uv) ||
      !QRCodeTargetVer2::nearestPixel(uv, image.width(), image.height(), x, y))
    return false;
  // Written on success alone, so after a failed projection or pixel lookup the caller's preset
  // value stands.
  value = at(image, x, y);
  return true;
}

bool QRCodeDetectorImpl::detect(const ZEBVision::GrayImage& frame,
                                const std::map<std::string, ZEBVision::SE3<double>>& trackedPoses,
                                const std::set<std::string>& targetsToDetect,
                                const TaggedId& frameId) {
  ZEB_PROFILE_BLOCK("detect");
  // Cleared before the empty-frame exit, so a refused frame does not show the poses of the last
  // one.
  mResults.clear();
  resetResults(targetsToDetect);
  mFrameId = frameId;
  if (frame.empty()) return false;
  if (mBinaryImage.size() != frame.size() || !mBinaryImage.isCompact())
    mBinaryImage = ZEBVision::GrayImage(frame.width(), frame.height());
  ZEBVision::GrayImage work = frame.clone();
  // Blackens the area of each tracked code so that its finder patterns are not picked up again. A
  // code with a corner that does not project is left as it is, since a partial outline would cover
  // the wrong area.
  for (const auto& [name, pose] : trackedPoses) {
    const auto it = mTargets.find(name);
    if (it == mTargets.end()) continue;
    std::vector<Eigen::Vector2i> outline;
    bool ok = true;
    for (const Eigen::Vector3d& corner : it->second->mQRCodeTarget->mNormalizedCorners) {
      Vec2 uv;
      if (!projectToPixel(pose, corner, uv)) {
        ok = false;
        break;
      }
      const auto clampTo = [](double value, std::int32_t size) {
        // Rounds, then clamps while still a double, so a far-off corner cannot overflow the
        // integer. At width 640, 639.7 rounds to 640 and is held at 639; -3.2 becomes 0.
        const double t = std::trunc(value + 0.5);
        if (t < 0) return 0;
        return static_cast<std::int32_t>(std::min<double>(t, size - 1));
      };
      outline.emplace_back(clampTo(uv.x(), work.width()), clampTo(uv.y(), work.height()));
    }
    if (!ok) continue;
    const ZEBVision::PolygonSpans spans = ZEBVision::polygonRowSpans(work, outline);
    for (std::int32_t r = spans.firstRow; r >= 0 && r <= spans.lastRow; ++r) {
      if (r >= work.height()) break;
      const Eigen::Vector2i& s = spans.spans[r - spans.firstRow];
      for (std::int32_t x = std::max(s.x(), 0); x <= s.y() && x < work.width(); ++x)
        work.bytes()[static_cast<std::size_t>(r) * work.width() + x] = 0;
    }
  }
  return detectImpl(work, targetsToDetect);
}

bool QRCodeDetectorImpl::detectImpl(const ZEBVision::GrayImage& frame,
                                    const std::set<std::string>& targetsToDetect) {
  ZEB_PROFILE_BLOCK("detectImpl");
  if (targetsToDetect.empty()) return false;  // nothing to look for
  std::vector<MarkerCandidate> candidates;
  // The binary image that gave the candidates stays in mBinaryImage. findTargets reads it as a
  // member and decode as an argument, so nothing may rewrite it between these calls.
  searchMarkerCandidatesOverThresholds(frame, mBinaryImage, candidates);
  const auto codes = findTargets(candidates);
  return decode(codes, mBinaryImage, targetsToDetect);
}

void QRCodeDetectorImpl::searchMarkerCandidatesOverThresholds(
    const ZEBVision::GrayImage& grey, ZEBVision::GrayImage& binary,
    std::vector<MarkerCandidate>& candidates) const {
  if (candidates.size() > 2) return;
  for (std::uint16_t i = 0; i < mParameter.binaryThresholdValues.size(); ++i) {
    {
      ZEB_PROFILE_BLOCK("binary threshold");
      ZEBVision::thresholdBinary(grey, binary, mParameter.binaryThresholdValues[i]);
    }
    candidates = searchMarkerCandidates(binary);
    // One code needs three patterns, so the first threshold that yields three ends the search and
    // leaves its image in binary.
    if (candidates.size() > 2) break;
  }
}

std::vector<MarkerCandidate> QRCodeDetectorImpl::searchMarkerCandidates(
    const ZEBVision::GrayImage& binary) const {
  ZEB_PROFILE_BLOCK("searchMarkerCandidates");
  std::vector<MarkerCandidate> a = collectRectangleCandidates(binary);
  // Each stage hands on a shorter list, and as soon as fewer than three are left the result is
  // empty, not partial.
  if (a.size() <= 2) return {};
  a = filterByCornerAngles(a);
  if (a.size() <= 2) return {};
  a = filterByDiagonalPattern(binary, a);
  if (a.size() <= 2) return {};
  a = assignCenters(a);
  if (a.size() <= 2) return {};
  return a;
}

std::vector<MarkerCandidate> QRCodeDetectorImpl::collectRectangleCandidates(
    const ZEBVision::GrayImage& binary) const {
  RectangleFinder finder(binary.width(), binary.height(), mParameter);
  if (finder.find(binary) <= 2) return {};
  std::vector<MarkerCandidate> out(finder.rectangles.size());
  for (std::size_t i = 0; i < out.size(); ++i)
    for (int j = 0; j < 4; ++j) out[i].mCorners[j] = finder.rectangles[i][j];
  return out;
}

std::vector<MarkerCandidate> QRCodeDetectorImpl::filterByCornerAngles(
    const std::vector<MarkerCandidate>& in) const {
  std::vector<MarkerCandidate> out;
  for (const MarkerCandidate& m : in) {
    bool keep = true;
    for (int k = 1; k <= 4 && keep; ++k) {
      const Vec2 a = m.mCorners[k % 4] - m.mCorners[k - 1];
      const Vec2 b = m.mCorners[(k + 1) % 4] - m.mCorners[k % 4];
      // This is the turn between successive edges: 90 degrees at a square corner, 120 at an inner
      // angle of 60. The limit therefore rejects corners that are too sharp. An edge of zero
      // length gives 0/0, and the comparison with NaN is false.
      const double angle = std::acos(a.dot(b) / std::sqrt(a.squaredNorm() * b.squaredNorm()));
      if (angle > mParameter.rectThetaThresh) keep = false;  // NaN keeps
    }
    if (keep) out.push_back(m);
  }
  return out;
}

std::vector<MarkerCandidate> QRCodeDetectorImpl::filterByDiagonalPattern(
    const ZEBVision::GrayImage& binary, const std::vector<MarkerCandidate>& in) const {
  if (binary.empty()) return in;
  std::vector<MarkerCandidate> out;
  const auto changes = [&](const Vec2& from, const Vec2& to) {
    const Eigen::Vector2i a(int(from.x() + 0.5), int(from.y() + 0.5));
    const Eigen::Vector2i b(int(to.x() + 0.5), int(to.y() + 0.5));
    const auto line = ZEBVision::rasterizeLine(binary, a, b, false);
    if (line.size() < 2) return -1;
    std::uint8_t count = 0;
    for (std::size_t i = 1; i < line.size(); ++i)
      if (at(binary, line[i].x(), line[i].y()) != at(binary, line[i - 1].x(), line[i - 1].y()))
        ++count;
    return int(count);
  };
  // Six changes fit a diagonal that starts and ends in the light surroundings: light, dark ring,
  // light ring, dark core, light ring, dark ring, light. A line too short to compare gives -1 and
  // fails.
  for (const MarkerCandidate& m : in)
    if (changes(m.mCorners[0], m.mCorners[2]) == 6 && changes(m.mCorners[1], m.mCorners[3]) == 6)
      out.push_back(m);
  return out;
}

std::vector<MarkerCandidate> QRCodeDetectorImpl::assignCenters(
    const std::vector<MarkerCandidate>& in) const {
  std::vector<MarkerCandidate> out;
  for (const MarkerCandidate& m : in) {
    const Vec2 &c0 = m.mCorners[0], &c1 = m.mCorners[1], &c2 = m.mCorners[2], &c3 = m.mCorners[3];
    // Intersects the diagonals, because under perspective their crossing is the image of the
    // square's centre while the mean of the corners is not. For (0,0), (2,0), (2,2), (0,2), g = 8
    // and t = 4 / 8 = 0.5, so the centre is (1,1). g is zero for parallel diagonals, which have no
    // crossing.
    const double g = (c2.x() - c0.x()) * (c3.y() - c1.y()) - (c2.y() - c0.y()) * (c3.x() - c1.x());
    if (g == 0.0) continue;
    const double t =
        ((c0.y() - c1.y()) * (c3.x() - c1.x()) - (c0.x() - c1.x()) * (c3.y() - c1.y())) / g;
    MarkerCandidate copy = m;
    copy.mCenter = c0 + t * (c2 - c0);
    out.push_back(std::move(copy));
  }
  return out;
}

bool QRCodeDetectorImpl::isEdgeOnLine(const Vec2& P, const Vec2& Q, const Eigen::Vector3d& L) {
  // Two coincident points give a line without direction, whose norm cannot be divided by.
  if (L.x() == 0.0 && L.y() == 0.0) return false;
  const double s = std::hypot(L.x(), L.y()), l = (P - Q).norm();
  // The distance is measured against the edge's own length: both ends of a 20 pixel edge may lie
  // up to 6 pixels off the line.
  if (std::abs(L.x() * P.x() + L.y() * P.y() + L.z()) / s / l > 0.3) return false;
  return !(std::abs(L.x() * Q.x() + L.y() * Q.y() + L.z()) / s / l > 0.3);
}

bool QRCodeDetectorImpl::isCrossRatioConsistent(const Vec2& A, const Vec2& B, const Vec2& C,
                                                const Vec2& D, double expected, double tolerance) {
  std::array<Vec2, 4> p{A, B, C, D};
  const bool byX = std::abs(A.x() - B.x()) > std::abs(A.y() - B.y());
  std::sort(p.begin(), p.end(),
            [byX](const Vec2& a, const Vec2& b) { return byX ? a.x() < b.x() : a.y() < b.y(); });
  // The cross ratio of four points on a line survives perspective, so it can be tested before any
  // pose is known. This is its square, and expected must be in the same form. Points at 0, 7, 18,
  // 25 give (18² * 18²) / (25² * 11²) = 1.388. The sort above is needed because the formula relies
  // on the order along the line.
  const double r = ((p[2] - p[0]).squaredNorm() * (p[3] - p[1]).squaredNorm()) /
                   ((p[3] - p[0]).squaredNorm() * (p[2] - p[1]).squaredNorm());
  return std::abs(r - expected) < tolerance;
}

void QRCodeDetectorImpl::findMarkerCandidatesForTargets(std::size_t index,
                                                        std::vector<MarkerCandidate>& c) const {
  ZEB_PROFILE_BLOCK("findMarkerCandidatesForTargets");
  const auto R = c[index].mCorners;
  const auto line = [](const Vec2& a, const Vec2& b) {
    return Eigen::Vector3d(a.y() - b.y(), b.x() - a.x(), a.x() * b.y() - b.x() * a.y());
  };
  // Two adjacent sides cover both directions of the code, so the opposite sides are not tried.
  const Eigen::Vector3d L1 = line(R[0], R[1]), L2 = line(R[1], R[2]);
  for (std::size_t k = 0; k < c.size(); ++k) {
    if (k == index || c[k].mUsed) continue;
    for (int e = 0; e < 4; ++e) {
      const Vec2 &P = c[k].mCorners[e], &Q = c[k].mCorners[(e + 1) % 4];
      // A match is also entered on the other marker, under the side that matched: sides 0 and 2
      // count as first, 1 and 3 as second.
      auto& back = (e % 2 == 1) ? c[k].mSecondEdgeNeighbours : c[k].mFirstEdgeNeighbours;
      if (isEdgeOnLine(P, Q, L1) && isCrossRatioConsistent(R[0], R[1], P, Q, mCrossRatio, 0.08)) {
        c[index].mFirstEdgeNeighbours.push_back(std::int32_t(k));
        back.push_back(std::int32_t(index));
        break;
      }
      if (isEdgeOnLine(P, Q, L2) && isCrossRatioConsistent(R[1], R[2], P, Q, mCrossRatio, 0.08)) {
        c[index].mSecondEdgeNeighbours.push_back(std::int32_t(k));
        back.push_back(std::int32_t(index));
        break;
      }
    }
  }
}

void QRCodeDetectorImpl::orderMarkerCorners(std::vector<MarkerCandidate>& markers) {
  // Expects the corner pattern at index 0. The other two then sit at the ends of a diagonal of the
  // code, so the midpoint of their centres lies near the code's centre. Each marker's corners are
  // rotated to begin with the one nearest to it, with their order round the square kept.
  const Vec2 e = 0.5 * (markers[1].mCenter + markers[2].mCenter);
  for (MarkerCandidate& m : markers) {
    int nearest = 0;
    for (int k = 1; k < 4; ++k)
      if ((m.mCorners[k] - e).squaredNorm() < (m.mCorners[nearest] - e).squaredNorm()) nearest = k;
    const auto old = m.mCorners;
    for (int k = 0; k < 4; ++k) m.mCorners[k] = old[(nearest + k) % 4];
  }
}

bool QRCodeDetectorImpl::estimateCodePose(const std::vector<MarkerCandidate>& markers,
                                          Eigen::Matrix3d& H, ZEBVision::SE3<double>& pose) const {
  if (markers.size() != 3 || mPatternTemplates.size() != 3 || !mCamera) return false;
  ZEBVision::HomographyData data;
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 4; ++k) {
      // Pairs are formed by index alone, so markers and corners must already be in template order;
      // a wrong order would still give an H, but a false one.
      data.src.push_back(mPatternTemplates[i].mCorners[k]);
      data.dst.push_back(mCamera->undistort(markers[i].mCorners[k]));
    }
  ZEBVision::HomographyEstimator<double> estimator;
  estimator.normalizationEnabled = true;
  estimator.method = 1;
  estimator.errorThreshold = 1.0;
  if (!estimator.estimate(H, data, {})) return false;
  poseFromHomography(H, pose);
  // Catches an H whose first two columns are zero, where the translation was divided by zero.
  return std::isfinite(pose.translation.z());
}

bool QRCodeDetectorImpl::checkFinderPatterns(const ZEBVision::GrayImage& binary,
                                             const ZEBVision::SE3<double>& pose) const {
  if (mFirstTarget == nullptr || binary.empty()) return false;
  const auto& model = *mFirstTarget->mQRCodeTarget;
  if (model.mFinderPatterns.empty()) return false;
  int hits = 0, misses = 0;
  for (const auto& finder : model.mFinderPatterns)
    for (const auto& [col, row] : finder.mBlockIndices) {
      const auto& block = model.mBlocks[row * 25 + col];
      if (!block.mIsBlack) continue;
      // Preset to a light value. A block that cannot be sampled counts as a miss, so a code
      // largely outside the image fails.
      std::uint8_t value = 255;
      if (sampleAt(binary, pose, block.mNormalizedCenter, value) && value == 0)
        ++hits;
      else
        ++misses;
    }
  return misses < hits;
}

bool QRCodeDetectorImpl::refineCodePose(ZEBVision::SE3<double>& pose,
                                        const std::vector<MarkerCandidate>& markers,
                                        double& rmse) const {
  // Has to follow a successful estimateCodePose, which checked the three markers, the templates
  // and the camera used here without a test. Observations are undistorted, so rmse and its limit
  // are in normalised units, not pixels.
  std::vector<Eigen::Vector3d> points;
  std::vector<Vec2> observations;
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 4; ++k) {
      points.emplace_back(mPatternTemplates[i].mCorners[k].x(),
                          mPatternTemplates[i].mCorners[k].y(), 0.0);
      observations.push_back(mCamera->undistort(markers[i].mCorners[k]));
    }
  ZEBVision::PoseOptimizer<double> optimizer(
      ZEBVision::SE3<double>(), ZEBVision::Huber<double>(double(1e-31f)), 2, 20, 1e-14, 1e-9, true);
  optimizer.refine(points, observations, pose);
  // The pose is replaced even when the error is then found too large, so the caller must drop it
  // on false.
  pose = optimizer.pose;
  rmse = optimizer.workspace->error;
  return rmse < mParameter.maxRefinementRmse;
}

std::map<std::string, QRCodeDetectionResult> QRCodeDetectorImpl::findTargets(
    std::vector<MarkerCandidate>& candidates) {
  ZEB_PROFILE_BLOCK("findTargets");
  std::map<std::string, QRCodeDetectionResult> codes;
  const std::size_t n = candidates.size();
  int found = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (candidates[i].mUsed) continue;
    findMarkerCandidatesForTargets(i, candidates);
    if (candidates[i].mFirstEdgeNeighbours.empty() || candidates[i].mSecondEdgeNeighbours.empty())
      continue;
    const auto firsts = candidates[i].mFirstEdgeNeighbours;
    const auto seconds = candidates[i].mSecondEdgeNeighbours;
    bool done = false;
    for (const std::int32_t a : firsts) {
      for (const std::int32_t b : seconds) {
        std::vector<MarkerCandidate> markers{candidates[i], candidates[a], candidates[b]};
        const Vec2 m0 = markers[0].mCenter, m1 = markers[1].mCenter, m2 = markers[2].mCenter;
        // Fixes the turning sense, so markers 1 and 2 meet templates 1 and 2 whichever edge list
        // they came from. With m0 = (0,0), m1 = (0,10), m2 = (10,0) the product is -100 and the
        // two are swapped.
        if ((m1.x() - m0.x()) * (m2.y() - m0.y()) - (m1.y() - m0.y()) * (m2.x() - m0.x()) < 0)
          std::swap(markers[1], markers[2]);
        orderMarkerCorners(markers);
        Eigen::Matrix3d H;
        ZEBVision::SE3<double> pose;
        double rmse = 0.0;
        if (!estimateCodePose(markers, H, pose)) continue;
        if (!checkFinderPatterns(mBinaryImage, pose)) continue;
        if (!refineCodePose(pose, markers, rmse)) continue;
        // Claimed after all three checks have passed, so a failed trio leaves its markers free for
        // other combinations.
        candidates[i].mUsed = candidates[a].mUsed = candidates[b].mUsed = true;
        QRCodeDetectionResult r;
        // A running number serves as the name until decode puts the target's name in its place.
        r.mName = std::to_string(found);
        r.mDetected = true;
        r.mRmse = rmse;
        r.mHomography = H;
        r.mPose = pose;
        r.mFrameId = mFrameId;
        codes[r.mName] = r;
        ++found;
        done = true;
        break;
      }
      if (done) break;
    }
    // Ends at the limit or when fewer than three markers are unclaimed: 7 candidates allow 7 / 3 =
    // 2 codes.
    if (found == mParameter.maxCodesPerFrame || found == int(n / 3) || int(n) - 3 * found < 3)
      return codes;
  }
  return codes;
}

bool QRCodeDetectorImpl::decode(const std::map<std::string, QRCodeDetectionResult>& codes,
                                const ZEBVision::GrayImage& binary,
                                const std::set<std::string>& targetsToDetect) {
  ZEB_PROFILE_BLOCK("decode");
  bool result = false;
  if (binary.empty()) return false;
  std::vector<std::pair<std::uint8_t, bool>> samples;  // value, block is black
  for (const std::string& name : targetsToDetect) {
    const auto it = mTargets.find(name);
    if (it == mTargets.end()) continue;
    const auto& model = *it->second->mQRCodeTarget;
    for (const auto& [key, code] : codes) {
      if (!code.mDetected) continue;
      samples.clear();
      long sum = 0;
      for (const auto& block : model.mBlocks) {
        std::uint8_t value = 0;
        if (!sampleAt(binary, code.mPose, block.mNormalizedCenter, value)) continue;
        samples.emplace_back(value, block.mIsBlack);
        sum += samples.back().first;
      }
      const long N = static_cast<long>(samples.size());
      // The mean splits light from dark: 325 samples of 0 and 300 of 255 give 76500 / 625 = 122.
      // In a uniform area each value equals the mean, and the strict comparisons below count no
      // agreement.
      const long threshold = N == 0 ? 128 : sum / N;
      long agree = 0;
      for (const auto& [value, black] : samples)
        if ((value > threshold && !black) || (value < threshold && black)) ++agree;
      // Up to 9 cells may disagree, whatever N is: of 625 samples at least 616 must agree. Without
      // N >= 10 the right side would be negative and a few samples would pass with no agreement at
      // all.
      if (N >= 10 && agree > N - 10) {
        QRCodeDetectionResult r = code;
        r.mName = name;
        r.mFrameId = mFrameId;
        // When several codes match one target, the last in map order stays.
        mResults[name] = r;
        result = true;
      }
    }
  }
  return result;
}

}  // namespace ZEBSDK
