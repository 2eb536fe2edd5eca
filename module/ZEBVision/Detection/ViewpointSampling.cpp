// Camera poses around a model for training (LinemodTrainer::sampleViewpoints).

#include <cmath>
#include <limits>

#include "config/Logger.h"
#include "ZEBVision/Detection/LinemodTrainer.h"
#include "ZEBVision/Geometry/Sort.h"
#include "ZEBVision/Geometry/ViewSampling.h"
#include "ZEBVision/Image/ObjectModel.h"

namespace ZEBVision::Linemod {
namespace {

constexpr float kViewPi = 3.1415927f;

Eigen::Vector3f directionOf(const Eigen::Vector3f& p) {
  return p.squaredNorm() > 0.0f ? Eigen::Vector3f(p.normalized()) : p;
}

// Drops, in one pass over `points`, every point whose image under `transform`
// lies within 1 cm (and 8 degrees of direction) of a point in the list as it
// stands during the pass, kept points first. A point the transform maps
// onto itself is always dropped.
void removeSymmetricDuplicates(std::vector<Eigen::Vector3f>& points, const SE3<float>& transform) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Eigen::Vector3f p = points[i];
    const Eigen::Vector3f q = transform * p;
    const Eigen::Vector3f qDirection = directionOf(q);
    bool duplicate = false;
    for (const Eigen::Vector3f& o : points) {
      if ((o - q).norm() < 0.01f && directionOf(o).dot(qDirection) >= 0.99f) {
        duplicate = true;
        break;
      }
    }
    if (!duplicate) points[kept++] = p;
  }
  points.resize(kept);
}

// Projects the points onto the plane of a symmetry axis, keeping one half
// plane and the radius band.
void foldOntoAxisPlane(std::vector<Eigen::Vector3f>& points, const Eigen::Vector3f& axis,
                       const Range<float>& radii) {
  int zeroed = 0, halfPlane = -1;  // coordinate set to 0, coordinate that must not be negative
  if (axis == Eigen::Vector3f(1, 0, 0)) {
    zeroed = 1, halfPlane = 2;
  } else if (axis == Eigen::Vector3f(0, 1, 0)) {
    zeroed = 2, halfPlane = 0;
  } else if (axis == Eigen::Vector3f(0, 0, 1)) {
    zeroed = 0, halfPlane = 1;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    Eigen::Vector3f p = points[i];
    p[zeroed] = 0.0f;
    if (p.isZero(0.0f)) {
      p = points[i].cwiseAbs();
    } else if (halfPlane >= 0 && p[halfPlane] < 0.0f) {
      continue;
    }
    const float length = p.norm();
    if (length > radii.max || length < radii.min) continue;
    points[kept++] = p;
  }
  points.resize(kept);
}

}  // namespace

std::vector<SE3<float>> LinemodTrainer::sampleViewpoints(const Eigen::Vector3f& centre,
                                                         const ObjectModel<float>& model) const {
  std::vector<SE3<float>> poses;
  const std::int64_t wanted =
      std::int64_t{parameter.num_templates} * parameter.viewpoint_multiplier;
  if (wanted < 1 || wanted > std::numeric_limits<std::int32_t>::max()) {
    log(5, "Cannot sample {} x {} viewpoints.", parameter.num_templates,
        parameter.viewpoint_multiplier);
    return poses;
  }
  const std::int32_t n = static_cast<std::int32_t>(wanted);
  const Range<float>& elevation = parameter.minmax_elevation;
  if (elevation.max == elevation.min) {
    log(5, "The elevation range from {} to {} rad is empty: no viewpoints to sample.",
        elevation.min, elevation.max);
    return poses;
  }
  const std::size_t symmetries = model.symmetryTransforms.size();
  const float candidates = kViewPi / (elevation.max - elevation.min) * static_cast<float>(n) *
                           static_cast<float>(std::max<std::size_t>(1, symmetries));
  // 2^31 is the first float above the int32 range.
  if (!std::isfinite(candidates) || candidates < 1.0f || candidates >= 2147483648.0f) {
    log(5, "Cannot sample {} viewpoint candidates for elevations from {} to {} rad.", candidates,
        elevation.min, elevation.max);
    return poses;
  }
  poses.reserve(static_cast<std::size_t>(n));

  std::vector<Eigen::Vector3f> points =
      randomUnitVectors(static_cast<int>(candidates), centre, parameter.seed,
                        parameter.rendering_radii.min, parameter.rendering_radii.max);

  // Elevation above the plane perpendicular to the up vector, seen from the
  // model origin.
  const Eigen::Vector3f& up = model.upVector;
  std::erase_if(points, [&](const Eigen::Vector3f& p) {
    const float e = std::acos(-up.dot(directionOf(p))) - kViewPi / 2.0f;
    return e < elevation.min || e > elevation.max;
  });

  for (const SE3<float>& transform : model.symmetryTransforms) {
    if (points.empty()) break;
    removeSymmetricDuplicates(points, transform);
  }
  for (const std::array<float, 6>& axis : model.symmetryAxes) {
    if (points.empty()) break;
    foldOntoAxisPlane(points, Eigen::Vector3f(axis[0], axis[1], axis[2]),
                      parameter.rendering_radii);
  }
  // Each later viewpoint becomes its symmetric equivalent nearest the first.
  if (symmetries > 0 && points.size() > 1) {
    const Eigen::Vector3f first = points.front();
    for (std::size_t i = 1; i < points.size(); ++i) {
      Eigen::Vector3f best = points[i];
      float bestDistance = (best - first).squaredNorm();
      for (const SE3<float>& transform : model.symmetryTransforms) {
        const Eigen::Vector3f candidate = transform * points[i];
        const float distance = (candidate - first).squaredNorm();
        if (distance < bestDistance) best = candidate, bestDistance = distance;
      }
      points[i] = best;
    }
  }

  std::vector<int> order;
  if (parameter.template_distribution == ViewPointDistribution::RANDOM) {
    const std::size_t m = std::min(static_cast<std::size_t>(n), points.size());
    for (std::size_t i = 0; i < m; ++i) order.push_back(static_cast<int>(i));
  } else if (parameter.template_distribution == ViewPointDistribution::EVEN) {
    order = sortByPairDistance(points, 0.0f, std::optional<int>(n), parameter.seed);
  }

  const StridedRange<float>& inplane = parameter.inplane_rotation_range;
  // A stride that does not advance repeats the first angle.
  const float stride = inplane.stride > 0.0f ? inplane.stride : 0.0f;
  for (const int index : order) {
    if (poses.size() >= static_cast<std::size_t>(n)) break;
    const SE3<float> view =
        lookAt<float>(points[static_cast<std::size_t>(index)], Eigen::Vector3f::Zero(), up);
    for (float a = inplane.min; a < inplane.max && poses.size() < static_cast<std::size_t>(n);
         a += stride) {
      const SE3<float> roll(Eigen::Quaternionf(Eigen::AngleAxisf(a, Eigen::Vector3f::UnitZ())),
                            Eigen::Vector3f::Zero());
      poses.push_back(roll * view);
    }
  }
  return poses;
}

}  // namespace ZEBVision::Linemod
