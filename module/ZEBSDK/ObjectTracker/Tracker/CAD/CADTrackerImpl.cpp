#include "ZEBSDK/ObjectTracker/Tracker/CAD/CADTrackerImpl.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>
#include <utility>

#include "ZEBVision/Renderer/MeshModel.h"
#include "ZEBVision/Renderer/OpenGL/GlGuard.h"
#include "ZEBVision/Renderer/OpenGL/MultiPoseMeshOcclusionTester.h"
#include "ZEBVision/Tracking/DetectionConstraint.h"
#include "ZEBVision/Tracking/EdgeSupport.h"
#include "config/FileSystem.h"
#include "targets/TrackableData.h"

namespace ZEBSDK {
namespace {

constexpr float kDegreesPerRadian = 180.0f / 3.14159265f;

std::filesystem::path defaultDebugFolder() {
  try {
    return ZEBVision::tempDirectoryPath() / "EdgeTrackerDebugOutput";
  } catch (const std::filesystem::filesystem_error&) {
    return {};  // the tracker then skips its debug images
  }
}

// Threads of the refinement's loops: one per core, from the edge tracker's
// default up to a batch's hypotheses. On four, a frame tracked over clutter
// took 30 to 31 ms of a 30 fps camera's 33 and the caller fell behind.
std::int32_t refinementThreads(const CADTrackerImpl::EdgeTrackerType::Parameters& parameters) {
  const auto cores = static_cast<std::int32_t>(std::thread::hardware_concurrency());
  return std::clamp(cores, std::min(parameters.numThreads, parameters.batchSize),
                    parameters.batchSize);
}

CADTrackerImpl::EdgeTrackerType::CameraType singlePrecision(const CameraModel& camera) {
  const auto& k = camera.distortion.coefficients;
  return CADTrackerImpl::EdgeTrackerType::CameraType(
      camera.width, camera.height, static_cast<float>(camera.focal.x()),
      static_cast<float>(camera.focal.y()), static_cast<float>(camera.principalPoint.x()),
      static_cast<float>(camera.principalPoint.y()), static_cast<float>(k[0]),
      static_cast<float>(k[1]), static_cast<float>(k[2]), static_cast<float>(k[3]),
      static_cast<float>(k[4]));
}

// Indices of the refined particles, best weight first, one of each group
// within a centimetre and three degrees; at most `count`.
std::vector<std::size_t> distinctRefinedParticles(const CADTrackerImpl::EdgeTrackerType& tracker,
                                                  std::size_t count) {
  const std::vector<ZEBVision::ParticleState<float>>& particles = tracker.getParticles();
  std::vector<std::size_t> order(particles.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return particles[a].weight > particles[b].weight;
  });
  std::vector<std::size_t> chosen;
  for (const std::size_t i : order) {
    // Particles that failed the refinement keep a vanishing weight.
    if (chosen.size() >= count || !(particles[i].weight > 1.0f)) break;
    const bool seen = std::any_of(chosen.begin(), chosen.end(), [&](std::size_t j) {
      return CADTrackerImpl::EdgeTrackerType::posesNearEqual(particles[i].pose, particles[j].pose,
                                                             0.01f, 0.0524f);
    });
    if (!seen) chosen.push_back(i);
  }
  return chosen;
}

// The particles of a search for a lost target: its last verified pose and
// the same shifted across the image on two rings about it, the rings wider
// by the frames since. Where the motion turns sharply, a constant-velocity
// prediction and its noise miss by a whole frame's motion.
std::vector<ZEBVision::SE3<float>> lostSearchStates(const ZEBVision::SE3<float>& pose, float focal,
                                                    std::int64_t elapsed) {
  std::vector<ZEBVision::SE3<float>> states{pose};
  const float metresPerPixel = std::max(pose.translation.z(), 1e-3f) / focal;
  const float frames = static_cast<float>(std::clamp<std::int64_t>(elapsed, 1, 2));
  for (const auto& [count, radius] : {std::pair<int, float>{8, 1.0f}, {7, 2.0f}}) {
    for (int k = 0; k < count; ++k) {
      const float angle = 2.0f * 3.14159265f * static_cast<float>(k) / static_cast<float>(count);
      const float px = radius * frames * CADTrackerImpl::kLostShiftPx;
      const Eigen::Vector3f shift(metresPerPixel * px * std::cos(angle),
                                  metresPerPixel * px * std::sin(angle), 0.0f);
      states.push_back(ZEBVision::SE3<float>(Eigen::Quaternionf::Identity(), shift) * pose);
    }
  }
  return states;
}

// The share of the model's sample points (hidden or not) that the pose puts
// in front of the camera and inside the picture.
float shareInPicture(const CADTrackerImpl::EdgeTrackerType& tracker,
                     const ZEBVision::SE3<float>& pose) {
  const std::vector<Eigen::Vector3f>& points = tracker.getSharpSamplePoints();
  const CADTrackerImpl::EdgeTrackerType::CameraType& camera = tracker.getCamera();
  std::size_t inside = 0;
  for (const Eigen::Vector3f& p : points) {
    const Eigen::Vector3f x = pose.rotation * p + pose.translation;
    if (!(x.z() > 0.0f)) continue;
    const Eigen::Vector2f uv = camera.project(x);
    inside += uv.x() >= 0.0f && uv.y() >= 0.0f && uv.x() < static_cast<float>(camera.width) &&
              uv.y() < static_cast<float>(camera.height);
  }
  return points.empty() ? 0.0f : static_cast<float>(inside) / static_cast<float>(points.size());
}

}  // namespace

