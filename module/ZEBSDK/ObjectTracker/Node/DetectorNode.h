#pragma once
// Finds the targets that are neither tracked nor deactivated (a CAD target
// the tracker follows without reporting it counts as tracked); runs on its
// own thread when "Detect.ThreadedMode" is true.
//
// initalize() (set-up thread) creates the image detector (once), the QR-code
// and CAD detectors when their kinds are on, applies the detector settings
// (on its own thread the image detector works with one thread, not a team)
// and registers the target manager's targets; true when a kind registered
// something or "Config.MapTargetTracker.Enabled". It refuses (false, reason
// in lastMessage()) a "Detect.ImageTarget.FASTGridBinSize" with fewer than
// two values and, with QR-code detection on, a
// "Detect.QRCode.ScanLineStrideInterval" below 1.
// checkPrecondition() (walk thread) claims a new frame id: false while the
// node is claimed or for the id it claimed last; otherwise it sets the claim
// flag, records the id and empties the results. process() (node thread or
// walk thread) owns mFrameId, mOutput and mCameraNodeData while claimed,
// runs the image, QR-code and CAD steps on the claimed frame's camera record
// and stores one detector record under the id, with the frame current when
// it was stored (landed). On its own thread it then goes on with the newest
// camera record while that is newer than the frame it did, so that a
// detection slower than the frame period starts again at once on the
// newest frame. releaseClaim() clears the
// claim: the graph core calls it after every process() (also one that ends
// early or throws) and when a hand-over missed, so a skipped frame stays
// unprocessed and the next new frame can be claimed.
// Frame-state locks are taken one at a time for one copy or insert; no
// detector runs under one. The relocator serialises its own calls.

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>

#include "ZEBSDK/Graph/ProcessNode.h"
#include "ZEBSDK/Records/TargetFrameState.h"
#include "ZEBVision/Geometry/SE3.h"

class FrameworkConfiguration;

namespace ZEBSDK {

class Relocator;
class DetectorBinaryImpl;
class QRCodeDetectorImpl;
class CADTargetDetector;

class DetectorNode : public ProcessNode<TargetFrameState> {
 public:
  DetectorNode(const std::string& name, bool runOnBackground,
               FrameworkConfiguration* configuration);
  ~DetectorNode() override;

  bool checkPrecondition() override;
  void process() override;
  void releaseClaim() override { mBusy.store(false); }

  virtual bool initalize();

  void setRelocator(std::shared_ptr<Relocator> relocator) { mRelocator = std::move(relocator); }
  const std::shared_ptr<Relocator>& relocator() const { return mRelocator; }
  bool isBusy() const { return mBusy.load(); }
  const std::string& lastMessage() const { return mLastMessage; }

 protected:
  // Detector construction; tests install fakes through these.
  virtual std::unique_ptr<DetectorBinaryImpl> createImageDetector();
  virtual std::unique_ptr<QRCodeDetectorImpl> createQRCodeDetector();
  virtual std::unique_ptr<CADTargetDetector> createCADDetector(const CameraModel& camera);

  bool applyDetectorSettings();
  // Each kind's step, from the newest tracker record taken once per frame.
  void processImageTarget(const TrackerNodeData& tracked);
  void processQRCode(const TrackerNodeData& tracked);
  void processCADTarget(const TrackerNodeData& tracked);
  std::unordered_set<std::string> findDetectableImageTargets(const TrackerNodeData& tracked);
  std::set<std::string> findDetectableQRCodeTargets(
      const TrackerNodeData& tracked, std::map<std::string, ZEBVision::SE3<double>>& trackedPoses);
  std::set<std::string> findDetectableCADTargets(
      const TrackerNodeData& tracked, std::map<std::string, ZEBVision::SE3<double>>& trackedPoses);
  TrackerNodeData newestTrackerRecord();
  // The output's entry for `name`, with its kind and frame filled in.
  DetectorResult& outputEntry(const std::string& name, std::int32_t kind, const TaggedId& frameId);
  // On the node's thread, after a detection: claims the newest camera
  // record when it is newer than the frame just done.
  bool takeNewerFrame();

  TaggedId mFrameId = TaggedId::none();
  DetectorNodeData mOutput;
  CameraNodeData mCameraNodeData;
  std::atomic<bool> mBusy{false};
  FrameworkConfiguration* mConfiguration = nullptr;
  std::unique_ptr<DetectorBinaryImpl> mImageDetector;
  std::unique_ptr<QRCodeDetectorImpl> mQRCodeDetector;
  std::unique_ptr<CADTargetDetector> mCADDetector;
  std::shared_ptr<Relocator> mRelocator;
  std::string mLastMessage;
};

}  // namespace ZEBSDK
