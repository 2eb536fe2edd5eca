/*
 * Measures how well an image supports given poses. For a pose it takes the share of visible sample
 * points that find an image edge close by, the same share averaged over slightly displaced poses,
 * and how loosely the found edges hold the rotation. edgeSupport first settles which points are
 * visible, from a view that is close enough or by rendering, then lists the searches, runs them on
 * the workers if possible and adds up the shares in list order. Visibility has to be complete
 * before the searches start, because they share it read-only.
 */
#include "ZEBVision/Tracking/EdgeSupport.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include "ZEBVision/Renderer/EdgeModel.h"
#include "ZEBVision/Renderer/OpenGL/MultiPoseMeshOcclusionTester.h"
#include "ZEBVision/Tracking/EdgeSearch.h"
#include "config/ParallelFailure.h"
#include "config/WorkerPool.h"

namespace ZEBVision {

// Returns seven poses: a shift each way along the camera's x and y axes, and one turn about each
// camera axis.
std::vector<SE3<float>> nearbyPoses(const SE3<float>& pose, const Eigen::Vector3f& centre,
                                    float focal, float shiftPx, float turnRadians) {
  const Eigen::Vector3f c = pose.rotation * centre + pose.translation;
  // Converts pixels into a length at the centre's depth: 2 pixels at depth 1 and focal length 500
  // give 0.004. The lower bound keeps the step positive for a centre at or behind the camera.
  const float step = shiftPx * std::max(c.z(), 1e-6f) / focal;
  std::vector<SE3<float>> poses;
  for (const Eigen::Vector3f& shift : {Eigen::Vector3f(step, 0, 0), Eigen::Vector3f(-step, 0, 0),
                                       Eigen::Vector3f(0, step, 0), Eigen::Vector3f(0, -step, 0)})
    poses.push_back(SE3<float>(Eigen::Quaternionf::Identity(), shift) * pose);
  for (int axis = 0; axis < 3; ++axis) {
    const Eigen::Quaternionf q(Eigen::AngleAxisf(turnRadians, Eigen::Vector3f::Unit(axis)));
    // The translation c - q * c cancels the movement of the centre, since q * c + c - q * c = c.
    // The model turns in place instead of swinging around the camera.
    poses.push_back(SE3<float>(q, c - q * c) * pose);
  }
  return poses;
}

bool viewReaches(const SE3<float>& viewPose, const SE3<float>& pose, const Eigen::Vector3f& centre,
                 float focal) {
  const Eigen::Vector3f a = viewPose.rotation * centre + viewPose.translation;
  const Eigen::Vector3f b = pose.rotation * centre + pose.translation;
  // Written as negated comparisons so that a NaN depth is refused along with zero and negative
  // ones.
  if (!(a.z() > 0.0f) || !(b.z() > 0.0f)) return false;
  // The principal point would cancel in the difference, so normalised coordinates times the focal
  // length are enough.
  const float shiftPx = (a.head<2>() / a.z() - b.head<2>() / b.z()).norm() * focal;
  return shiftPx <= kViewReachPx && std::abs(a.z() / b.z() - 1.0f) <= kViewReachDepth &&
         viewPose.rotation.angularDistance(pose.rotation) <= kViewReachRadians;
}

// Adds up the normal equations of the correspondences, inverts them and reads the rotation block
// as a covariance for an error of one pixel. Infinity stands for a rotation that the edges do not
// determine.
float rotationSpreadDegrees(const std::vector<EdgeCorrespondence<float>>& correspondences,
                            const SE3<float>& pose, float focal) {
  constexpr float kInfinite = std::numeric_limits<float>::infinity();
  if (!(focal > 0.0f)) return kInfinite;
  Eigen::Matrix<double, 6, 6> H = Eigen::Matrix<double, 6, 6>::Zero();
  for (const EdgeCorrespondence<float>& c : correspondences) {
    const Eigen::Vector3f x = pose.rotation * c.point + pose.translation;
    if (!(x.z() > 0.0f)) continue;
    const Eigen::Matrix<float, 2, 6> J =
        PoseRefinerByEdge<float>::computeJacobian(x, Eigen::Vector2f(x.x() / x.z(), x.y() / x.z()));
    // An edge fixes a point only across its direction, so the two Jacobian rows are combined along
    // the normal into a single row.
    const Eigen::Matrix<double, 1, 6> j =
        (c.normal.x() * J.row(0) + c.normal.y() * J.row(1)).cast<double>();
    H.noalias() += j.transpose() * j;
  }
  if (!H.allFinite()) return kInfinite;
  // Relative to the largest pivot, as the refinement's own solve decides.
  const Eigen::FullPivLU<Eigen::Matrix<double, 6, 6>> lu(H);
  // Each correspondence raises the rank by at most one, so fewer than six end here, as do edges
  // that leave some motion free.
  if (lu.rank() < 6) return kInfinite;
  // The last three parameters are the rotation; inverting the full matrix first lets the
  // uncertainty of the translation count too.
  const Eigen::Matrix3d rotation = lu.inverse().bottomRightCorner<3, 3>();
  // Eigenvalues come in ascending order, so index 2 is the variance about the worst axis. A value
  // of 0.25 at focal length 500 gives 0.5 / 500 radians, about 0.057 degrees.
  const double largest = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(rotation).eigenvalues()(2);
  if (!(largest > 0.0)) return kInfinite;
  // Normalised coordinates: a pixel is 1 / focal.
  return static_cast<float>(std::sqrt(largest) / static_cast<double>(focal) * 180.0 / M_PI);
}

std::vector<EdgeSupport> edgeSupport(const EdgeTracker<float>& tracker, const GrayImage& image,
                                     const std::vector<SE3<float>>& poses,
                                     const std::vector<const ParticleView*>& views) {
  // One entry per pose in the same order; the early returns below hand these defaults back, so
  // callers can index the result without checking its size.
  std::vector<EdgeSupport> results(poses.size());
  const std::shared_ptr<EdgeModel>& model = tracker.getEdgeModel();
  const auto& tester = tracker.getOcclusionTester();
  const EdgeTracker<float>::CameraType& camera = tracker.getCamera();
  if (!model || !tester || !tester->isInitialized() || image.empty() ||
      image.width() != camera.width || image.height() != camera.height)
    return results;
  const std::vector<Eigen::Vector3f>& sharpPoints = tracker.getSharpSamplePoints();
  Eigen::Vector3f centre = Eigen::Vector3f::Zero();
  for (const Eigen::Vector3f& p : sharpPoints) centre += p;
  // Without sharp points the centre stays at the model origin.
  if (!sharpPoints.empty()) centre /= static_cast<float>(sharpPoints.size());
  const EdgeSearchSettings settings = tracker.searchSettings();

  // The nearby poses are a few pixels and degrees away: they are searched
  // with their pose's visible points, which compares like with like. A view
  // counts for a pose that its refinement moved a little (what it hides
  // barely changes); other poses are rendered, all in one call.
  const auto focal = static_cast<float>(camera.focal.x());
  // The list of views may be shorter than the poses or hold null entries; those poses are
  // rendered.
  const auto usable = [&](std::size_t k) {
    return k < views.size() && views[k] != nullptr && !views[k]->visibility.empty() &&
           viewReaches(views[k]->pose, poses[k], centre, focal);
  };
  // Sized once and not resized later, because chosen keeps pointers to its elements.
  std::vector<ParticleView> rendered(poses.size());
  std::vector<const ParticleView*> chosen(poses.size());
  std::vector<SE3<float>> toRender;
  std::vector<std::vector<Eigen::Vector3f>> samplePoints;
  std::vector<std::size_t> renderedIndex;
  std::vector<std::int32_t> sharpEdges;
  for (std::size_t k = 0; k < poses.size(); ++k) {
    if (usable(k)) {
      chosen[k] = views[k];
      continue;
    }
    chosen[k] = &rendered[k];
    if (sharpEdges.empty()) sharpEdges = sharpEdgeIndices(*model);
    samplePoints.emplace_back();
    computeActiveEdges(*model, sharpEdges, sharpPoints, poses[k], rendered[k].activeEdges,
                       samplePoints.back());
    toRender.push_back(poses[k]);
    // Remembers which pose the i-th rendered entry belongs to, as poses with a usable view leave
    // gaps.
    renderedIndex.push_back(k);
  }
  if (!toRender.empty()) {
    std::vector<std::vector<bool>> visibility =
        tester->calculateVisibleSamplePoints(toRender, samplePoints);
    // Without one flag list per rendered pose the flags cannot be assigned, so all poses keep
    // their defaults, even those with a usable view.
    if (visibility.size() != toRender.size()) return results;
    for (std::size_t i = 0; i < renderedIndex.size(); ++i)
      rendered[renderedIndex[i]].visibility = std::move(visibility[i]);
  }

  // Each pose and each of its nearby poses is searched on its own, on the
  // tracker's workers when it has them; the shares are added up in order
  // afterwards, so that the result does not depend on the threads.
  struct Search {
    std::size_t pose;
    SE3<float> at;
    bool own;  // the pose itself, not a nearby one
    float share = 0.0f, spread = std::numeric_limits<float>::infinity();
  };
  std::vector<Search> searches;
  std::vector<std::size_t> nearbyCount(poses.size(), 0);
  for (std::size_t k = 0; k < poses.size(); ++k) {
    const ParticleView& view = *chosen[k];
    const auto visible =
        static_cast<std::int32_t>(std::count(view.visibility.begin(), view.visibility.end(), true));
    // Leaves the pose at its defaults and keeps zero out of the division that forms the share.
    if (visible == 0) continue;
    results[k].visiblePoints = visible;
    searches.push_back({k, poses[k], true});
    for (const SE3<float>& pose :
         nearbyPoses(poses[k], centre, focal, kSupportShiftPx, kSupportTurnRadians)) {
      searches.push_back({k, pose, false});
      ++nearbyCount[k];
    }
  }
  ParallelFailure failure;
  // A task writes only to its own entry of searches and otherwise reads, so no lock is needed; the
  // list must not grow from here on.
  const auto search = [&](int i) {
    failure.run([&] {
      Search& s = searches[static_cast<std::size_t>(i)];
      const ParticleView& view = *chosen[s.pose];
      std::vector<EdgeCorrespondence<float>> correspondences;
      // A range of 2 means one step each way, so just edges within about a pixel count as support.
      // A point yields at most one correspondence, which keeps the share between 0 and 1.
      searchEdgeCorrespondences(image, camera, *model, settings, view.activeEdges, view.visibility,
                                s.at, correspondences, 2);
      s.share = static_cast<float>(correspondences.size()) /
                static_cast<float>(results[s.pose].visiblePoints);
      if (s.own) s.spread = rotationSpreadDegrees(correspondences, s.at, focal);
    });
  };
  const auto count = static_cast<int>(searches.size());
  // Runs the searches one after another if there are no workers or the caller is already inside a
  // worker loop, so that loops are not nested.
  if (WorkerPool* workers = tracker.getWorkers(); workers != nullptr && !WorkerPool::insideLoop())
    workers->run(count, search);
  else
    for (int i = 0; i < count; ++i) search(i);
  // Has to come before the shares are read, as a failed search would leave its defaults behind.
  failure.rethrow();
  for (const Search& s : searches) {
    EdgeSupport& result = results[s.pose];
    if (s.own) {
      result.atPose = s.share;
      result.rotationSpreadDeg = s.spread;
    } else {
      // Dividing each share by the number of nearby poses makes the sum their mean.
      result.nearby += s.share / static_cast<float>(nearbyCount[s.pose]);
    }
  }
  return results;
}

}  // namespace ZEBVision
