#pragma once
// Edge-based tracker of CAD targets, driven by the tracker node: one
// particle edge tracker (ZEBVision::EdgeTracker<float>) per target, the
// newest detection candidates and the last result per target.
//
// Use: construct with the node's camera, initialize() (makes the shared,
// empty pose constraints), addTarget() per CAD target (builds its edge
// tracker and GPU occlusion tester), then per frame setTargetPose() for the
// targets to track and track() once; the node reads findState().
//
// A target that was not tracked in its previous attempt restarts from its
// stored candidates (the best few also nearer, kCandidateDepthFactors), the
// particles' spread widened by the frames since the
// candidates' frame (up to kMaxWidening), the particles the candidates
// leave free then searching about the best of them as for a lost target
// (below); without candidates it is not
// refined and is recorded not tracked. A refined pose counts as tracked only
// when the frame verifies it (verifiedPose below), and one found from
// candidates only after the next frame verified it too; that frame's search
// is widened by kConfirmWidening, as the particles have no velocity yet. A
// held pose, or one to confirm, that the frame does not verify is searched
// for again on the same frame about that pose of the frame before, shifted
// across the image on rings (kLostShiftPx); for kLostSearchFrames frames
// after the last verified pose, and without a newer detection, a restart
// searches the same way about it (a refinement of the frame, and a second
// one when the first verifies no pose). A pose found so is reported once the
// next frame verifies it too, half its particles moving on as it came, half
// standing; so is a runner-up particle that passes where the held one
// failed. Either, found next to the pose verified on the frame before
// (sameHypothesis), is that pose verified again, and is reported. A tracked
// pose with less than kMinShareInPicture of the model in the picture is
// followed on but not reported (partlyOutside); so is one whose rotation its
// support pins too loosely (loose), and one that turned since the pose
// verified on the frame before further than its support pins, or had no such
// pose to be compared with (unsteady, turnWithinPin). An empty frame, or one
// of another size than the camera, is recorded not tracked without
// refinement. A failed occlusion-tester set-up leaves the target's record as
// it was (no result for this frame).
//
// Threads: the caller's thread only, one operation at a time; the edge
// trackers run their own parallel loops inside track(). GL work runs inside
// the GL guard, so the caller's context is current again afterwards.
// Failure: addTarget() refuses a target added twice or one without object
// or edge model (false); nothing throws but allocation and nothing logs here
// (the edge trackers log on the vision log).

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ZEBSDK/ObjectTracker/Tracker/PastFrame.h"
#include "ZEBSDK/Records/NodeData.h"
#include "ZEBVision/Geometry/SE3.h"
#include "ZEBVision/Image/ObjectModel.h"
#include "ZEBVision/Tracking/EdgeSupport.h"
#include "ZEBVision/Tracking/EdgeTracker.h"

namespace ZEBSDK {

struct CADTargetTrackableData;

// A target's newest detection candidates, in single precision.
struct TargetCandidates {
  std::string name;
  TaggedId frameId = TaggedId::none();
  std::vector<ZEBVision::SE3<float>> poses;
  std::vector<float> scores;
  std::vector<std::array<std::int32_t, 4>> boxes;
  std::shared_ptr<const ZEBVision::ObjectModel<float>> objectModel;
};

// The last tracking attempt of a target: its frame, whether the refinement
// succeeded with a verified pose, and the pose of the last such one.
// `confirming`: a pose found from detections was verified on this frame; it
// is followed on the next one (not started again from detections) and
// reported once verified there too.
struct TargetTrackingState {
  TaggedId frameId = TaggedId::none();
  bool tracked = false;
  bool confirming = false;
  ZEBVision::SE3<float> pose;
  // While `confirming`: the pose to confirm.
  ZEBVision::SE3<float> confirmPose;
  // The frame `pose` was last verified on.
  TaggedId poseFrameId = TaggedId::none();
  // Tracked with less than kMinShareInPicture of the model in the picture:
  // followed on, but not reported.
  bool partlyOutside = false;
  // Tracked with its rotation pinned too loosely for its support
  // (pinnedSupport): followed on, but not reported.
  bool loose = false;
  // Tracked, but the frame before gave no verified pose, or this one turned
  // from it further than its support pins (turnWithinPin): followed on, but
  // not reported.
  bool unsteady = false;

