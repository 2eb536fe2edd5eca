#include "ZEBVision/Tracking/EdgeSupport.h"

#include <algorithm>

#include <Eigen/Geometry>

#include "ZEBVision/Renderer/EdgeModel.h"
#include "ZEBVision/Renderer/OpenGL/MultiPoseMeshOcclusionTester.h"
#include "ZEBVision/Tracking/EdgeSearch.h"

namespace ZEBVision {

std::vector<SE3<float>> nearbyPoses(const SE3<float>& pose, const Eigen::Vector3f& centre,
                                    float focal, float shiftPx, float turnRadians) {
  const Eigen::Vector3f c = pose.rotation * centre + pose.translation;
  const float step = shiftPx * std::max(c.z(), 1e-6f) / focal;
  std::vector<SE3<float>> poses;
  for (const Eigen::Vector3f& shift : {Eigen::Vector3f(step, 0, 0), Eigen::Vector3f(-step, 0, 0),
                                       Eigen::Vector3f(0, step, 0), Eigen::Vector3f(0, -step, 0)})
    poses.push_back(SE3<float>(Eigen::Quaternionf::Identity(), shift) * pose);
  for (int axis = 0; axis < 3; ++axis) {
    const Eigen::Quaternionf q(Eigen::AngleAxisf(turnRadians, Eigen::Vector3f::Unit(axis)));
    poses.push_back(SE3<float>(q, c - q * c) * pose);
  }
  return poses;
}

std::vector<EdgeSupport> edgeSupport(const EdgeTracker<float>& tracker, const GrayImage& image,
                                     const std::vector<SE3<float>>& poses) {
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
  if (!sharpPoints.empty()) centre /= static_cast<float>(sharpPoints.size());

  // Each pose with its nearby ones, in runs of as many as the occlusion
  // tester draws at once.
  std::vector<SE3<float>> all;
  for (const SE3<float>& pose : poses) {
    all.push_back(pose);
    for (const SE3<float>& p : nearbyPoses(pose, centre, static_cast<float>(camera.focal.x()),
                                           kSupportShiftPx, kSupportTurnRadians))
      all.push_back(p);
  }
  const std::size_t group = all.size() / std::max<std::size_t>(poses.size(), 1);
  const std::size_t perCall = std::max<std::size_t>(
      1, static_cast<std::size_t>(OpenGL::MultiPoseMeshOcclusionTester::kMaxPoses) / group);
  const std::vector<std::int32_t> sharpEdges = sharpEdgeIndices(*model);
  const EdgeTracker<float>::Parameters& parameters = tracker.getParameters();
  EdgeSearchSettings settings;
  settings.minSquaredIntensityStep = parameters.minSquaredIntensityStep;
  settings.minGradientAlignment = static_cast<double>(parameters.minGradientAlignment);
  settings.suppressionRadius = static_cast<std::int8_t>(parameters.suppressionRadius);
  std::vector<EdgeCorrespondence<float>> correspondences;
  for (std::size_t first = 0; first < poses.size(); first += perCall) {
    const std::size_t count = std::min(perCall, poses.size() - first);
    const std::vector<SE3<float>> batch(all.begin() + std::ptrdiff_t(first * group),
                                        all.begin() + std::ptrdiff_t((first + count) * group));
    std::vector<std::vector<std::int32_t>> activeEdges(batch.size());
    std::vector<std::vector<Eigen::Vector3f>> samplePoints(batch.size());
    for (std::size_t k = 0; k < batch.size(); ++k)
      computeActiveEdges(*model, sharpEdges, sharpPoints, batch[k], activeEdges[k],
                         samplePoints[k]);
    const std::vector<std::vector<bool>> visibility =
        tester->calculateVisibleSamplePoints(batch, samplePoints);
    if (visibility.size() != batch.size()) return results;
    for (std::size_t k = 0; k < batch.size(); ++k) {
      const auto visible =
          static_cast<std::int32_t>(std::count(visibility[k].begin(), visibility[k].end(), true));
      correspondences.clear();
      searchEdgeCorrespondences(image, camera, *model, settings, activeEdges[k], visibility[k],
                                batch[k], correspondences, 2);
      const float share =
          visible > 0 ? static_cast<float>(correspondences.size()) / static_cast<float>(visible)
                      : 0.0f;
      EdgeSupport& result = results[first + k / group];
      if (k % group == 0) {
        result.visiblePoints = visible;
        result.atPose = share;
      } else {
        result.nearby += share / static_cast<float>(group - 1);
      }
    }
  }
  return results;
}

}  // namespace ZEBVision
