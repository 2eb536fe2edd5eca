#pragma once
// Particle-based edge tracker of one CAD target. A small set of pose
// particles is carried from frame to frame; refinePose() resamples them by
// weight, predicts each with its velocity, disturbs it with noise that grows
// with the target's distance and speed, and refines every hypothesis in a few
// iterations against the grey image: active model edges (sharp edges and the
// silhouette at the pose), their sample points that the GPU finds unhidden,
// image edges searched along the projected edge normals, and a robust pose
// refinement. The last iteration scores each survivor by its inliers and by
// the image cells they explain; that score is the particle's new weight.
//
// Use: construct (with a mesh and an edge model; builds the GPU occlusion
// tester inside the GL guard), then per frame setOcclusionTester() on the
// thread that will refine, setImage(), setInitStates() when (re)starting
// from detections, refinePose(); getBestPose() gives the first particle of
// largest weight.
//
// Debug output never stops tracking: its folder is made once per
// refinePose(), and a failure there or in a write is logged and skips the
// images.
//
// Failure: refinePose() returns false and changes nothing, after an error on
// the vision log, without an image, with fewer particles than numParticles,
// without a ready occlusion tester, with batchSize outside 1 to 16,
// numThreads below 1, a pixel grid without cells, or a GL context that
// cannot be made current. Otherwise false means that no hypothesis passed
// the last iteration's inlier test. A model constructor given no edge model
// logs an error and builds no tester. Nothing throws but allocation.
//
// Threads: one caller thread at a time; refinePose() runs two parallel loops
// per batch on numThreads threads (the caller's and the tracker's own
// workers, which sleep between loops), whose workers write only their own
// hypothesis, search-range slot and particle, and share the pixel grid and
// the success flag (atomics). GL work stays on the calling thread between
// the loops. T is float or double; the tester, the edge model and the
// silhouette test are single precision in both.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "ZEBVision/Geometry/Camera.h"
#include "ZEBVision/Geometry/PoseRefinerByEdge.h"
#include "ZEBVision/Geometry/SE3.h"
#include "ZEBVision/Image/Image.h"
#include "ZEBVision/Tracking/DetectionConstraint.h"
#include "ZEBVision/Tracking/EdgeSearch.h"
#include "ZEBVision/Tracking/Particle.h"

namespace ZEBVision {

class EdgeModel;
class MeshModel;
class WorkerPool;
namespace OpenGL {
class MultiPoseMeshOcclusionTester;
}

template <typename T>
class EdgeTrackerVisualizer;  // EdgeTrackerDebug.h

template <typename T>
class EdgeTracker {
 public:
  using CameraType = Camera<RadTanModel<5, T>, T>;
  using EdgeTrackerVisualizer = ZEBVision::EdgeTrackerVisualizer<T>;

  // Defaults are the CAD target tracker's settings.
  struct Parameters {
    // Debug output (EdgeTrackerDebug.h): writeDebugImages writes four images
    // per hypothesis and iteration, four state images per scored particle
    // and the overview into debugOutputPath; showDebugWindow writes the
    // state images and shows the overview, waiting for a key.
    bool showDebugWindow = false;
    bool writeDebugImages = false;
    std::filesystem::path debugOutputPath;
    bool adaptiveSearchRange = true;
    float velocityFactor = 1.0f;
    T inlierThresholdPx = T(5.0);
    std::int32_t minInliers = 20;
    float minInlierRatio = 0.5f;
    T refinerErrorThresholdPx = T(0.02);
    std::int32_t refinerMaxIterations = 10;
    std::int32_t minSearchRange = 3;
    std::int32_t initialSearchRange = 10;
    float searchRangeDecay = 0.5f;
    float searchRangeBoxFraction = 0.1f;
    T rotationNoiseFactor = T(0.0872665);  // radians per unit of distance
    T translationNoiseFactor = T(0.003);   // model units per unit of distance
    // Added translation noise per unit of a particle's speed (its velocity's
    // translation per frame): a constant-velocity prediction misses a turn
    // or a change of speed by a share of the motion itself.
    T speedNoiseFactor = T(0.3);
    std::int32_t minCorrespondences = 20;
    float minCorrespondenceRatio = 0.5f;
    std::int32_t minSquaredIntensityStep = 50;
    T minGradientAlignment = T(0.96);
    std::uint8_t suppressionRadius = 2;
    std::shared_ptr<DetectionConstraint<float>> constraints;
    std::int32_t numParticles = 16;
    std::int32_t batchSize = 16;
    std::optional<std::uint32_t> noiseSeed;
    std::optional<std::uint32_t> resampleSeed;
    std::int32_t pixelGridDivisor = 4;
    T pixelsExplainedWeight = T(200.0);
    std::int32_t numThreads = 4;
    T nearEqualTranslation = T(0.001);
    T nearEqualRotation = T(0.00872665);
    std::int32_t numIterations = 2;
  };

  // Must run where the GL context may be made current (it builds the tester).
  EdgeTracker(const CameraType& camera, const MeshModel& mesh,
              const std::shared_ptr<EdgeModel>& edgeModel, const Parameters& parameters);
  // Copies only: no tester, no sample points, no log line.
  EdgeTracker(const CameraType& camera, const Parameters& parameters);
  ~EdgeTracker();
  EdgeTracker(const EdgeTracker&) = delete;
  EdgeTracker& operator=(const EdgeTracker&) = delete;

