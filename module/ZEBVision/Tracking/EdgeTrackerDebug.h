#pragma once
// Debug drawing of the edge tracker: projected model edges, sample points
// and edge correspondences on RGB copies of the frame, and the visualiser
// that collects one refinePose() call into four labelled stage images
// ("init", "predicted", "predicted + noise", "refined"), per-particle state
// images and a 3W x 2H overview, written as PNG files and/or shown in a
// debug window that blocks until a key is pressed, then closes.
//
// Projection uses only the camera's K (no lens distortion) and truncates to
// whole pixels. Points at or behind the camera, not finite, or more than
// 2^28 pixels out are not drawn, nor any segment with such an end.
//
// Threads: the drawing routines touch only the image they are given. The
// visualiser has no lock: the tracker serialises addParticle(); the window
// runs on the thread that called refinePose(), inside the GL guard, so the
// caller's GL context is current again afterwards. drawCorrespondences()
// takes its colours from the process-wide rand(). Nothing throws but
// allocation; file failures are logged and skipped.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "ZEBVision/Geometry/PoseRefinerByEdge.h"
#include "ZEBVision/Image/Image.h"
#include "ZEBVision/Tracking/EdgeTracker.h"

namespace ZEBVision {

// The two end points of a model edge, model coordinates.
using EdgeSegment = std::array<Eigen::Vector3f, 2>;

inline constexpr char kDebugFilePrefix[] = "[CAD_TRACKING]frame_";
inline constexpr char kOverviewWindowName[] =
    "poses (edge, init, predicted, predicted + noise, refined, refined)";

// Red, green and blue bytes of particle `index` in the Turbo map (ten colours,
// repeating every ten particles).
RGBPixel particleColor(std::uint64_t index);

// A smoothed line between the projected end points, point size 1.
template <typename T>
void drawEdgeSegment(const EdgeSegment& segment, RGBImage& image, const SE3<T>& pose,
                     const Camera<RadTanModel<5, T>, T>& camera, RGBPixel color);

// At most maxCount correspondences chosen at random: a line of 2 x searchRange
// along the normal through the projected point, a circle of radius 1 there
// and at each of its candidates, in one random light colour each.
template <typename T>
void drawCorrespondences(RGBImage& image, const SE3<T>& pose,
                         const Camera<RadTanModel<5, T>, T>& camera,
                         const std::vector<EdgeCorrespondence<T>>& correspondences,
                         std::int32_t searchRange, std::int32_t maxCount);

// A circle for every point whose bit is set (a missing bit counts as clear).
template <typename T>
void drawVisibleSamplePoints(RGBImage& canvas, const SE3<T>& pose,
                             const Camera<RadTanModel<5, T>, T>& camera,
                             const std::vector<Eigen::Vector3f>& points,
                             const std::vector<bool>& visible, RGBPixel color, std::int32_t radius,
                             std::int8_t size);

// A circle at the projection of `point` and one at each image point.
void drawProjectedPoints(RGBImage& canvas, const SE3<double>& pose,
                         const Camera<RadTanModel<5, double>, double>& camera,
                         const Eigen::Vector3d& point,
                         const std::vector<Eigen::Vector2d>& imagePoints, RGBPixel color,
                         std::int32_t radius, std::int8_t size);

// Caption in red from (8, 15), as the per-iteration images carry.
void drawCaption(RGBImage& image, const std::string& text);

// The edge tracker's visualiser (EdgeTracker<T>::EdgeTrackerVisualizer).
template <typename T>
class EdgeTrackerVisualizer {
 public:
  using CameraType = typename EdgeTracker<T>::CameraType;

  // Deep copies of the drawing image; the grey image converted to RGB.
  EdgeTrackerVisualizer(const RGBImage& drawingImage, const GrayImage& greyImage);

  // Draws the particle's segments at its four poses into the stage images,
  // adds `label` as the next text line of the refined image and, with
  // writeStateImages and file output allowed, writes its four state images.
  void addParticle(const std::vector<EdgeSegment>& segments, const CameraType& camera,
                   std::uint64_t particleIndex, const SE3<T>& previousPose,
                   const SE3<T>& predictedPose, const SE3<T>& sampledPose,
                   const SE3<T>& refinedPose, const std::string& label, bool writeStateImages,
                   std::uint32_t frameIndex);
  // The six-tile mosaic (edge, init, predicted / noisy, refined, refined).
  RGBImage overview() const;
  void writeOverview(std::int32_t frameIndex, bool writeFile, bool showWindow);

  std::filesystem::path outputFolder;
  // False when the folder could not be made: images are then skipped.
  bool filesAllowed = true;
  RGBImage initImage;
  RGBImage predictedImage;
  RGBImage noisyImage;
  RGBImage refinedImage;
  RGBImage plainImage;
  RGBImage blurredImage;
  ImagePoint textOrigin{10, 10};
  std::int32_t textLineY = 15;
};

}  // namespace ZEBVision
