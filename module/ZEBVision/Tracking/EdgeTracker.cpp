/*
 * Follows a CAD model from frame to frame with a set of weighted particles, each a pose with a
 * velocity, which are refined against the edges of a grey image. A frame needs setInitStates()
 * once, then setImage() and refinePose(), which resamples the particles and turns them into noisy
 * hypotheses. In each iteration the hypotheses pass in batches through a worker loop that finds
 * their active edges, one occlusion test on the calling thread, and a second worker loop that
 * matches and refines. Results are written back by particle index, and a particle that fails keeps
 * a tiny weight, so getBestPose() picks by weight alone.
 */
#include "ZEBVision/Tracking/EdgeTracker.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iomanip>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "ZEBVision/Geometry/CameraIntrinsics.h"
#include "ZEBVision/Image/ImageOP.h"
#include "ZEBVision/Renderer/EdgeModel.h"
#include "ZEBVision/Renderer/MeshModel.h"
#include "ZEBVision/Renderer/OpenGL/GlGuard.h"
#include "ZEBVision/Renderer/OpenGL/MultiPoseMeshOcclusionTester.h"
#include "ZEBVision/Image/Drawing.h"
#include "ZEBVision/Tracking/EdgeSearch.h"
#include "ZEBVision/Tracking/EdgeTrackerDebug.h"
#include "ZEBVision/Tracking/ParticleScore.h"
#include "ZEBVision/Tracking/TrackerLog.h"
#include "config/FileSystem.h"
#include "config/Logger.h"
#include "config/ParallelFailure.h"
#include "config/Profiler.h"
#include "config/WorkerPool.h"