  // True when a ready tester belongs to the calling thread; one made on
  // another thread, or one whose GL set-up failed, is rebuilt here.
  bool setOcclusionTester();
  // Replaces the particles: the first numParticles states with their
  // weights (1 when `weights` is empty), then identity poses of weight 0.
  void setInitStates(const std::vector<SE3<T>>& states, const std::vector<T>& weights);
  // Every particle becomes `pose` with weight 1 and the velocity of the
  // particle nearest to it; unlike setInitStates the frame count goes on, so
  // the velocity estimate does not start again.
  void followOnly(const SE3<T>& pose);
  // The same with the given velocities (twists per frame, as refinePose()
  // estimates them), taken by the particles in turn; none gives zero.
  void followOnly(const SE3<T>& pose, const std::vector<Vector6<T>>& velocities);
  // Widens the next refinePose()'s particle noise and first search range by
  // `factor` (values below 1 count as 1), for particles started from a pose
  // `factor` frames old; refinePose() goes back to 1 afterwards.
  void widenNextSearch(T factor) { mSpread = std::max(factor, T(1)); }
  // Kernel 3, 5 or 7: a smoothed copy; anything else: the image itself.
  void setImage(const std::shared_ptr<GrayImage>& image, std::int32_t kernelSize, T sigma);
  bool refinePose();

  GrayImage getImage() const;
  SE3<T> getBestPose() const;
  void setColorImage(const std::shared_ptr<RGBImage>& image) { mColorImage = image; }
  std::shared_ptr<RGBImage> getDrawingImage() const;

  const std::vector<ParticleState<T>>& getParticles() const { return mParticles; }
  // What a particle's last refinement of this frame searched with: the
  // pose it started from, that pose's active edges and which of their
  // sample points were visible. Empty for a particle that was not refined.
  struct ParticleView {
    SE3<float> pose;
    std::vector<std::int32_t> activeEdges;
    std::vector<bool> visibility;
  };
  const ParticleView& lastViewOf(std::size_t particle) const;
  std::int32_t getFrameIndex() const { return mFrameIndex; }
  const Parameters& getParameters() const { return mParams; }
  // The edge search's settings from the parameters, for every search of
  // this tracker's edges.
  EdgeSearchSettings searchSettings() const;
  const CameraType& getCamera() const { return mCamera; }
  const std::shared_ptr<OpenGL::MultiPoseMeshOcclusionTester>& getOcclusionTester() const {
    return mOcclusionTester;
  }
  const std::vector<Eigen::Vector3f>& getSharpSamplePoints() const { return mSharpSamplePoints; }
  // The refinement's workers (none before the first refinePose()), for other
  // loops of the calling thread between refinements.
  WorkerPool* getWorkers() const { return mPool.get(); }
  const std::shared_ptr<EdgeModel>& getEdgeModel() const { return mEdgeModel; }

  // Drops, from the back, every hypothesis whose current pose is near-equal
  // to an earlier one; a dropped position takes the last survivor.
  static void filterUniqueParticles(std::vector<ParticleHypothesis<T>>& hypotheses,
                                    T translationThreshold, T rotationThreshold);
  // Translation distance and rotation angle within the (inclusive) bounds.
  static bool posesNearEqual(const SE3<T>& a, const SE3<T>& b, T translationThreshold,
                             T rotationThreshold);

  void searchEdgeCorrespondences(const std::vector<std::int32_t>& activeEdges,
                                 const std::vector<bool>& visibility, const SE3<T>& pose,
                                 std::vector<EdgeCorrespondence<T>>& correspondences,
                                 std::int32_t searchRange) const;

 private:
  struct Batch;
  bool checkRefinementInputs() const;
  void refineParticle(Batch& batch, std::int32_t i);
  void writeIterationImages(const Batch& batch, std::int32_t i, const ParticleHypothesis<T>& h,
                            const std::vector<EdgeCorrespondence<T>>& correspondences,
                            std::int32_t searchRange, std::int32_t numVisible) const;
  void addToOverview(Batch& batch, std::int32_t i, const ParticleHypothesis<T>& h,
                     std::int32_t numModelInliers, std::int32_t numPixelsExplained,
                     double rmse) const;
  void resetParticle(const ParticleHypothesis<T>& h);

  CameraType mCamera;
  std::shared_ptr<OpenGL::MultiPoseMeshOcclusionTester> mOcclusionTester;
  std::shared_ptr<EdgeModel> mEdgeModel;
  std::vector<Eigen::Vector3f> mSharpSamplePoints;
  Parameters mParams;
  std::shared_ptr<RGBImage> mColorImage;
  std::shared_ptr<GrayImage> mImage;
  std::vector<ParticleState<T>> mParticles;
  std::int32_t mFrameIndex = 0;
  ConvolutionBuffers mBlurBuffers;
  std::unique_ptr<WorkerPool> mPool;
  T mSpread = T(1);
  std::vector<ParticleView> mViews;  // by particle
};

extern template class EdgeTracker<float>;
extern template class EdgeTracker<double>;

}  // namespace ZEBVision
