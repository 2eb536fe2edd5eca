#pragma once
// Builds, owns and takes down the object-tracking pipeline of one
// framework: the targets, the camera, detector, tracker and (in a map-target
// mode) SLAM nodes, the sink nodes, the relocator, and the graph's nodes and
// links.
//
// The set-up steps read the configuration and run in the order the framework
// calls them; each installs its node (deleting the one it replaces, after
// stopping it) and gives it the frame state. linkGraph() links the nodes
// and builds the execution order (false when there is none). teardown()
// drops the relocator, stops and deletes every node, empties the graph and,
// when a SLAM node existed, the process-wide SLAM slot. Nodes come from the
// factory, so that tests can install their own.
// The configuration, the frame state, the factory and the graph outlive the
// assembly. Caller's thread only; the node threads touch only the frame
// state and their own node.

#include <memory>
#include <string>
#include <vector>

#include "ZEBSDK/Graph/Framework.h"
#include "ZEBSDK/Records/TargetFrameState.h"
#include "targets/TargetManager.h"

class FrameworkConfiguration;

namespace ZEBSDK {

class CameraNode;
class DetectorNode;
class TrackerNode;
class SLAMNode;
class DetectorSinkNode;
class PoseSinkNode;
class Relocator;
struct RecorderSettings;
struct RecordingOutcome;
namespace SLAM {
class SLAMFramework;
}

// Makes the node of each role.
class PipelineNodeFactory {
 public:
  virtual ~PipelineNodeFactory() = default;
  virtual std::unique_ptr<CameraNode> createCameraNode() = 0;
  virtual std::unique_ptr<DetectorNode> createDetectorNode(bool runOnBackground) = 0;
  virtual std::unique_ptr<TrackerNode> createTrackerNode() = 0;
  virtual std::unique_ptr<SLAMNode> createSLAMNode() = 0;
};

class PipelineAssembly {
 public:
  PipelineAssembly(FrameworkConfiguration* configuration, TargetFrameState& frameState,
                   PipelineNodeFactory& factory, Framework& graph);
  ~PipelineAssembly();
  PipelineAssembly(const PipelineAssembly&) = delete;
  PipelineAssembly& operator=(const PipelineAssembly&) = delete;

  bool mapModeEnabled() const;

  // Set-up, in this order.
  bool loadTargets();
  // The first reason a target or a node gave for failing the set-up (empty
  // when none was given), and what loadTargets found worth a warning.
  const std::string& failure() const { return mFailure; }
  const std::vector<TargetWarning>& warnings() const { return mWarnings; }
  bool setupCameraNode();
  bool setupDetectorNode();
  bool setupTrackerNode();
  bool setupSLAMNode();
  void setupRelocator();
  bool linkGraph();

  // Per frame, after the walk: once the SLAM maps are in, the detector and
  // the tracker nodes rest.
  void switchModes();

  // Stops every background node and the SLAM framework.
  void stopNodes();
  // Writes the enabled sink files, the pose sink first.
  void writeSinkFiles();
  // With "Detect.Relocator.LogStats" at set-up: the relocator's report.
  void composeRelocatorStatistics();
  void teardown();

  bool isRecording() const;
  bool startRecording(const RecorderSettings& settings);
  bool toggleRecording();
  RecordingOutcome lastRecordingOutcome() const;
  // The SLAM framework while the SLAM node follows or records a map, else null.
  SLAM::SLAMFramework* activeSLAMFramework() const;
  // The name of the map the SLAM node follows or records; empty without one.
  std::string activeMapName() const;
  bool mapReady() const;

  CameraNode* cameraNode() const { return mCameraNode.get(); }
  DetectorNode* detectorNode() const { return mDetectorNode.get(); }
  TrackerNode* trackerNode() const { return mTrackerNode.get(); }
  SLAMNode* slamNode() const { return mSLAMNode.get(); }
  DetectorSinkNode* detectorSink() const { return mDetectorSink.get(); }
  PoseSinkNode* poseSink() const { return mPoseSink.get(); }
  const std::shared_ptr<Relocator>& relocator() const { return mRelocator; }

 private:
  // Stops every background node, deletes all nodes and empties the graph.
  void releaseNodes();

  FrameworkConfiguration* mConfiguration;
  TargetFrameState& mFrameState;
  PipelineNodeFactory& mFactory;
  Framework& mGraph;
  std::unique_ptr<CameraNode> mCameraNode;
  std::unique_ptr<DetectorNode> mDetectorNode;
  std::unique_ptr<PoseSinkNode> mPoseSink;
  std::unique_ptr<DetectorSinkNode> mDetectorSink;
  std::unique_ptr<TrackerNode> mTrackerNode;
  std::unique_ptr<SLAMNode> mSLAMNode;
  std::shared_ptr<Relocator> mRelocator;
  bool mLogRelocatorStatistics = false;
  std::vector<std::string> mRelocatorStatistics;
  std::string mFailure;
  std::vector<TargetWarning> mWarnings;
};

}  // namespace ZEBSDK