// A template view smaller than the object matches the edges inside its
// outline as well as the whole view does, so detections come too far much
// more often than too near (on the fast path over the night sky 57 of 66
// came 1.2 to 1.7 times too far, none too near).
void restartStates(const TargetCandidates& seeds, std::size_t numParticles,
                   std::vector<ZEBVision::SE3<float>>& poses, std::vector<float>& scores) {
  poses.clear();
  scores.clear();
  const std::size_t varied = std::min(kDepthVariedCandidates, seeds.poses.size());
  for (std::size_t i = 0; i < seeds.poses.size(); ++i) {
    for (const float factor : kCandidateDepthFactors) {
      if (i >= varied && factor != 1.0f) continue;
      if (poses.size() >= numParticles) return;
      poses.push_back(seeds.poses[i]);
      poses.back().translation *= factor;
      scores.push_back(i < seeds.scores.size() ? seeds.scores[i] : 1.0f);
    }
  }
}

std::optional<VerifiedPose> verifiedPose(CADTrackerImpl::EdgeTrackerType& tracker,
                                         const ZEBVision::GrayImage& image, bool restarted) {
  // A restart looks at every distinct hypothesis the detections led to and
  // keeps the clearest of the well seen; a held pose is checked alone, and
  // its runner-up only when it fails. Each is checked with the visible
  // points its refinement used, without rendering it again.
  const std::vector<std::size_t> particles =
      distinctRefinedParticles(tracker, restarted ? kCheckedOnRestart : kCheckedWhileHeld);
  std::vector<ZEBVision::SE3<float>> poses;
  std::vector<const ZEBVision::ParticleView*> views;
  for (const std::size_t i : particles) {
    poses.push_back(tracker.getParticles()[i].pose);
    views.push_back(&tracker.lastViewOf(i));
  }
  std::optional<ZEBVision::SE3<float>> chosen;
  ZEBVision::EdgeSupport chosenSupport;
  float bestContrast = 0.0f;
  std::size_t chosenIndex = 0;
  const auto check = [&](std::size_t first, std::size_t end) {
    const std::vector<ZEBVision::SE3<float>> some(poses.begin() + std::ptrdiff_t(first),
                                                  poses.begin() + std::ptrdiff_t(end));
    const std::vector<const ZEBVision::ParticleView*> someViews(
        views.begin() + std::ptrdiff_t(first), views.begin() + std::ptrdiff_t(end));
    const std::vector<ZEBVision::EdgeSupport> supports =
        ZEBVision::edgeSupport(tracker, image, some, someViews);
    // A pose with the model mostly outside the picture is not weighed
    // against one far better seen.
    std::int32_t mostSeen = 0;
    for (const ZEBVision::EdgeSupport& support : supports)
      if (verifiedSupport(support)) mostSeen = std::max(mostSeen, support.visiblePoints);
    for (std::size_t i = 0; i < supports.size(); ++i) {
      if (!verifiedSupport(supports[i]) || supports[i].contrast() <= bestContrast ||
          supports[i].visiblePoints * kWellSeenToFewSeen < mostSeen)
        continue;
      bestContrast = supports[i].contrast();
      chosen = some[i];
      chosenSupport = supports[i];
      chosenIndex = first + i;
    }
  };
  if (restarted) {
    check(0, poses.size());
  } else {
    for (std::size_t i = 0; i < poses.size() && !chosen; ++i) check(i, i + 1);
  }
  if (!chosen) return std::nullopt;
  // The particles follow the verified pose alone from here.
  if (chosenIndex != 0) tracker.followOnly(*chosen);
  return VerifiedPose{*chosen, chosenIndex != 0, chosenSupport};
}

