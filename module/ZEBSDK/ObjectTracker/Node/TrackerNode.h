#pragma once
// Follows image, QR-code and CAD targets from frame to frame, on the walk
// thread. initialize() makes the image tracker (always; adds every image
// target, initialises it with "Tracker.ImageTarget.PyramidDownScale", then
// copies the configured per-level settings), and the QR-code and CAD
// trackers when their kinds are on. It refuses (false, reason in
// lastMessage()) a pyramid level count ("Tracker.ImageTarget.PyramidLevel",
// low 8 bits) below the levels the image tracker reads, since the camera
// records would lack them, and a CAD target its tracker refuses.
// checkPrecondition() is true once per new frame id (and empties the
// results); process() runs the enabled steps in the order image, QR code,
// CAD, each on the targets tracked in the newest tracker record and on the
// fresh detections of the newest detector record (landed at most 1 frame
// before the current one, CAD 5; deactivated targets never), and stores one
// tracker record under the id. A fresh image, QR-code or CAD detection made
// on an earlier frame is first carried over the camera records stored from
// its frame on; a QR code tracked on the last frame ignores detections. A result marks whether
// the tracker ran on its target for the frame (attempted). Each frame-state lock is held for one
// copy or insert only. The CAD tracker's GL work (its set-up in initialize(),
// its visibility passes in process()) runs inside the GL guard, so the
// caller's GL context is current again after both.

#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "ZEBSDK/Graph/ProcessNode.h"
#include "ZEBSDK/Records/TargetFrameState.h"

class FrameworkConfiguration;

namespace ZEBSDK {

class Relocator;
class ImageTargetTrackerImpl;
class QRCodeTrackerImpl;
class CADTrackerImpl;

class TrackerNode : public ProcessNode<TargetFrameState> {
 public:
  TrackerNode(const std::string& name, bool runOnBackground, FrameworkConfiguration* configuration);
  ~TrackerNode() override;

  bool checkPrecondition() override;
  void process() override;

  virtual bool initialize();

  void setRelocator(std::shared_ptr<Relocator> relocator) { mRelocator = std::move(relocator); }
  const std::shared_ptr<Relocator>& relocator() const { return mRelocator; }
  const std::string& lastMessage() const { return mLastMessage; }

  // Staleness limits, in frames, of the detections a step takes up.
  static constexpr int kImageStaleness = 1;
  static constexpr int kQRCodeStaleness = 1;
  static constexpr int kCADStaleness = 5;

 protected:
  // Tracker construction; tests install fakes through these.
  virtual std::unique_ptr<ImageTargetTrackerImpl> createImageTracker();
  virtual std::unique_ptr<QRCodeTrackerImpl> createQRCodeTracker();
  virtual std::unique_ptr<CADTrackerImpl> createCADTracker();

  // Names to track (false: tracked before, true: fresh detection) and the
  // detections of kind `kind` by name.
  template <typename Names, typename Candidates>
  void collectDetectionCandidates(std::int32_t kind, int staleness, Names& names,
                                  Candidates& candidates);
  // Every target of `targets` (a kind's table) reported not found.
  template <typename Table>
  void markNotFound(const Table& targets, std::int32_t kind);
  void processImageTarget();
  void processQRCodeTracking();
  void processCADTarget();
  CameraNodeData newestCameraRecord();

  TaggedId mLastFrameId = TaggedId::none();
  TrackerNodeData mOutput;
  FrameworkConfiguration* mConfiguration = nullptr;
  std::unique_ptr<ImageTargetTrackerImpl> mImageTracker;
  std::unique_ptr<QRCodeTrackerImpl> mQRCodeTracker;
  std::unique_ptr<CADTrackerImpl> mCADTracker;
  std::shared_ptr<Relocator> mRelocator;
  std::string mLastMessage;
};

}  // namespace ZEBSDK
