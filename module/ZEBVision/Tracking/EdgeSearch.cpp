/*
 * Turns a model, a pose and a grey image into correspondences between model points and image
 * edges. computeActiveEdges lists the edges a pose shows together with their sample points; the
 * caller obtains one visibility flag per point and hands edges and flags to
 * searchEdgeCorrespondences. That search projects an edge, walks across it in the image and thins
 * the hits with suppressCandidates. Flags are matched to points by running position alone, so they
 * have to belong to the very edge list they are passed with.
 */
#include "ZEBVision/Tracking/EdgeSearch.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>

#include "config/Logger.h"

namespace ZEBVision {

Eigen::Vector2i sobelGradient(const GrayImage& image, std::int32_t x, std::int32_t y) {
  // The kernels read one pixel to each side, so this test also keeps positions outside the image
  // from being read.
  if (x <= 0 || x >= image.width() - 1 || y <= 0 || y >= image.height() - 1)
    return Eigen::Vector2i::Zero();
  auto I = [&](std::int32_t u, std::int32_t v) -> std::int32_t { return image(u, v)[0]; };
  // The weights of one side add up to 4, so the sum lies within ±1020 and the result within ±255.
  // The shift rounds downwards: a sum of 1 gives 0, a sum of -1 gives -1.
  const std::int32_t gx = (I(x + 1, y - 1) + 2 * I(x + 1, y) + I(x + 1, y + 1) - I(x - 1, y - 1) -
                           2 * I(x - 1, y) - I(x - 1, y + 1)) >>
                          2;
  const std::int32_t gy = (I(x - 1, y + 1) + 2 * I(x, y + 1) + I(x + 1, y + 1) - I(x - 1, y - 1) -
                           2 * I(x, y - 1) - I(x + 1, y - 1)) >>
                          2;
  return Eigen::Vector2i(gx, gy);
}

Eigen::Vector4f boundingBox2D(const std::vector<Eigen::Vector2f>& points) {
  // The limits start swapped so that the first point replaces all four. Without points, lowest
  // minus max overflows to minus infinity.
  float minX = std::numeric_limits<float>::max(), minY = std::numeric_limits<float>::max();
  float maxX = std::numeric_limits<float>::lowest(), maxY = std::numeric_limits<float>::lowest();
  for (const Eigen::Vector2f& p : points) {
    minX = std::min(minX, p.x());
    maxX = std::max(maxX, p.x());
    minY = std::min(minY, p.y());
    maxY = std::max(maxY, p.y());
  }
  return Eigen::Vector4f(minX, minY, maxX - minX, maxY - minY);
}

Eigen::Matrix<float, 3, 4> projectionMatrix(const Eigen::Matrix3f& K, const SE3<float>& pose) {
  Eigen::Matrix<float, 3, 4> P;
  // The product maps a homogeneous model point to pixel coordinates still multiplied by depth; the
  // caller divides by the third component.
  P.leftCols<3>() = K * pose.rotationMatrix();
  P.col(3) = K * pose.translation;
  return P;
}

// Works in rounds of picking the strongest open entry and clearing around it. With {10, 50, 20,
// 30, 5} and radius 0, the first round keeps index 1 and clears 0, 2 and 4; index 3 stays open
// because 20 is not stronger than 30, and the second round keeps it.
std::vector<std::int32_t> suppressCandidates(const std::vector<std::int32_t>& s,
                                             std::int32_t radius) {
  const auto n = static_cast<std::int32_t>(s.size());
  std::vector<bool> done(s.size(), false);
  std::vector<std::int32_t> kept;
  for (std::int32_t remaining = n; remaining > 0;) {
    std::int32_t best = -1;
    // Only a strictly larger strength replaces the current best, which is what gives ties to the
    // lower index.
    for (std::int32_t j = 0; j < n; ++j)
      if (!done[j] && (best < 0 || s[j] > s[best])) best = j;
    done[best] = true;
    --remaining;
    kept.push_back(best);
    // The sweep runs to the end of the list and compares raw neighbours, whether they are done or
    // not. It therefore also clears falling slopes behind another peak, such as the 5 after the 30
    // in the example above.
    for (std::int32_t l = best + 1; l < n; ++l)
      if (!done[l] && (l - best <= radius || s[l - 1] > s[l])) {
        done[l] = true;
        --remaining;
      }
    for (std::int32_t l = best - 1; l >= 0; --l)
      if (!done[l] && (best - l <= radius || s[l + 1] > s[l])) {
        done[l] = true;
        --remaining;
      }
  }
  // Entries were kept in order of strength; sorting brings back the walk order.
  std::sort(kept.begin(), kept.end());
  return kept;
}

std::vector<std::int32_t> sharpEdgeIndices(const EdgeModel& model) {
  // Compared in 64 bits, so the list size is not narrowed before the clamp. A negative count gives
  // an empty list.
  const auto n = static_cast<std::int32_t>(std::clamp<std::int64_t>(
      model.numSharpEdges, 0, static_cast<std::int64_t>(model.facePairs.size())));
  std::vector<std::int32_t> edges(static_cast<std::size_t>(n));
  for (std::int32_t e = 0; e < n; ++e) edges[static_cast<std::size_t>(e)] = e;
  return edges;
}

std::vector<Eigen::Vector3f> sharpSamplePointsOf(const EdgeModel& model) {
  const std::vector<std::int32_t> sharp = sharpEdgeIndices(model);
  std::size_t total = 0;
  for (const std::int32_t e : sharp)
    total += model.facePairs[static_cast<std::size_t>(e)].samplePoints.size();
  std::vector<Eigen::Vector3f> points;
  points.reserve(total);
  for (const std::int32_t e : sharp) {
    const auto& samples = model.facePairs[static_cast<std::size_t>(e)].samplePoints;
    points.insert(points.end(), samples.begin(), samples.end());
  }
  return points;
}

void computeActiveEdges(const EdgeModel& model, const std::vector<std::int32_t>& sharpEdges,
                        const std::vector<Eigen::Vector3f>& sharpSamplePoints,
                        const SE3<float>& pose, std::vector<std::int32_t>& activeEdges,
                        std::vector<Eigen::Vector3f>& samplePoints) {
  // The flags are indexed by edge and appended without a look at sharpEdges, so an edge appears
  // once only if it is not both sharp and flagged.
  const std::vector<bool> silhouette = model.getSilhouetteEdges(pose);
  // Assignment drops what the output vectors held before, so a caller can reuse them from pose to
  // pose.
  activeEdges = sharpEdges;
  samplePoints = sharpSamplePoints;
  for (std::size_t e = 0; e < silhouette.size(); ++e) {
    if (!silhouette[e]) continue;
    activeEdges.push_back(static_cast<std::int32_t>(e));
    const auto& samples = model.facePairs[e].samplePoints;
    samplePoints.insert(samplePoints.end(), samples.begin(), samples.end());
  }
}

namespace {

// (int)(c + 0.5): rounds halves up for positive values, toward zero below.
template <typename T>
std::int32_t roundHalf(T c) {
  // A value such as -1.4 becomes 0 and so counts as lying on the first row or column.
  return static_cast<std::int32_t>(c + T(0.5));
}

// A pixel that passed both tests of the walk; strength is its squared gradient length, which ranks
// the same as the length without a root.
struct Candidate {
  std::int32_t u, v, strength;
};

}  // namespace

template <typename T>
void searchEdgeCorrespondences(const GrayImage& image, const Camera<RadTanModel<5, T>, T>& camera,
                               const EdgeModel& model, const EdgeSearchSettings& settings,
                               const std::vector<std::int32_t>& activeEdges,
                               const std::vector<bool>& visibility, const SE3<T>& pose,
                               std::vector<EdgeCorrespondence<T>>& correspondences,
                               std::int32_t searchRange) {
  using Vector2 = Eigen::Matrix<T, 2, 1>;
  // An odd range loses its last step: 10 gives 5 steps each way, 1 gives none, and then just the
  // point itself is tested against the position before it.
  const std::int32_t half = std::max(searchRange, 0) >> 1;
  const std::int32_t width = image.width(), height = image.height();
  // Only focal lengths and principal point enter the projection, in float for either T. The
  // distortion comes in at the end, when the surviving pixels are undistorted.
  const CameraIntrinsics intrinsics = CameraIntrinsics::fromPinhole(
      camera.width, camera.height, static_cast<float>(camera.focal.x()),
      static_cast<float>(camera.focal.y()), static_cast<float>(camera.principalPoint.x()),
      static_cast<float>(camera.principalPoint.y()));
  const SE3<float> poseF = pose.template cast<float>();
  const T minAlignment = static_cast<T>(settings.minGradientAlignment);
  const std::int32_t radius = settings.suppressionRadius;
  auto I = [&](std::int32_t u, std::int32_t v) -> std::int32_t { return image(u, v)[0]; };

  std::vector<Candidate> candidates;
  candidates.reserve(static_cast<std::size_t>(2 * half + 1));
  std::vector<std::int32_t> strengths;
  // Index of the current edge's first flag. Each way out of the edge loop body has to add count,
  // or the following edges would read flags that are not theirs.
  std::size_t bit = 0;
  for (const std::int32_t e : activeEdges) {
    const EdgeModel::SampledFacePair& edge = model.facePairs[static_cast<std::size_t>(e)];
    const std::size_t count = edge.samplePoints.size();
    bool anyVisible = false;
    // An edge without a visible point is skipped before the cost of projecting it. Flags missing
    // at the end of the list count as hidden.
    for (std::size_t k = 0; k < count && !anyVisible; ++k)
      anyVisible = bit + k < visibility.size() && visibility[bit + k];
    if (!anyVisible) {
      bit += count;
      continue;
    }
    const ProjectedSamples projected = projectPoints(edge, poseF, intrinsics);
    const Vector2 n = projected.normal.template cast<T>();
    // Ends on the camera plane leave no direction to walk.
    if (!n.allFinite()) {
      bit += count;
      continue;
    }
    // Dividing by the larger component makes the step exactly one pixel along the dominant axis: a
    // normal of (0.6, 0.8) gives (0.75, 1). No position is then tested twice.
    const T m = std::max(std::abs(n.x()), std::abs(n.y()));
    const Vector2 step = n / m;
    for (std::size_t k = 0; k < count; ++k) {
      if (bit + k >= visibility.size() || !visibility[bit + k]) continue;
      const Eigen::Vector2f& pf = projected.points[k];
      // (int) truncation puts (-1, 0) inside; comparing first keeps values
      // that are not numbers or exceed int32 from ever being converted.
      if (!(pf.x() > -1.0f && pf.x() < float(width) && pf.y() > -1.0f && pf.y() < float(height))) {
        log(4, "Given point (y/x: {}/{}) is not visible in the image!", pf.y(), pf.x());
        continue;
      }
      const Vector2 p = pf.template cast<T>();
      // The walk starts at the -normal end; prev lies one more step back, so that even the first
      // position has a pixel to be compared with.
      Vector2 pos = p - T(half) * step;
      Eigen::Vector2i prev(roundHalf(pos.x() - step.x()), roundHalf(pos.y() - step.y()));
      std::int32_t i = -half;
      auto outside = [&](const Eigen::Vector2i& q) {
        return q.x() < 0 || q.x() >= width || q.y() < 0 || q.y() >= height;
      };
      // Without steps this is not needed: a position that passes the border test below has its
      // predecessor at most one pixel away, hence inside.
      if (half > 0) {
        // Moves on until the previous position is inside, with pos and i advancing together. At
        // width 100, a point at column 96, step -1 and half 5, pos starts at 101 with prev 102;
        // the loop ends with prev 99, pos 98 and i = -2. If nothing is inside, the border test
        // below ends the walk.
        while (outside(prev)) {
          prev = Eigen::Vector2i(roundHalf(pos.x()), roundHalf(pos.y()));
          pos += step;
          ++i;
          if (i >= half) break;
        }
      }
      candidates.clear();
      for (; i <= half; ++i) {
        const std::int32_t u = roundHalf(pos.x()), v = roundHalf(pos.y());
        // Ends the walk instead of skipping the position, so a walk that enters the image on its
        // outermost column finds nothing.
        if (u <= 0 || u >= width - 1 || v <= 0 || v >= height - 1) break;
        const std::int32_t d = I(u, v) - I(prev.x(), prev.y());
        // Squares are compared strictly: at the default of 50 a grey step of 7 (49) fails and one
        // of 8 (64) passes.
        if (d * d > settings.minSquaredIntensityStep) {
          const Eigen::Vector2i g = sobelGradient(image, u, v);
          const std::int32_t g2 = g.x() * g.x() + g.y() * g.y();
          Vector2 unit(T(g.x()), T(g.y()));
          // A zero gradient stays a zero vector, whose alignment of 0 fails a bound of zero or
          // more.
          if (g2 > 0) unit /= std::sqrt(T(g2));
          // The absolute value accepts dark-to-bright and bright-to-dark edges alike. The default
          // 0.96 allows about 16 degrees between gradient and normal.
          if (std::abs(unit.x() * n.x() + unit.y() * n.y()) > minAlignment)
            candidates.push_back({u, v, g2});
        }
        // Moves on after rejected positions too, so each grey step is taken between neighbouring
        // positions.
        prev = Eigen::Vector2i(u, v);
        pos += step;
      }
      // Such a point adds nothing to the output, so callers can compare the number of
      // correspondences with the number of visible points.
      if (candidates.empty()) continue;
      strengths.clear();
      for (const Candidate& c : candidates) strengths.push_back(c.strength);
      std::vector<EdgeCandidate<T>> survivors;
      // The input is not empty and the strongest entry is kept, so a correspondence has at least
      // one candidate.
      for (const std::int32_t j : suppressCandidates(strengths, radius)) {
        const Candidate& c = candidates[static_cast<std::size_t>(j)];
        survivors.emplace_back(camera.undistort(T(c.u), T(c.v)), Vector2(T(c.u), T(c.v)), T(1));
      }
      EdgeCorrespondence<T>& c = correspondences.emplace_back();
      c.point = edge.samplePoints[k].template cast<T>();
      c.normal = n;
      c.candidates = std::move(survivors);
    }
    bit += count;
  }
}

// The template body lives in this source file, so another scalar type needs an instantiation here
// and its extern declaration in the header.
template void searchEdgeCorrespondences<float>(
    const GrayImage&, const Camera<RadTanModel<5, float>, float>&, const EdgeModel&,
    const EdgeSearchSettings&, const std::vector<std::int32_t>&, const std::vector<bool>&,
    const SE3<float>&, std::vector<EdgeCorrespondence<float>>&, std::int32_t);
template void searchEdgeCorrespondences<double>(
    const GrayImage&, const Camera<RadTanModel<5, double>, double>&, const EdgeModel&,
    const EdgeSearchSettings&, const std::vector<std::int32_t>&, const std::vector<bool>&,
    const SE3<double>&, std::vector<EdgeCorrespondence<double>>&, std::int32_t);

}  // namespace ZEBVision