bool verifiedSupport(const ZEBVision::EdgeSupport& support) {
  return support.visiblePoints >= kMinVerifiedPoints && support.atPose >= kMinSupport &&
         support.contrast() >= kMinSupportContrast;
}

bool sameHypothesis(const ZEBVision::SE3<float>& a, const ZEBVision::SE3<float>& b, float focal) {
  const float za = a.translation.z(), zb = b.translation.z();
  if (!(za > 0.0f) || !(zb > 0.0f)) return false;
  const float px = (a.translation.head<2>() / za - b.translation.head<2>() / zb).norm() * focal;
  return a.rotation.angularDistance(b.rotation) * kDegreesPerRadian <= kSameHypothesisDegrees &&
         px <= kSameHypothesisPx && std::abs(za / zb - 1.0f) <= kSameHypothesisDepth;
}

bool pinnedSupport(const ZEBVision::EdgeSupport& support) {
  return support.rotationSpreadDeg <= kMaxRotationSpreadPerContrast * support.contrast();
}

bool turnWithinPin(float turnDegrees, const ZEBVision::EdgeSupport& support) {
  const float contrast = support.contrast();
  if (!(contrast > 0.0f)) return false;
  return turnDegrees * support.rotationSpreadDeg / contrast <= kMaxTurnTimesSpreadPerContrast;
}

CADTrackerImpl::CADTrackerImpl(const std::shared_ptr<CameraModel>& camera)
    : mCamera(camera ? *camera : CameraModel()) {
  mParameters.debugOutputPath = defaultDebugFolder();
  mParameters.numThreads = refinementThreads(mParameters);
}

CADTrackerImpl::~CADTrackerImpl() {
  // The trackers' testers release GL objects: inside the guard, so the
  // caller's context stays current.
  ZEBVision::OpenGL::GlGuard guard;
  mTrackers.clear();
}

void CADTrackerImpl::initialize() {
  mParameters.constraints = std::make_shared<ZEBVision::CompositeConstraints<float>>();
}

bool CADTrackerImpl::addTarget(const std::shared_ptr<const CADTargetTrackableData>& target) {
  if (!target || mTrackers.count(target->name) != 0) return false;
  // A target whose model file or edge-model file is missing cannot be
  // tracked; the loader has said which file.
  if (!target->model || !target->edgeModel) return false;
  const ZEBVision::ObjectModel<float>& model = *target->model;
  std::shared_ptr<ZEBVision::MeshModel> mesh = model.mesh;
  if (!mesh)
    mesh = std::make_shared<ZEBVision::MeshModel>(model.modelPath, std::filesystem::path(), true,
                                                  model.scale);
  std::shared_ptr<EdgeTrackerType> tracker;
  {
    ZEBVision::OpenGL::GlGuard guard;
    tracker = std::make_shared<EdgeTrackerType>(singlePrecision(mCamera), *mesh, target->edgeModel,
                                                mParameters);
    // Here, not on the first frame the target is found: that frame would
    // stall the caller by the compile.
    if (const auto& tester = tracker->getOcclusionTester()) tester->warmUp();
  }
  mTrackers[target->name] = std::move(tracker);
  mCandidates[target->name] =
      TargetCandidates{target->name, TaggedId::none(), {}, {}, {}, target->model};
  mResults[target->name] = TargetTrackingState{};
  return true;
}

void CADTrackerImpl::setTargetPose(const std::string& name, const TaggedId& frameId,
                                   const std::vector<CADCandidate>& candidates) {
  const auto found = mCandidates.find(name);
  if (found == mCandidates.end()) return;
  TargetCandidates& entry = found->second;
  entry.frameId = frameId;
  entry.poses.resize(candidates.size());
  entry.scores.resize(candidates.size());
  entry.boxes.resize(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    entry.poses[i] = candidates[i].pose.cast<float>();
    entry.scores[i] = static_cast<float>(candidates[i].score);
    entry.boxes[i] = candidates[i].box;
  }
}

void CADTrackerImpl::track(const ZEBVision::GrayImage& image, const TaggedId& frameId,
                           const std::unordered_map<std::string, bool>& names) {
  for (const auto& [name, fresh] : names) refine(name, image, frameId);
}

