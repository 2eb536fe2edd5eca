#pragma once
// The object-tracking pipeline's conductor: set-up, one walk per frame on
// the caller's thread, the merged per-target results of the last frames,
// and the answers the facade asks for. The work is done by its parts:
// PipelineAssembly builds, owns and takes down the nodes, ResultCollector
// merges, smooths and keeps the results, the SLAM framework answers for its
// maps.
//
// Set-up: the owner hands the camera model over (setCameraModel or the frame
// state), then calls initialize(): targets (a loader's failure reason and one
// line per configured target go to the vision log; every target must load),
// camera, detector and tracker nodes, the SLAM node in a map-target mode,
// relocator, pose smoothers, links. A failed step (false or an exception,
// which is logged) makes initialize() return false and takes down what was
// built, the SLAM framework a SLAM node set-up put into the slot included.
// initialize() may be called again: the previous graph goes first.
// Per frame: pushFrame() gives the frame the next id (the first is 0) and
// stores it (5 frames kept); run() walks the nodes (a busy background node
// misses the frame), collects the results of exactly the current frame id
// and, once the SLAM maps are in, rests the detector and tracker nodes.
// getTrackingResults() returns the current frame's table, else the previous
// one's, else an empty table.
// stopNodes() stops every background node and the SLAM framework; state 3.
// Stopped nodes never start again (nodesStopped()); the map being recorded
// stays in the SLAM slot, and saveable, until destruction.
// Destruction stops, writes the enabled sink files (pose sink first), leaves
// the process-wide holder and, with a SLAM node, empties the SLAM slot.
// Everything runs on the caller's thread; the node threads touch only the
// frame state and their own node. The configuration must outlive this object.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ZEBSDK/Graph/Framework.h"
#include "ZEBSDK/ObjectTracker/Framework/PipelineAssembly.h"
#include "ZEBSDK/ObjectTracker/Framework/ResultCollector.h"
#include "ZEBSDK/ObjectTracker/Framework/TargetResult.h"
#include "ZEBSDK/Records/TargetFrameState.h"
#include "ZEBSDK/SLAM/Framework/MapPointElement.h"
#include "ZEBSDK/SLAM/Framework/MapTargetSaving.h"
#include "targets/TargetManager.h"

class FrameworkConfiguration;

namespace ZEBSDK {

using FrameworkState = std::int32_t;  // 0 idle, 1 running, 3 stopped or finished

class ObjectTrackerFramework : public Framework, private PipelineNodeFactory {
 public:
  explicit ObjectTrackerFramework(FrameworkConfiguration* configuration);
  ~ObjectTrackerFramework() override;

  bool initialize() override;
  void run() override;

  std::int64_t pushFrame(FrameData& frame);
  TargetResultTable getTrackingResults();
  void stopNodes();

  // Recording on the camera node; false before set-up.
  bool toggleRecording();
  bool isRecording() const;
  bool startRecording(const RecorderSettings& settings);
  // The files of the last recording switched off (complete before any).
  RecordingOutcome lastRecordingOutcome() const;

  std::int64_t queryMapVersion(const std::string& name);
  // Points whose id value is a multiple of `step` (a step below 1 counts as 1).
  std::vector<MapPointElement> getMapPoints(const std::string& name, std::int64_t step);
  // Saves the map being recorded when it changed since its last save; the
  // outcome says why not (no map yet, unchanged, the write failed).
  MapSaveOutcome runMapTargetCreator();

  // The shared camera model of the frame state.
  void setCameraModel(const std::shared_ptr<CameraModel>& camera);
  // The loaded targets' information (empty before set-up), and writing it
  // back (false before set-up or when the targets refuse it).
  TargetManager::InformationMap targetInformation() const;
  bool applyTargetInformation(const TargetManager::InformationMap& information);
  // The one CAD target's mesh; null unless exactly one is loaded.
  std::shared_ptr<const ZEBVision::MeshModel> singleCADMesh() const;

  FrameworkState getState() const { return mState; }
  void setState(FrameworkState state) { mState = state; }
  bool isInitialized() const { return mInitialized; }
  // Why the last initialize() failed, when a target, a node or an exception
  // said so (else empty); what it found worth a warning.
  const std::string& failureReason() const { return mFailureReason; }
  const std::vector<TargetWarning>& setupWarnings() const { return mAssembly.warnings(); }
  bool nodesStopped() const { return mNodesStopped; }
  const std::shared_ptr<TargetFrameState>& getFrameState() const { return mFrameState; }
  FrameworkConfiguration* getConfiguration() const { return mConfiguration; }

  // The parts, read by tests and debug views.
  const PipelineAssembly& assembly() const { return mAssembly; }
  const ResultCollector& resultCollector() const { return mResults; }

 protected:
  // Node construction; tests install their own nodes through these.
  std::unique_ptr<CameraNode> createCameraNode() override;
  std::unique_ptr<DetectorNode> createDetectorNode(bool runOnBackground) override;
  std::unique_ptr<TrackerNode> createTrackerNode() override;
  std::unique_ptr<SLAMNode> createSLAMNode() override;

  bool loadTargets() { return mAssembly.loadTargets(); }
  bool setupCameraNode() { return mAssembly.setupCameraNode(); }
  bool setupDetectorNode() { return mAssembly.setupDetectorNode(); }
  bool setupTrackerNode() { return mAssembly.setupTrackerNode(); }
  bool setupSLAMNode() { return mAssembly.setupSLAMNode(); }
  void setupRelocator() { mAssembly.setupRelocator(); }
  // At destruction, with "Detect.Relocator.LogStats": the relocator's report.
  void printRelocatorStatistics() { mAssembly.composeRelocatorStatistics(); }
  // The result side's set-up: the pose smoothers, and whether CAD
  // detections wait for the CAD tracker's verification.
  void setupPoseSmoothers();
  void collectResults() { mResults.collect(*mFrameState); }

 private:
  // The set-up after the teardown of a previous graph; false (or a throw)
  // leaves a half-built graph for teardown().
  bool setupSteps();
  // Drops the pose smoothers, then the assembly's relocator, nodes and SLAM slot.
  void teardown();

  FrameworkState mState = 0;
  std::shared_ptr<TargetFrameState> mFrameState;
  FrameworkConfiguration* mConfiguration = nullptr;
  PipelineAssembly mAssembly;
  ResultCollector mResults;
  bool mInitialized = false;
  bool mNodesStopped = false;
  std::string mFailureReason;
};

}  // namespace ZEBSDK