  bool reported() const { return tracked && !partlyOutside && !loose && !unsteady; }
};

class CADTrackerImpl {
 public:
  using EdgeTrackerType = ZEBVision::EdgeTracker<float>;

  // The camera is copied; a null one gives the default (empty) camera.
  explicit CADTrackerImpl(const std::shared_ptr<CameraModel>& camera);
  virtual ~CADTrackerImpl();

  virtual void initialize();
  virtual bool addTarget(const std::shared_ptr<const CADTargetTrackableData>& target);
  // Replaces the target's candidates; a name never added is ignored.
  virtual void setTargetPose(const std::string& name, const TaggedId& frameId,
                             const std::vector<CADCandidate>& candidates);
  virtual void track(const ZEBVision::GrayImage& image, const TaggedId& frameId,
                     const std::unordered_map<std::string, bool>& names);

  // Follows a target that is not tracked from its candidates over `frames`
  // (oldest first; those before the candidates' frame are passed over), as
  // track() would on each, so that a detection landing frames after the one
  // it was made on starts from where the target is now. Each frame tracked
  // moves the candidates on to its pose; after a frame lost, the next starts
  // from the last candidates, widened by the frames between. A pose to
  // confirm from a frame no older than the candidates' is left as it is.
  virtual void catchUp(const std::string& name,
                       const std::vector<PastFrame<ZEBVision::GrayImage>>& frames);

  // The most frames' motion a restart from older candidates is widened by.
  static constexpr std::int64_t kMaxWidening = 4;
  // The widening of the frame that confirms a restart, followed without a
  // velocity.
  static constexpr float kConfirmWidening = 2.0f;
  // The spacing of the search for a lost target, in pixels per frame since
  // it was last verified (up to two), and how many frames it is searched for.
  static constexpr float kLostShiftPx = 25.0f;
  static constexpr std::int64_t kLostSearchFrames = 4;

  // Whether the target is to be refined on `frameId` without a detection
  // though not reported on the frame before: a pose to confirm, or one
  // tracked but not reported (partly outside the picture, or loose), there;
  // or one lost at most kLostSearchFrames frames after its last verified
  // pose.
  bool followsOnItsOwn(const std::string& name, const TaggedId& frameId) const;

  const TargetTrackingState* findState(const std::string& name) const;
  const TargetCandidates* findCandidates(const std::string& name) const;
  std::shared_ptr<EdgeTrackerType> findTracker(const std::string& name) const;
  const EdgeTrackerType::Parameters& edgeTrackerParameters() const { return mParameters; }

 protected:
  // One refinement of the target on `image`: from its particles when
  // tracked, else from its candidates (widened by their age in frames).
  void refine(const std::string& name, const ZEBVision::GrayImage& image, const TaggedId& frameId);
  static bool lostRecently(const TargetTrackingState& state, const TaggedId& frameId);
  float focal() const { return static_cast<float>(mCamera.focal.x()); }