void CADTrackerImpl::catchUp(const std::string& name,
                             const std::vector<PastFrame<ZEBVision::GrayImage>>& frames) {
  const auto candidates = mCandidates.find(name);
  const auto state = mResults.find(name);
  if (candidates == mCandidates.end() || state == mResults.end() || state->second.tracked) return;
  TargetCandidates& seeds = candidates->second;
  // A pose verified on a frame no older than the candidates' waits to be
  // confirmed on the next: restarting the stored frames from the
  // candidates would drop it for an older, coarser start.
  if (state->second.confirming && seeds.frameId.value <= state->second.frameId.value) return;
  for (const auto& frame : frames) {
    if (frame.frameId.value < seeds.frameId.value) continue;
    refine(name, frame.picture, frame.frameId);
    // Each frame tracked moves the seed on, so that a frame lost on the way
    // is bridged from the last one found, the spread widened by the gap.
    if (state->second.tracked && state->second.frameId.value == frame.frameId.value) {
      seeds.frameId = frame.frameId;
      seeds.poses.assign(1, state->second.pose);
      seeds.scores.assign(1, 1.0f);
      seeds.boxes.resize(1);
    }
  }
}

void CADTrackerImpl::refine(const std::string& name, const ZEBVision::GrayImage& image,
                            const TaggedId& frameId) {
  const auto found = mTrackers.find(name);
  if (found == mTrackers.end()) return;
  EdgeTrackerType& tracker = *found->second;
  TargetTrackingState& state = mResults[name];
  // Every projection would be wrong on a frame of another size.
  if (image.empty() || image.width() != mCamera.width || image.height() != mCamera.height) {
    state.frameId = frameId;
    state.tracked = false;
    state.confirming = false;
    return;
  }
  {
    ZEBVision::OpenGL::GlGuard guard;
    if (!tracker.setOcclusionTester()) return;
  }
  // A pose to confirm is followed only onto the frame right after its own.
  const bool confirming = state.confirming && frameId.value == state.frameId.value + 1;
  const bool restarted = !state.tracked && !confirming;
  const TargetCandidates& seeds = mCandidates[name];
  // Lost a few frames ago and no newer detection: searched for from where it
  // was last verified.
  const bool fromLost = restarted && lostRecently(state, frameId) &&
                        (seeds.poses.empty() || seeds.frameId.value <= state.poseFrameId.value);
  bool searchedFromSeeds = false;
  if (fromLost) {
    tracker.setInitStates(
        lostSearchStates(state.pose, focal(), frameId.value - state.poseFrameId.value), {});
  } else if (restarted) {
    // Nothing to start from: refining identity particles would place the
    // camera inside the model.
    if (seeds.poses.empty()) {
      state.frameId = frameId;
      state.tracked = false;
      state.confirming = false;
      return;
    }
    std::vector<ZEBVision::SE3<float>> poses;
    std::vector<float> scores;
    restartStates(seeds, static_cast<std::size_t>(mParameters.numParticles), poses, scores);
    // Seeds made frames ago: the target has moved since by up to that many
    // frames' motion. The particles the candidates leave free search about
    // the best of them, as for a lost target.
    const std::int64_t elapsed = frameId.value - seeds.frameId.value;
    searchedFromSeeds = !seeds.frameId.isNone() && elapsed >= 1 &&
                        poses.size() < static_cast<std::size_t>(mParameters.numParticles);
    if (searchedFromSeeds) {
      const std::vector<ZEBVision::SE3<float>> rings =
          lostSearchStates(seeds.poses.front(), focal(), elapsed);
      for (std::size_t k = 1;
           k < rings.size() && poses.size() < static_cast<std::size_t>(mParameters.numParticles);
           ++k) {
        poses.push_back(rings[k]);
        scores.push_back(scores.front());
      }
    }
    tracker.setInitStates(poses, scores);
    if (!seeds.frameId.isNone() && elapsed > 1)
      tracker.widenNextSearch(static_cast<float>(std::min<std::int64_t>(elapsed, kMaxWidening)));
  } else if (confirming) {
    // One refined frame gives no velocity yet: the target may have moved by
    // a whole frame's motion unpredicted.
    tracker.widenNextSearch(kConfirmWidening);
  }
  tracker.setImage(std::make_shared<ZEBVision::GrayImage>(image), 3, 1.0f);
  // A search's particles start up to a ring's spacing off the target. A
  // second pass refines the best of them when the first verifies none: a
  // pass takes as long as a tracked frame, and a target followed over
  // clutter is searched for every few frames.
  const auto search = [&]() -> std::optional<VerifiedPose> {
    if (!tracker.refinePose()) return std::nullopt;
    if (std::optional<VerifiedPose> found = verifiedPose(tracker, image, true)) return found;
    if (!tracker.refinePose()) return std::nullopt;
    return verifiedPose(tracker, image, true);
  };
  const bool held = state.tracked && !confirming;
  // Where a search on this frame starts when the refinement fails: the held
  // pose, or the one to confirm, each of the frame before.
  const ZEBVision::SE3<float> searchFrom = held ? state.pose : state.confirmPose;
  // Whether searchFrom was verified on the frame right before this one.
  const bool verifiedBefore = (held || confirming) && frameId.value == state.frameId.value + 1;
  state.frameId = frameId;
  state.tracked = false;
  state.confirming = false;
  std::optional<VerifiedPose> verified;
  if (fromLost || searchedFromSeeds)
    verified = search();
  else if (tracker.refinePose())
    verified = verifiedPose(tracker, image, restarted);
  bool searchedAgain = false;
  if (!verified && (held || confirming)) {
    // Lost where the motion turns (the velocity carried the particles past
    // the target), or moved by more than a widened search right after a
    // detection: searched for again on this frame, as above.
    tracker.setInitStates(lostSearchStates(searchFrom, focal(), 1), {});
    verified = search();
    searchedAgain = true;
  }
  if (!verified) return;
  const ZEBVision::SE3<float>& pose = verified->pose;
  if (fromLost || searchedAgain) {
    // The search's particles start without velocity. The target went on as
    // it came since the pose searched about, or stopped there: half the
    // particles follow the one, half the other.
    const ZEBVision::SE3<float>& from = fromLost ? state.pose : searchFrom;
    const auto frames =
        fromLost ? static_cast<float>(frameId.value - state.poseFrameId.value) : 1.0f;
    tracker.followOnly(pose, {ZEBVision::logSE3<float>(from.inverse() * pose) / frames,
                              ZEBVision::Vector6<float>::Zero()});
  }
  // A pose found from detections, or by a search, is reported once the next
  // frame verifies it too: among many hypotheses on a background full of
  // edges, one may pass by chance, but not twice. So is a runner-up that
  // passed where the followed pose failed: over clutter it is as often a
  // second, wrong peak of the support (the Wuson turned 15 degrees about its
  // long axis) as the right pose. Found next to the pose verified on the
  // frame before, either is that pose verified again.
  const bool again = (held || confirming) && sameHypothesis(pose, searchFrom, focal());
  if ((restarted || searchedAgain || verified->switched) && !again) {
    state.confirming = true;
    state.confirmPose = pose;
    return;
  }
  state.tracked = true;
  state.pose = pose;
  state.poseFrameId = frameId;
  // With much of the model outside the picture, the part inside can be
  // matched as well from a wrong distance. Over clutter a loosely pinned
  // turn is pulled off by the background's edges, by more than the support
  // can tell, and flips between twin peaks of the support from frame to
  // frame. Such poses are followed but not reported, and so is one that
  // turned since the pose verified on the frame before further than its pin
  // allows, or that had no such pose to be compared with.
  state.partlyOutside = shareInPicture(tracker, pose) < kMinShareInPicture;
  state.loose = !pinnedSupport(verified->support);
  state.unsteady =
      !verifiedBefore ||
      !turnWithinPin(pose.rotation.angularDistance(searchFrom.rotation) * kDegreesPerRadian,
                     verified->support);
}

