#pragma once
// The image side of the edge tracker: which model edges a pose shows (all
// sharp edges plus the silhouette at that pose, with their sample points),
// the projection of an edge's sample points with its image normal, and the
// search for image edges along that normal.
//
// Order contract: a pose's sample-point list is the concatenation, in the
// order of its active-edge list, of each edge's sample points in stored
// order; the occlusion tester's flags and the search walk them in step.
//
// searchEdgeCorrespondences: for every visible sample point of the active
// edges, walks the grey image along the projected edge normal (at most
// searchRange / 2 steps each way, one pixel per step along the dominant
// axis, never onto the outermost pixel rows and columns). Positions whose
// grey step from the previous position exceeds `minSquaredIntensityStep`
// (squared) and whose Sobel gradient is aligned with the normal become
// candidates; a suppression along the candidate list keeps the locally
// strongest. A point with survivors yields one correspondence, candidates in
// walk order (from −normal to +normal), positions undistorted through the
// camera. A visible point whose projection is outside the image (or not
// finite) is reported on the vision log and skipped. Appends only; reads
// the image, camera and model; any thread.
//
// Everything here is a pure function of its arguments.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "ZEBVision/Geometry/Camera.h"
#include "ZEBVision/Geometry/CameraIntrinsics.h"
#include "ZEBVision/Geometry/PoseRefinerByEdge.h"
#include "ZEBVision/Geometry/SE3.h"
#include "ZEBVision/Image/Image.h"
#include "ZEBVision/Renderer/EdgeModel.h"

namespace ZEBVision {

// (gx, gy) of the 3 x 3 Sobel kernels, each sum shifted right by 2; (0, 0)
// on the outermost rows and columns.
Eigen::Vector2i sobelGradient(const GrayImage& image, std::int32_t x, std::int32_t y);

// (min x, min y, width, height); an empty list gives an infinite extent.
Eigen::Vector4f boundingBox2D(const std::vector<Eigen::Vector2f>& points);

// K·[R | t].
Eigen::Matrix<float, 3, 4> projectionMatrix(const Eigen::Matrix3f& K, const SE3<float>& pose);

// Indices of the candidates that survive the suppression, in list order:
// the strongest not yet done is kept (lower index on ties) and marks done
// every other candidate within `radius` list positions of it and every one
// whose neighbour towards it is strictly stronger.
std::vector<std::int32_t> suppressCandidates(const std::vector<std::int32_t>& strengths,
                                             std::int32_t radius);

// The edge indices 0 .. n − 1 of the model's sharp edges, n clamped to the
// edge list, and their sample points in that order.
std::vector<std::int32_t> sharpEdgeIndices(const EdgeModel& model);
std::vector<Eigen::Vector3f> sharpSamplePointsOf(const EdgeModel& model);

// Active edges of `pose`: `sharpEdges` followed by the silhouette edges at
// the pose, and `sharpSamplePoints` followed by the silhouette edges' points.
void computeActiveEdges(const EdgeModel& model, const std::vector<std::int32_t>& sharpEdges,
                        const std::vector<Eigen::Vector3f>& sharpSamplePoints,
                        const SE3<float>& pose, std::vector<std::int32_t>& activeEdges,
                        std::vector<Eigen::Vector3f>& samplePoints);

struct EdgeSearchSettings {
  std::int32_t minSquaredIntensityStep = 50;
  double minGradientAlignment = 0.96;
  std::int8_t suppressionRadius = 2;
};

// A negative search range searches like 0.
template <typename T>
void searchEdgeCorrespondences(const GrayImage& image, const Camera<RadTanModel<5, T>, T>& camera,
                               const EdgeModel& model, const EdgeSearchSettings& settings,
                               const std::vector<std::int32_t>& activeEdges,
                               const std::vector<bool>& visibility, const SE3<T>& pose,
                               std::vector<EdgeCorrespondence<T>>& correspondences,
                               std::int32_t searchRange);

extern template void searchEdgeCorrespondences<float>(
    const GrayImage&, const Camera<RadTanModel<5, float>, float>&, const EdgeModel&,
    const EdgeSearchSettings&, const std::vector<std::int32_t>&, const std::vector<bool>&,
    const SE3<float>&, std::vector<EdgeCorrespondence<float>>&, std::int32_t);
extern template void searchEdgeCorrespondences<double>(
    const GrayImage&, const Camera<RadTanModel<5, double>, double>&, const EdgeModel&,
    const EdgeSearchSettings&, const std::vector<std::int32_t>&, const std::vector<bool>&,
    const SE3<double>&, std::vector<EdgeCorrespondence<double>>&, std::int32_t);

}  // namespace ZEBVision