  CameraModel mCamera;
  std::unordered_map<std::string, TargetCandidates> mCandidates;
  std::unordered_map<std::string, TargetTrackingState> mResults;
  std::unordered_map<std::string, std::shared_ptr<EdgeTrackerType>> mTrackers;
  EdgeTrackerType::Parameters mParameters;
};

// A refined pose is reported only when the frame verifies it (EdgeSupport.h):
// enough of its visible model edges lie on image edges of agreeing
// orientation, clearly more than at the poses beside it. A background full
// of edges supports a wrong pose as well as its neighbours; the object's
// own edges give the right one a peak.
inline constexpr std::int32_t kMinVerifiedPoints = 20;
inline constexpr float kMinSupport = 0.5f;
inline constexpr float kMinSupportContrast = 1.2f;
// Distinct refined poses checked: on a restart from detections (the
// clearest well-seen verified one is taken), and while a pose is held.
inline constexpr std::size_t kCheckedOnRestart = 6;
// Of the verified restart hypotheses, those with fewer than 1 / this of the
// most visible points among them are passed over: a few points all lie
// on edges by chance far more often than many (the Wuson over gravel, found
// on none of its frames in 8 runs, was then found on 9 to 27 in 5 of 8).
inline constexpr std::int32_t kWellSeenToFewSeen = 3;
// A restart also starts the best few candidates nearer by these factors of
// their distance (a detection's distance is that of its template's view,
// which is often too far).
inline constexpr std::size_t kDepthVariedCandidates = 4;
inline constexpr std::array<float, 3> kCandidateDepthFactors = {1.0f, 0.8f, 0.67f};
inline constexpr std::size_t kCheckedWhileHeld = 2;
// The least share of the model's sample points in the picture for a tracked
// pose to be reported.
inline constexpr float kMinShareInPicture = 0.8f;
// A pose whose supporting edges pin its rotation loosely (the Wuson seen
// along its body turns about it with little change of outline) is reported
// only with a clearer peak: its rotation spread may be at most this many
// degrees per unit of contrast. Over cluttered walls and gravel, with
// Wuson targets of three trainings, 0.5 still let through 2 to 7 % of wrong
// poses (10 to 18 degrees off) on some runs, 0.45 at most one in a run;
// its right poses have a median of 0.31, the spider's stay under 0.13. A
// lower bound drops most right poses of a Wuson target whose sample points
// pin its turns less.
inline constexpr float kMaxRotationSpreadPerContrast = 0.45f;

// A pose within these of the pose verified on the frame before is the same
// hypothesis verified again. Over cluttered walls the Wuson's right poses
// found by a search or a runner-up moved up to 8 degrees and 8 px from the
// frame before (its estimates jitter by several degrees where the true turn
// is one); its wrong twins lie 10 to 20 degrees off.
inline constexpr float kSameHypothesisDegrees = 6.0f;
inline constexpr float kSameHypothesisPx = 10.0f;
inline constexpr float kSameHypothesisDepth = 0.04f;  // share of the distance
bool sameHypothesis(const ZEBVision::SE3<float>& a, const ZEBVision::SE3<float>& b, float focal);

// A pose that turns far in one frame for how loosely its support pins its
// rotation has often flipped to a twin peak of the support (the Wuson
// turned 10 degrees about its body, and back on the frame after). The turn
// since the pose verified on the frame before, in degrees, times the
// rotation spread per unit of contrast, may be at most this for the pose to
// be reported: 4.4 degrees at the loosest reported pin, 15 for the spider.
// The wrong Wuson poses that passed the other checks over cluttered walls
// and gravel turned 5 to 12 degrees in their frame, 2.2 to 4.7 by this
// measure; the spider's right poses stay under 1.
inline constexpr float kMaxTurnTimesSpreadPerContrast = 2.0f;

bool verifiedSupport(const ZEBVision::EdgeSupport& support);
// Whether the support pins the pose's rotation firmly enough to report it.
bool pinnedSupport(const ZEBVision::EdgeSupport& support);
// Whether a pose's turn since the frame before, in degrees, is within what
// its support pins (kMaxTurnTimesSpreadPerContrast).
bool turnWithinPin(float turnDegrees, const ZEBVision::EdgeSupport& support);

// A verified refined pose and its support; `switched` when it was not the
// best weighted particle (another hypothesis than the one followed).
struct VerifiedPose {
  ZEBVision::SE3<float> pose;
  bool switched = false;
  ZEBVision::EdgeSupport support;
};

// The particles of a restart, at most numParticles: the best
// kDepthVariedCandidates candidates each also nearer along its ray by
// kCandidateDepthFactors (the model shown larger about the same image
// point), then the others as they are, in the candidates' order.
void restartStates(const TargetCandidates& seeds, std::size_t numParticles,
                   std::vector<ZEBVision::SE3<float>>& poses, std::vector<float>& scores);

// The verified pose among the tracker's refined particles, if any; the
// particles follow it alone (with their velocity) when it was not the best
// weighted one. Runs where refinePose() ran (its occlusion tester's thread).
std::optional<VerifiedPose> verifiedPose(CADTrackerImpl::EdgeTrackerType& tracker,
                                         const ZEBVision::GrayImage& image, bool restarted);

}  // namespace ZEBSDK