bool CADTrackerImpl::lostRecently(const TargetTrackingState& state, const TaggedId& frameId) {
  return !state.tracked && !state.poseFrameId.isNone() && frameId.value > state.poseFrameId.value &&
         frameId.value - state.poseFrameId.value <= kLostSearchFrames;
}

bool CADTrackerImpl::followsOnItsOwn(const std::string& name, const TaggedId& frameId) const {
  const TargetTrackingState* state = findState(name);
  if (state == nullptr) return false;
  const bool next = !state->frameId.isNone() && frameId.value == state->frameId.value + 1;
  return (next && (state->confirming || (state->tracked && !state->reported()))) ||
         lostRecently(*state, frameId);
}

const TargetTrackingState* CADTrackerImpl::findState(const std::string& name) const {
  const auto found = mResults.find(name);
  return found == mResults.end() ? nullptr : &found->second;
}

const TargetCandidates* CADTrackerImpl::findCandidates(const std::string& name) const {
  const auto found = mCandidates.find(name);
  return found == mCandidates.end() ? nullptr : &found->second;
}

std::shared_ptr<CADTrackerImpl::EdgeTrackerType> CADTrackerImpl::findTracker(
    const std::string& name) const {
  const auto found = mTrackers.find(name);
  return found == mTrackers.end() ? nullptr : found->second;
}

}  // namespace ZEBSDK
