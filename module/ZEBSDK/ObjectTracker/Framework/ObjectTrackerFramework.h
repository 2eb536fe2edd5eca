#pragma once
// The object-tracking pipeline: camera, detector, tracker and (in a
// map-target mode) SLAM nodes with optional sink nodes, built from the
// configuration, walked once per frame on the caller's thread, with the
// merged per-target results of the last frames.
//
// Set-up: the owner puts the camera model into getFrameState()->camera, then
// calls initialize(). Targets load by kind (image, QR code, CAD, map, each
// pass only when its kind is enabled), the kind told by the target folder's
// files; a loader's failure reason and one line per configured target go to
// the vision log, and initialisation fails unless every target loaded. A
// failed step (false or an exception, which is logged) makes initialize()
// return false; the nodes built so far are stopped, joined and dropped, and
// so is the SLAM framework a SLAM node set-up put into the slot.
// initialize() may be called again: the previous nodes are stopped and
// joined before they are replaced, and the previous relocator and pose
// smoothers are dropped.
// Per frame: pushFrame() gives the frame the next id (the first is 0) and
// stores it (5 frames kept); run() walks the nodes (a busy background node
// misses the frame), merges the detector's and then the tracker's results of
// exactly the current frame id (the tracker wins, except that a found
// detection is kept against a tracker that did not run on its target),
// smooths tracked poses and
// keeps the table (5 frames kept). getTrackingResults() returns the current
// frame's table, else the previous one's, else an empty table.
// stopNodes() stops every background node and the SLAM framework; state 3.
// Stopped nodes never start again (nodesStopped()); the map being recorded
// stays in the SLAM slot, and saveable, until destruction.
// Destruction stops, writes the enabled sink files (pose sink first), leaves
// the process-wide holder and, with a SLAM node, empties the SLAM slot.
// Everything runs on the caller's thread; the node threads touch only the
// frame state and their own node. The configuration must outlive this object.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ZEBSDK/Graph/Framework.h"
#include "ZEBSDK/SLAM/Framework/MapTargetSaving.h"
#include "ZEBSDK/ObjectTracker/Framework/PoseSmoother.h"
#include "ZEBSDK/ObjectTracker/Framework/TargetResult.h"
#include "ZEBSDK/Records/TargetFrameState.h"
#include "ZEBSDK/SLAM/Framework/MapPointElement.h"
#include "ZEBSDK/SLAM/Framework/MapTargetSaving.h"
#include "targets/TargetType.h"

class FrameworkConfiguration;

namespace ZEBSDK {

class CameraNode;
class DetectorNode;
class TrackerNode;
class SLAMNode;
class DetectorSinkNode;
class PoseSinkNode;
class Relocator;
namespace SLAM {
class SLAMFramework;
}

using FrameworkState = std::int32_t;  // 0 idle, 1 running, 3 stopped or finished

using PoseSmootherTable =
    std::unordered_map<std::string, std::unique_ptr<SmoothingMethod<double>>>;

class ObjectTrackerFramework : public Framework {
 public:
  explicit ObjectTrackerFramework(FrameworkConfiguration* configuration);
  ~ObjectTrackerFramework() override;

  bool initialize() override;
  void run() override;

  std::int64_t pushFrame(FrameData& frame);
  TargetResultTable getTrackingResults();
  void stopNodes();
  bool toggleRecording();

  std::int64_t queryMapVersion(const std::string& name);
  // Points whose id value is a multiple of `step` (a step below 1 counts as 1).
  std::vector<MapPointElement> getMapPoints(const std::string& name, std::int64_t step);
  // Saves the map being recorded when it changed since its last save; the
  // outcome says why not (no map yet, unchanged, the write failed).
  MapSaveOutcome runMapTargetCreator();

  FrameworkState getState() const { return mState; }
  void setState(FrameworkState state) { mState = state; }
  bool isInitialized() const { return mInitialized; }
  bool nodesStopped() const { return mNodesStopped; }
  const std::shared_ptr<TargetFrameState>& getFrameState() const { return mFrameState; }
  FrameworkConfiguration* getConfiguration() const { return mConfiguration; }
  CameraNode* getCameraNode() const { return mCameraNode.get(); }
  DetectorNode* getDetectorNode() const { return mDetectorNode.get(); }
  TrackerNode* getTrackerNode() const { return mTrackerNode.get(); }
  SLAMNode* getSLAMNode() const { return mSLAMNode.get(); }
  DetectorSinkNode* getDetectorSink() const { return mDetectorSink.get(); }
  PoseSinkNode* getPoseSink() const { return mPoseSink.get(); }
  const std::shared_ptr<Relocator>& getRelocator() const { return mRelocator; }
  const PoseSmootherTable* getPoseSmoothers() const { return mPoseSmoothers.get(); }

 protected:
  // Node construction; tests install their own nodes through these.
  virtual std::unique_ptr<CameraNode> createCameraNode();
  virtual std::unique_ptr<DetectorNode> createDetectorNode(bool runOnBackground);
  virtual std::unique_ptr<TrackerNode> createTrackerNode();
  virtual std::unique_ptr<SLAMNode> createSLAMNode();

  bool loadTargets();
  bool setupCameraNode();
  bool setupDetectorNode();
  bool setupTrackerNode();
  bool setupSLAMNode();
  void setupRelocator();
  // At destruction, with "Detect.Relocator.LogStats": the relocator's report.
  void printRelocatorStatistics();
  void setupPoseSmoothers();
  void collectResults();

 private:
  bool mapModeEnabled() const;
  // The SLAM framework while the SLAM node has an active map, else null.
  SLAM::SLAMFramework* activeSLAMFramework() const;
  // The set-up after the teardown of a previous graph; false (or a throw)
  // leaves a half-built graph for teardown().
  bool setupSteps();
  // Drops the pose smoothers, the relocator and the nodes and, when a SLAM
  // node existed, the SLAM framework in the process-wide slot.
  void teardown();
  // Stops every background node, deletes all nodes and empties the graph.
  void releaseNodes();

  FrameworkState mState = 0;
  std::shared_ptr<TargetFrameState> mFrameState;
  std::unique_ptr<CameraNode> mCameraNode;
  std::unique_ptr<DetectorNode> mDetectorNode;
  std::unique_ptr<PoseSinkNode> mPoseSink;
  std::unique_ptr<DetectorSinkNode> mDetectorSink;
  std::unique_ptr<TrackerNode> mTrackerNode;
  std::unique_ptr<SLAMNode> mSLAMNode;
  FrameworkConfiguration* mConfiguration = nullptr;
  std::map<TaggedId, TargetResultTable> mResultHistory;
  std::mutex mResultHistoryMutex;
  std::shared_ptr<Relocator> mRelocator;
  bool mLogRelocatorStatistics = false;
  std::vector<std::string> mRelocatorStatistics;
  std::unique_ptr<PoseSmootherTable> mPoseSmoothers;
  bool mInitialized = false;
  bool mNodesStopped = false;
};

}  // namespace ZEBSDK