namespace ZEBVision {
namespace {

// An unset seed is logged as "null", which tells it apart from a seed of 0.
std::string seedText(const std::optional<std::uint32_t>& seed) {
  return seed ? std::to_string(*seed) : std::string("null");
}

// Passes on image size, focal lengths and principal point only. The camera's distortion
// coefficients are left out, so the occlusion tester and the projected box in refineParticle()
// work with a plain pinhole.
template <typename T>
CameraIntrinsics intrinsicsOf(const Camera<RadTanModel<5, T>, T>& camera) {
  return CameraIntrinsics::fromPinhole(
      camera.width, camera.height, static_cast<float>(camera.focal.x()),
      static_cast<float>(camera.focal.y()), static_cast<float>(camera.principalPoint.x()),
      static_cast<float>(camera.principalPoint.y()));
}

// Clamps before the cast: a count of -1 would otherwise become a huge unsigned number and end up
// in a reserve or a loop bound.
std::size_t nonNegative(std::int32_t value) { return static_cast<std::size_t>(std::max(value, 0)); }

// Scales a pixel range and rounds to the nearest integer, halves away from zero: 20 at a spread of
// 1.5 gives 30, and 15 gives 23 (from 22.5).
template <typename T>
std::int32_t widenedRange(std::int32_t range, T spread) {
  return static_cast<std::int32_t>(
      std::lround(static_cast<double>(range) * static_cast<double>(spread)));
}

// The debug folder, made once per refinePose() before the parallel loops,
// where an exception could not be let out.
bool makeDebugFolder(const std::filesystem::path& folder) {
  // A false result only turns the debug files off; refinement goes on without them.
  if (folder.empty()) {
    log(4, "Edge tracker debug output has no folder; debug images are skipped.");
    return false;
  }
  try {
    createDirectories(folder);
    return true;
  } catch (const std::exception& error) {
    log(4, "Cannot create the debug folder {} ({}); debug images are skipped.", folder,
        error.what());
    return false;
  }
}

// The frame is padded to three digits so that names sort in frame order: frame 7, particle 2,
// iteration 0 and "correspondences" give the prefix followed by
// 007_particle_2_iter_0_correspondences.png.
std::string debugFileName(std::int32_t frameIndex, std::int32_t particle, std::int32_t iteration,
                          const char* what) {
  return fmt::format("{}{:03}_particle_{}_iter_{}_{}.png", kDebugFilePrefix, frameIndex, particle,
                     iteration, what);
}

}  // namespace

// What the worker calls for one batch share. The pointers refer to locals of refinePose(), which
// outlive the batch, and own nothing. The vectors at the end have one entry per slot, where slot k
// stands for hypothesis start + k.
template <typename T>
struct EdgeTracker<T>::Batch {
  std::int32_t iteration = 0;
  std::size_t start = 0;
  std::vector<ParticleHypothesis<T>>* hypotheses = nullptr;
  // Indexed by particle index, not by slot, so a particle keeps its range from one iteration to
  // the next.
  std::vector<std::int32_t>* searchRanges = nullptr;
  // One grid for the whole refinePose() call, so particles of different batches compete for the
  // same cells.
  PixelOwnershipGrid* grid = nullptr;
  // Atomic because several workers may report a passing particle at once.
  std::atomic<bool>* success = nullptr;
  EdgeTrackerVisualizer* visualizer = nullptr;
  // Serialises the debug drawing into the visualiser and every debug write
  // (the PNG writer shares process-wide switches).
  std::mutex* debugMutex = nullptr;
  // False when the debug folder could not be made, even if debug images are asked for.
  bool debugFiles = false;
  const std::vector<std::int32_t>* sharpEdges = nullptr;
  T spread = T(1);  // of the first search range
  std::vector<SE3<float>> poses;
  // Each worker fills only its own slot of this and of samplePoints, so the writes need no lock.
  std::vector<std::vector<std::int32_t>> activeEdges;
  std::vector<std::vector<Eigen::Vector3f>> samplePoints;
  std::vector<std::vector<bool>> visibility;
};

template <typename T>
EdgeTracker<T>::EdgeTracker(const CameraType& camera, const MeshModel& mesh,
                            const std::shared_ptr<EdgeModel>& edgeModel,
                            const Parameters& parameters)
    : mCamera(camera), mEdgeModel(edgeModel), mParams(parameters) {
  // Leaves the occlusion tester null, which makes checkRefinementInputs() turn down every later
  // refinePose().
  if (!mEdgeModel) {
    log(5, "Edge tracker needs an edge model; none was given, so it cannot track.");
    return;
  }
  // These points do not depend on the pose. They are computed once and given both to the tester
  // and, for each pose, to computeActiveEdges().
  mSharpSamplePoints = sharpSamplePointsOf(*mEdgeModel);
  std::vector<Eigen::Vector3f> vertices;
  vertices.reserve(mesh.vertices.size());
  for (const MeshModel::Vertex& v : mesh.vertices) vertices.push_back(v.position);
  {
    // The caller's context is current again once the tester is built.
    OpenGL::GlGuard guard;
    mOcclusionTester = std::make_shared<OpenGL::MultiPoseMeshOcclusionTester>(
        intrinsicsOf(mCamera), std::move(vertices), mesh.indices, mSharpSamplePoints);
  }
  log(3, "Edge tracker initialized with seed {} for resampling and seed {} for noise vectors.",
      seedText(mParams.resampleSeed), seedText(mParams.noiseSeed));
}

// Sets up camera and parameters only. Particles and images can be set, but with no edge model or
// occlusion tester refinePose() returns false.
template <typename T>
EdgeTracker<T>::EdgeTracker(const CameraType& camera, const Parameters& parameters)
    : mCamera(camera), mParams(parameters) {}

template <typename T>
EdgeTracker<T>::~EdgeTracker() = default;

// Makes the tester usable on the calling thread. One that was built here and is initialised is
// kept; otherwise a new one is built from the old one's camera, mesh and sample points. Call it
// after moving the tracker to another thread, before refinePose().
template <typename T>
bool EdgeTracker<T>::setOcclusionTester() {
  if (!mOcclusionTester) {
    logMessage(5, "Occlusion tester not set");
    return false;
  }
  if (mOcclusionTester->glThread() == std::this_thread::get_id() &&
      mOcclusionTester->isInitialized())
    return true;
  logMessage(4, "OcclusionTester is re-initialized");
  // Refers to the object that mOcclusionTester still holds, so it must not be used once the member
  // is replaced below.
  const OpenGL::MultiPoseMeshOcclusionTester& old = *mOcclusionTester;
  std::shared_ptr<OpenGL::MultiPoseMeshOcclusionTester> fresh;
  {
    OpenGL::GlGuard guard;
    fresh = std::make_shared<OpenGL::MultiPoseMeshOcclusionTester>(
        old.camera(), old.vertices(), old.indices(), old.samplePoints());
    // The constructor is not told the clipping planes, so planes that were changed on the old
    // tester have to be carried over.
    if (old.nearPlane() != fresh->nearPlane() || old.farPlane() != fresh->farPlane())
      fresh->setClippingPlanes({old.nearPlane(), old.farPlane()});
  }
  mOcclusionTester = std::move(fresh);
  // The new tester has replaced the old one even if it failed to initialise; refinePose() then
  // refuses to run, as it checks the same flag.
  if (!mOcclusionTester->isInitialized()) {
    logMessage(5, "Reinitialisation failed");
    return false;
  }
  return true;
}

// Starts a new track with exactly numParticles particles, all at zero velocity. Surplus states are
// dropped, and missing ones are filled with identity poses of weight 0. With four particles, two
// states and the weights {0.5}, the weights become 0.5, 1, 0 and 0.
template <typename T>
void EdgeTracker<T>::setInitStates(const std::vector<SE3<T>>& states,
                                   const std::vector<T>& weights) {
  mParticles.clear();
  // Views are looked up by particle index, and those of the previous track would describe other
  // particles.
  mViews.clear();
  mFrameIndex = 0;
  const std::size_t n = nonNegative(mParams.numParticles);
  if (states.size() > n)
    log(4,
        "More init states given than number of particles available. Will only use the first {} "
        "states. ",
        mParams.numParticles);
  mParticles.reserve(n);
  for (std::size_t i = 0; i < std::min(states.size(), n); ++i) {
    // A weight list that is empty or too short counts as 1 for the states it does not cover.
    const T weight = weights.empty() ? T(1) : (i < weights.size() ? weights[i] : T(1));
    mParticles.emplace_back(states[i], Vector6<T>::Zero(), weight);
  }
  while (mParticles.size() < n) mParticles.emplace_back(SE3<T>(), Vector6<T>::Zero(), T(0));
}

// Gathers the particles at one pose and gives them the velocity of the particle nearest to it.
// Only the distance between translations decides, not rotation, and on a tie the first particle
// wins.
template <typename T>
void EdgeTracker<T>::followOnly(const SE3<T>& pose) {
  Vector6<T> velocity = Vector6<T>::Zero();
  T nearest = std::numeric_limits<T>::infinity();
  for (const ParticleState<T>& p : mParticles) {
    const T distance = (p.pose.translation - pose.translation).norm();
    if (distance < nearest) nearest = distance, velocity = p.velocity;
  }
  followOnly(pose, std::vector<Vector6<T>>{velocity});
}

// Puts every particle at the pose with weight 1 and hands out the velocities in turn: five
// particles and two velocities get numbers 0, 1, 0, 1, 0. An empty list means standing still. The
// particles become distinct again through the noise added in refinePose().
template <typename T>
void EdgeTracker<T>::followOnly(const SE3<T>& pose, const std::vector<Vector6<T>>& velocities) {
  for (std::size_t k = 0; k < mParticles.size(); ++k)
    mParticles[k].set(
        pose, velocities.empty() ? Vector6<T>::Zero() : velocities[k % velocities.size()], T(1));
}

// Blurs into a new image for kernel sizes 3, 5 and 7, leaving the caller's image as it was. For
// any other size, or a null or empty image, the pointer itself is kept, so the tracker then shares
// the caller's pixels. Refusing a missing image is left to refinePose().
template <typename T>
void EdgeTracker<T>::setImage(const std::shared_ptr<GrayImage>& image, std::int32_t kernelSize,
                              T sigma) {
  ZEB_PROFILE_BLOCK("setImage");
  if (image && !image->empty() && (kernelSize == 3 || kernelSize == 5 || kernelSize == 7)) {
    auto smoothed = std::make_shared<GrayImage>(image->width(), image->height());
    // The work buffers are a member so that they can be reused from frame to frame.
    gaussianBlurFilter(*image, *smoothed, kernelSize, true, &mBlurBuffers, true,
                       static_cast<double>(sigma));
    mImage = std::move(smoothed);
  } else {
    mImage = image;
  }
}

// Gives the image the search runs on, blurred if setImage() blurred it, or an empty one before any
// image was set.
template <typename T>
GrayImage EdgeTracker<T>::getImage() const {
  return mImage ? *mImage : GrayImage();
}

// The pose of the highest weight, the first of them on a tie, or identity without particles. When
// no particle passed the last refinement all weights are the same epsilon, so the first particle's
// pose comes back; the result of refinePose() tells the two cases apart.
template <typename T>
SE3<T> EdgeTracker<T>::getBestPose() const {
  if (mParticles.empty()) return SE3<T>();
  const auto best = std::max_element(
      mParticles.begin(), mParticles.end(),
      [](const ParticleState<T>& a, const ParticleState<T>& b) { return a.weight < b.weight; });
  return best->pose;
}

// The colour image is returned itself, not a copy, so whoever draws on it must clone it first, as
// writeIterationImages() does. Without one, the grey image is converted anew at each call.
template <typename T>
std::shared_ptr<RGBImage> EdgeTracker<T>::getDrawingImage() const {
  if (mColorImage) return mColorImage;
  return std::make_shared<RGBImage>(mImage ? convertGrayToRGB(*mImage) : RGBImage());
}

// Both thresholds are inclusive, and the rotation threshold is in radians. The angle is that of
// the relative rotation, from 0 to pi.
template <typename T>
bool EdgeTracker<T>::posesNearEqual(const SE3<T>& a, const SE3<T>& b, T translationThreshold,
                                    T rotationThreshold) {
  const T distance = (a.translation - b.translation).norm();
  const Eigen::Quaternion<T> d = a.rotation.conjugate() * b.rotation;
  // A quaternion and its negative are the same rotation, hence the absolute value of w. For a turn
  // of 10 degrees the vector part has length sin 5 and w is cos 5, so atan2 gives 5 degrees,
  // doubled to 10. Unlike an arc cosine of w, this stays accurate for tiny angles.
  const T angle = T(2) * std::atan2(d.vec().norm(), std::abs(d.w()));
  return distance <= translationThreshold && angle <= rotationThreshold;
}

// Removes hypotheses that lie near an earlier one, changing the order of the rest. Nearness does
// not carry over along a chain: if B is near A and C is near B, both B and C go, even when C is
// not near A.
template <typename T>
void EdgeTracker<T>::filterUniqueParticles(std::vector<ParticleHypothesis<T>>& hypotheses,
                                           T translationThreshold, T rotationThreshold) {
  if (hypotheses.empty()) return;
  std::ptrdiff_t last = static_cast<std::ptrdiff_t>(hypotheses.size()) - 1;
  // Going backwards, the entries between i and last are already known to be kept, so a duplicate
  // can trade places with the one at last. From [A, A2, B, C] with A2 near A, the swap gives [A,
  // C, B, A2] and last drops to 2, which leaves [A, C, B]. Entries before i are not touched yet,
  // so later comparisons still see them.
  for (std::ptrdiff_t i = last; i >= 0; --i) {
    for (std::ptrdiff_t j = i - 1; j >= 0; --j) {
      ZEB_PROFILE_BLOCK("posesNearEqual");
      if (posesNearEqual(hypotheses[static_cast<std::size_t>(i)].currentPose,
                         hypotheses[static_cast<std::size_t>(j)].currentPose, translationThreshold,
                         rotationThreshold)) {
        if (i != last)
          std::swap(hypotheses[static_cast<std::size_t>(i)],
                    hypotheses[static_cast<std::size_t>(last)]);
        --last;
        break;
      }
    }
  }
  hypotheses.erase(hypotheses.begin() + (last + 1), hypotheses.end());
}

template <typename T>
EdgeSearchSettings EdgeTracker<T>::searchSettings() const {
  EdgeSearchSettings settings;
  settings.minSquaredIntensityStep = mParams.minSquaredIntensityStep;
  settings.minGradientAlignment = static_cast<double>(mParams.minGradientAlignment);
  // Narrowed to eight bits, so only radii up to 127 carry over unchanged.
  settings.suppressionRadius = static_cast<std::int8_t>(mParams.suppressionRadius);
  return settings;
}

// Without an image or an edge model the output is left untouched. The method changes no tracker
// state, which lets the workers call it at the same time.
template <typename T>
void EdgeTracker<T>::searchEdgeCorrespondences(const std::vector<std::int32_t>& activeEdges,
                                               const std::vector<bool>& visibility,
                                               const SE3<T>& pose,
                                               std::vector<EdgeCorrespondence<T>>& correspondences,
                                               std::int32_t searchRange) const {
  if (!mImage || !mEdgeModel) return;
  ZEBVision::searchEdgeCorrespondences<T>(*mImage, mCamera, *mEdgeModel, searchSettings(),
                                          activeEdges, visibility, pose, correspondences,
                                          searchRange);
}

// Runs before refinePose() changes anything, so a refused call leaves particles, spread and frame
// index as they were.
template <typename T>
bool EdgeTracker<T>::checkRefinementInputs() const {
  if (!mImage || mImage->empty()) {
    log(5, "Edge tracker has no image to refine against; call setImage first.");
    return false;
  }
  // refinePose() indexes particles 0 to numParticles - 1, so raising the parameter after
  // setInitStates() calls for setting the states again.
  if (mParams.numParticles < 0 || mParticles.size() < nonNegative(mParams.numParticles)) {
    log(5, "Edge tracker holds {} particles but needs {}; call setInitStates first.",
        mParticles.size(), mParams.numParticles);
    return false;
  }
  if (!mOcclusionTester || !mOcclusionTester->isInitialized() || !mEdgeModel) {
    log(5, "Edge tracker has no ready occlusion tester.");
    return false;
  }
  // A whole batch goes to the occlusion tester in one call, which takes at most kMaxPoses poses.
  if (mParams.batchSize < 1 ||
      mParams.batchSize > OpenGL::MultiPoseMeshOcclusionTester::kMaxPoses) {
    log(5, "Edge tracker batch size {} is outside 1 to {}.", mParams.batchSize,
        OpenGL::MultiPoseMeshOcclusionTester::kMaxPoses);
    return false;
  }
  if (mParams.numThreads < 1) {
    log(5, "Edge tracker needs at least one thread, not {}.", mParams.numThreads);
    return false;
  }
  // This grid is built only to see whether the divisor leaves any cells; refinePose() makes its
  // own.
  if (PixelOwnershipGrid(mImage->width(), mImage->height(), mParams.pixelGridDivisor).empty()) {
    log(5, "Edge tracker pixel grid divisor {} leaves no cell in an image of {} x {}.",
        mParams.pixelGridDivisor, mImage->width(), mImage->height());
    return false;
  }
  return true;
}

// Refines the particles against the current image. Returns true when at least one of them passed
// the inlier test of the last iteration, and false when the inputs are not ready or none passed.
// Must run on the thread of the occlusion tester's GL context.
template <typename T>
bool EdgeTracker<T>::refinePose() {
  ZEB_PROFILE_BLOCK("refinePose");
  if (!checkRefinementInputs()) return false;
  {
    // Tried and released at once, so that a context that cannot be made current is found before
    // the particles are resampled.
    OpenGL::GlGuard guard;
    if (!guard) {
      log(5, "Edge tracker cannot make the GL context current.");
      return false;
    }
  }
  std::shared_ptr<EdgeTrackerVisualizer> visualizer;
  bool debugFiles = false;
  std::mutex debugMutex;
  if (mParams.showDebugWindow || mParams.writeDebugImages) {
    const std::shared_ptr<RGBImage> drawing = getDrawingImage();
    visualizer = std::make_shared<EdgeTrackerVisualizer>(*drawing, *mImage);
    visualizer->outputFolder = mParams.debugOutputPath;
    debugFiles = makeDebugFolder(mParams.debugOutputPath);
    visualizer->filesAllowed = debugFiles;
  }
  resampleParticles(mParticles, mParams.resampleSeed);

  const std::size_t numParticles = nonNegative(mParams.numParticles);
  PixelOwnershipGrid grid(mImage->width(), mImage->height(), mParams.pixelGridDivisor);
  const std::vector<std::int32_t> sharpEdges = sharpEdgeIndices(*mEdgeModel);
  // Slots belong to particle indices: the duplicate filter reorders the list.
  const T spread = mSpread;
  // The spread widens noise and search range for a single frame. It is used up here, after the
  // checks, so a call refused by them does not spend it.
  mSpread = T(1);
  // The starting range of each particle; with adaptiveSearchRange set, refineParticle() replaces
  // it in the first iteration.
  std::vector<std::int32_t> searchRanges(numParticles,
                                         widenedRange(mParams.initialSearchRange, spread));
  std::atomic<bool> success{false};

  const Eigen::Matrix<T, 3, 1> rotationSigma =
      Eigen::Matrix<T, 3, 1>::Constant(mParams.rotationNoiseFactor * spread);
  const Eigen::Matrix<T, 3, 1> translationSigma =
      Eigen::Matrix<T, 3, 1>::Constant(mParams.translationNoiseFactor * spread);
  std::vector<ParticleHypothesis<T>> hypotheses;
  hypotheses.reserve(numParticles);
  for (std::size_t p = 0; p < numParticles; ++p) {
    // The hypothesis scales its sigmas by the predicted distance.
    const T speed = mParticles[p].velocity.template head<3>().norm();
    const T distance = (mParticles[p].pose * expSE3<T>(mParticles[p].velocity)).translation.norm();
    // Fast particles get more translation noise. Dividing by the distance cancels the later
    // scaling, so the extra noise depends on speed alone: with a factor of 0.5, a speed of 0.02
    // and a distance of 0.5 the added sigma is 0.02, and scaled by the distance it is 0.01, half
    // the speed.
    const Eigen::Matrix<T, 3, 1> sigma =
        speed > T(0) && distance > T(0)
            ? Eigen::Matrix<T, 3, 1>(translationSigma.array() +
                                     mParams.speedNoiseFactor * speed / distance)
            : translationSigma;
    const ParticleHypothesis<T>& h = hypotheses.emplace_back(
        mParticles[p], static_cast<std::int32_t>(p), rotationSigma, sigma, mParams.noiseSeed);
    // What remains of the particle if its hypothesis is later dropped as a duplicate. Epsilon
    // instead of 0 keeps the sum of the weights positive even when every particle fails.
    mParticles[p].set(h.currentPose, Vector6<T>::Zero(), std::numeric_limits<T>::epsilon());
    log(1,
        "Running refinement for particle {} with previous pose: \n {} \n\npredicted state: \n {} "
        "\n\nsampled state: {} \n",
        p, LoggedPose<T>{h.previousPose}, LoggedPose<T>{h.predictedState},
        LoggedPose<T>{h.sampledState});
  }

  const std::size_t batchSize = nonNegative(mParams.batchSize);
  // The threads are kept between frames and made anew only when the requested number changes.
  if (!mPool || mPool->threads() != mParams.numThreads)
    mPool = std::make_unique<WorkerPool>(mParams.numThreads);
  // Cleared for the new frame. A particle that is filtered out midway keeps the view of the last
  // iteration it took part in.
  mViews.assign(mParticles.size(), ParticleView{});
  for (std::int32_t iteration = 0; iteration < mParams.numIterations; ++iteration) {
    ZEB_PROFILE_BLOCK("Refine Iteration");
    // Duplicates are looked for only after a first refinement, when hypotheses that started apart
    // may have run to the same pose.
    if (iteration > 0) {
      ZEB_PROFILE_BLOCK("filterUniqueParticles");
      filterUniqueParticles(hypotheses, mParams.nearEqualTranslation, mParams.nearEqualRotation);
    }
    const std::size_t n = hypotheses.size();
    for (std::size_t start = 0; start < n; start += batchSize) {
      ZEB_PROFILE_BLOCK("Refine Batch");
      // The last batch may be smaller: ten hypotheses at a batch size of 4 run as 4, 4 and 2.
      const int count = static_cast<int>(std::min(batchSize, n - start));
      Batch batch;
      batch.iteration = iteration;
      batch.start = start;
      batch.hypotheses = &hypotheses;
      batch.searchRanges = &searchRanges;
      batch.grid = &grid;
      batch.success = &success;
      batch.visualizer = visualizer.get();
      batch.debugMutex = &debugMutex;
      batch.debugFiles = debugFiles;
      batch.sharpEdges = &sharpEdges;
      batch.spread = spread;
      // Sized before the workers start, so that no vector is reallocated while they write to their
      // slots.
      batch.poses.assign(static_cast<std::size_t>(count), SE3<float>());
      batch.activeEdges.resize(static_cast<std::size_t>(count));
      batch.samplePoints.resize(static_cast<std::size_t>(count));

      // Holds an exception thrown in a worker until the loop has ended, then rethrows it on this
      // thread.
      ParallelFailure edgesFailure;
      mPool->run(count, [&](int i) {
        edgesFailure.run([&] {
          const auto slot = static_cast<std::size_t>(i);
          batch.poses[slot] = hypotheses[start + slot].currentPose.template cast<float>();
          computeActiveEdges(*mEdgeModel, sharpEdges, mSharpSamplePoints, batch.poses[slot],
                             batch.activeEdges[slot], batch.samplePoints[slot]);
        });
      });
      edgesFailure.rethrow();

      // Needs the poses and points of every slot, and the GL context of this thread, so it stands
      // between the two worker loops instead of inside one.
      batch.visibility =
          mOcclusionTester->calculateVisibleSamplePoints(batch.poses, batch.samplePoints);

      ParallelFailure refineFailure;
      mPool->run(count, [&](int i) { refineFailure.run([&] { refineParticle(batch, i); }); });
      refineFailure.rethrow();
      // The workers are done with the batch, so its vectors can be moved out. The stored pose is
      // the one the visibility was computed for, before this iteration's refinement changed
      // currentPose.
      for (std::size_t slot = 0; slot < static_cast<std::size_t>(count); ++slot) {
        const auto particle = static_cast<std::size_t>(hypotheses[start + slot].particleIndex);
        if (particle >= mViews.size()) continue;
        mViews[particle].pose = batch.poses[slot];
        mViews[particle].activeEdges = std::move(batch.activeEdges[slot]);
        mViews[particle].visibility = std::move(batch.visibility[slot]);
      }
    }
  }
  if (visualizer)
    visualizer->writeOverview(mFrameIndex, mParams.writeDebugImages, mParams.showDebugWindow);
  ++mFrameIndex;
  return success.load();
}

// The reference points into mViews and goes stale with the next refinePose() or setInitStates().
// An index out of range gives an empty view.
template <typename T>
const typename EdgeTracker<T>::ParticleView& EdgeTracker<T>::lastViewOf(
    std::size_t particle) const {
  static const ParticleView kNone;
  return particle < mViews.size() ? mViews[particle] : kNone;
}

// Marks the particle as failed. Its hypothesis stays in the list and is tried again in the next
// iteration, where a pass in the last one overwrites this weight.
template <typename T>
void EdgeTracker<T>::resetParticle(const ParticleHypothesis<T>& h) {
  mParticles[static_cast<std::size_t>(h.particleIndex)].set(h.currentPose, Vector6<T>::Zero(),
                                                            std::numeric_limits<T>::epsilon());
}

// Runs one iteration for one hypothesis on a worker: choose the search range, match edges, refine
// the pose and, in the last iteration, score it. No two hypotheses share a particle index, so the
// writes to mParticles and searchRanges do not collide; the grid, the success flag and the debug
// output are shared with other workers.
template <typename T>
void EdgeTracker<T>::refineParticle(Batch& batch, std::int32_t i) {
  const auto slot = static_cast<std::size_t>(i);
  ParticleHypothesis<T>& h = (*batch.hypotheses)[batch.start + slot];
  const std::vector<bool>& visible = batch.visibility[slot];
  const std::vector<Eigen::Vector3f>& points = batch.samplePoints[slot];
  const auto numVisible =
      static_cast<std::int32_t>(std::count(visible.begin(), visible.end(), true));

  std::int32_t& range = (*batch.searchRanges)[static_cast<std::size_t>(h.particleIndex)];
  if (batch.iteration == 0 && mParams.adaptiveSearchRange) {
    // Without visible points there is no box to measure, and the match test below then works with
    // a ratio of 0.
    if (numVisible == 0) {
      range = mParams.minSearchRange;
    } else {
      // Uses the pose that the visibility was computed for, so points and flags belong together.
      const Eigen::Matrix<float, 3, 4> P =
          projectionMatrix(intrinsicsOf(mCamera).K, batch.poses[slot]);
      std::vector<Eigen::Vector2f> projected;
      projected.reserve(static_cast<std::size_t>(numVisible));
      for (std::size_t k = 0; k < points.size() && k < visible.size(); ++k) {
        if (!visible[k]) continue;
        const Eigen::Vector3f x = P.leftCols<3>() * points[k] + P.col(3);
        projected.emplace_back(x.x() / x.z(), x.y() / x.z());
      }
      const Eigen::Vector4f box = boundingBox2D(projected);
      log(2, "bbox: {} / {}", Eigen::Vector2f(box[0], box[1]),
          Eigen::Vector2f(box[0] + box[2], box[1] + box[3]));
      // Widened or not, no search reaches past the image's diagonal.
      const auto diagonal = static_cast<std::int32_t>(
          std::hypot(static_cast<double>(mImage->width()), static_cast<double>(mImage->height())));
      // The range follows the size of the model in the picture. In a 640 x 480 image the diagonal
      // is 800: a box range of 40 at a spread of 1.5 becomes 60, while 600 would become 900 and is
      // cut to 800.
      range =
          std::min(widenedRange(searchRangeFromBox(box[2], box[3], mParams.searchRangeBoxFraction,
                                                   mParams.minSearchRange, diagonal),
                                batch.spread),
                   diagonal);
    }
  } else if (batch.iteration > 0) {
    // Later iterations start from a better pose and search a narrower band, shrinking the range
    // this particle used before.
    range = decayedSearchRange(range, mParams.searchRangeDecay, mParams.minSearchRange);
  }
  log(2, "Total search range: {}", range);

  std::vector<EdgeCorrespondence<T>> correspondences;
  searchEdgeCorrespondences(batch.activeEdges[slot], visible, h.currentPose, correspondences,
                            range);
  // Kept in the hypothesis as the base of the inlier ratio and of the overview label.
  h.visiblePointCount = numVisible;
  const auto numCorrespondences = static_cast<std::int32_t>(correspondences.size());
  // Nothing visible matches nothing: a ratio of 0, not 0 / 0.
  const T ratio =
      numVisible > 0 ? static_cast<T>(numCorrespondences) / static_cast<T>(numVisible) : T(0);
  // Written before the match test, so that particles that fail it leave their images as well.
  if (mParams.writeDebugImages && batch.debugFiles)
    writeIterationImages(batch, i, h, correspondences, range, numVisible);
  if (!enoughMatches(numCorrespondences, ratio, mParams.minCorrespondences,
                     mParams.minCorrespondenceRatio)) {
    log(4,
        "Not enough edge correspondences found for particle {} and a search range of {}. Found {} "
        "correspondences out of {} visible model points -> ratio: {} (threshold: {})",
        h.particleIndex, range, static_cast<std::uint64_t>(correspondences.size()), numVisible,
        ratio, mParams.minCorrespondenceRatio);
    resetParticle(h);
    return;
  }

  typename PoseRefinerByEdge<T>::Parameters refinerParameters;
  refinerParameters.minIterations = 2;
  refinerParameters.maxIterations = mParams.refinerMaxIterations;
  // Residuals are in normalised image coordinates, so the pixel threshold is divided by the focal
  // length: 3 px at a focal length of 600 is 0.005.
  refinerParameters.errorThreshold = mParams.refinerErrorThresholdPx * mCamera.inverseFocal.x();
  refinerParameters.updateEpsilon = T(1e-9);
  refinerParameters.fixedScale = T(0);
  refinerParameters.useFixedScale = false;
  // Local to this call, since its residuals are read below while other workers refine their own
  // particles.
  PoseRefinerByEdge<T> refiner(refinerParameters);
  auto estimator = std::make_shared<Huber<T>>(kHuberPlaceholder<T>);
  h.currentPose = refiner.refine(correspondences, h.currentPose, estimator);
  // Products of unit quaternions drift off unit length by their rounding;
  // carried from frame to frame the drift would grow without bound.
  h.currentPose.rotation.normalize();

  // Checked in every iteration. The rejected pose stays in the hypothesis, so the next iteration
  // starts from it.
  if (mParams.constraints &&
      !mParams.constraints->check(h.currentPose.template cast<float>(), {})) {
    logMessage(2, "Pose constraints not fulfilled!");
    resetParticle(h);
    return;
  }
  // Until the last iteration the refined pose lives only in the hypothesis. Scoring earlier would
  // claim grid cells for poses that are still moving.
  if (batch.iteration < mParams.numIterations - 1) return;

  const T threshold = mParams.inlierThresholdPx * mCamera.inverseFocal.x();
  const T squaredThreshold = threshold * threshold;
  const std::vector<EdgeResidual<T>>& residuals = refiner.getResiduals();
  std::int32_t numModelInliers = 0;
  std::int32_t numPixelsExplained = 0;
  for (std::size_t j = 0; j < residuals.size() && j < correspondences.size(); ++j) {
    // Written as a negated comparison so that a NaN residual is rejected too.
    if (!(residuals[j].squaredResidual < squaredThreshold)) continue;
    ++numModelInliers;
    // Entry j of the residuals belongs to correspondence j and names which of its edge candidates
    // the refiner used.
    const EdgeCandidate<T>& c = correspondences[j].candidates[residuals[j].candidateIndex];
    // Only a successful claim counts, so the number of explained pixels can be lower than the
    // number of inliers.
    if (batch.grid->claim(static_cast<float>(c.pixel.x()), static_cast<float>(c.pixel.y()),
                          h.particleIndex))
      ++numPixelsExplained;
  }
  // Used for the log line only. In a 640 x 480 image the divisor is about 554, so 277 explained
  // pixels give 0.5.
  const double normalizedPixelsExplained =
      numPixelsExplained /
      std::sqrt(static_cast<double>(mImage->width()) * static_cast<double>(mImage->height()));
  // Measured against the visible points, not the matches: 80 inliers among 100 matches of 200
  // visible points give 0.4, not 0.8.
  const double inlierRatio =
      static_cast<double>(numModelInliers) / static_cast<double>(h.visiblePointCount);
  if (!enoughMatches(numModelInliers, inlierRatio, mParams.minInliers, mParams.minInlierRatio)) {
    log(4, "Not enough inliers (#inliers: {}, inlierRatio: {})", numModelInliers, inlierRatio);
    resetParticle(h);
    // Rejected particles are drawn in the overview too; the ones that left earlier in this method
    // are not.
    if (batch.visualizer)
      addToOverview(batch, i, h, numModelInliers, numPixelsExplained,
                    static_cast<double>(refiner.getRMSE()));
    return;
  }
  batch.success->store(true);
  // Taken from the pose before prediction and noise to the refined one, so it describes the motion
  // between frames and serves the next prediction.
  const Vector6<T> velocity =
      particleVelocity<T>(mFrameIndex, h.previousPose, h.currentPose, mParams.velocityFactor);
  log(2, "numModelInliers {}, inlierRatio {}, numPixelsExplained {}, normalizedPixelsExplained {}",
      numModelInliers, inlierRatio, numPixelsExplained, normalizedPixelsExplained);
  const double weight =
      particleWeight(numPixelsExplained, mImage->width(), mImage->height(), numModelInliers,
                     static_cast<double>(mParams.pixelsExplainedWeight));
  // The one place in a refinement where a particle gets a weight from its score instead of
  // epsilon.
  mParticles[static_cast<std::size_t>(h.particleIndex)].set(h.currentPose, velocity,
                                                            static_cast<T>(weight));
  log(2, "Pose for particle {}  after {}  iterations (RMSE: {}, inliers: {}): \n{}\nvelocity: \n{}",
      h.particleIndex, mParams.numIterations, refiner.getRMSE(), numModelInliers,
      LoggedPose<T>{h.currentPose}, velocity);
  if (batch.visualizer)
    addToOverview(batch, i, h, numModelInliers, numPixelsExplained,
                  static_cast<double>(refiner.getRMSE()));
}

// Saves four pictures of one hypothesis in one iteration. It is called before the refiner runs, so
// they show the pose the search started from. Each picture is drawn on its own clone, outside the
// lock.
template <typename T>
void EdgeTracker<T>::writeIterationImages(const Batch& batch, std::int32_t i,
                                          const ParticleHypothesis<T>& h,
                                          const std::vector<EdgeCorrespondence<T>>& correspondences,
                                          std::int32_t searchRange, std::int32_t numVisible) const {
  const auto slot = static_cast<std::size_t>(i);
  const std::vector<std::int32_t>& active = batch.activeEdges[slot];
  const std::vector<Eigen::Vector3f>& points = batch.samplePoints[slot];
  const std::shared_ptr<RGBImage> drawing = getDrawingImage();
  const auto segmentOf = [&](std::int32_t e) {
    const EdgeModel::Edge& edge = mEdgeModel->facePairs[static_cast<std::size_t>(e)].edge;
    return EdgeSegment{edge.pointA, edge.pointB};
  };

  RGBImage edges = drawing->clone();
  // Sharp edges come first in red and active ones over them in blue, so the red that remains marks
  // sharp edges that are not active at this pose.
  for (const std::int32_t e : *batch.sharpEdges)
    drawEdgeSegment(segmentOf(e), edges, h.currentPose, mCamera, Colors::Red);
  for (const std::int32_t e : active)
    drawEdgeSegment(segmentOf(e), edges, h.currentPose, mCamera, Colors::Blue);

  RGBImage samples = drawing->clone();
  drawVisibleSamplePoints(samples, h.currentPose, mCamera, points,
                          std::vector<bool>(points.size(), true), Colors::Red, 1, 1);
  // The silhouette count is what is left after the sharp points: 500 points with 420 sharp ones
  // give 80.
  drawCaption(samples,
              fmt::format("#sample pts: {} (sharp: {}, silhouette {})", points.size(),
                          mSharpSamplePoints.size(), points.size() - mSharpSamplePoints.size()));

  RGBImage visible = drawing->clone();
  drawVisibleSamplePoints(visible, h.currentPose, mCamera, points, batch.visibility[slot],
                          Colors::Red, 1, 1);
  drawCaption(visible, fmt::format("#correspondences: {}, #visible pts: {}", correspondences.size(),
                                   numVisible));

  RGBImage matches = drawing->clone();
  drawCorrespondences(matches, h.currentPose, mCamera, correspondences, searchRange, 50);

  // Taken only now, so that workers wait for each other while saving but not while drawing.
  const std::lock_guard<std::mutex> lock(*batch.debugMutex);
  const std::filesystem::path& folder = mParams.debugOutputPath;
  const std::pair<const RGBImage*, const char*> images[] = {{&edges, "active_edges"},
                                                            {&samples, "active_sample_pts"},
                                                            {&visible, "visible_sample_pts"},
                                                            {&matches, "correspondences"}};
  for (const auto& [image, what] : images)
    saveImageFileReplacing(
        *image, folder / debugFileName(mFrameIndex, h.particleIndex, batch.iteration, what));
}

// Adds one scored particle to the frame's overview picture, whether it passed or not. Label and
// segments are prepared first, and the lock is held only for the call into the shared visualiser.
template <typename T>
void EdgeTracker<T>::addToOverview(Batch& batch, std::int32_t i, const ParticleHypothesis<T>& h,
                                   std::int32_t numModelInliers, std::int32_t numPixelsExplained,
                                   double rmse) const {
  std::ostringstream label;
  // The precision means significant digits: 45 inliers of 60 visible points show as 75 %, and 40
  // of 60 as 66.7 %.
  label << std::setw(2) << h.particleIndex << ": #inliers: " << numModelInliers << " / "
        << h.visiblePointCount << " (" << std::setprecision(3)
        << static_cast<double>(100.0f * static_cast<float>(numModelInliers) /
                               static_cast<float>(h.visiblePointCount))
        << " %), #px: " << numPixelsExplained << ", RMSE: " << std::setprecision(3) << rmse;
  std::vector<EdgeSegment> segments;
  const std::vector<std::int32_t>& active = batch.activeEdges[static_cast<std::size_t>(i)];
  segments.reserve(active.size());
  for (const std::int32_t e : active) {
    const EdgeModel::Edge& edge = mEdgeModel->facePairs[static_cast<std::size_t>(e)].edge;
    segments.push_back(EdgeSegment{edge.pointA, edge.pointB});
  }
  const std::lock_guard<std::mutex> lock(*batch.debugMutex);
  batch.visualizer->addParticle(segments, mCamera, static_cast<std::uint64_t>(h.particleIndex),
                                h.previousPose, h.predictedState, h.sampledState, h.currentPose,
                                label.str(), true, static_cast<std::uint32_t>(mFrameIndex));
}

// The member templates are defined in this source file, so the scalar types used elsewhere must be
// instantiated here; another type would compile against the header but not link.
template class EdgeTracker<float>;
template class EdgeTracker<double>;

}  // namespace ZEBVision
