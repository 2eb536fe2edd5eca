#pragma once
// Test nodes and a framework that installs them, shared by the framework
// tests. Each node counts its process() calls; the detector can run on its
// own thread and can be held inside process() by a gate.

#include <atomic>
#include <cstdlib>
#include <memory>
#include <semaphore>
#include <stdexcept>
#include <string>

#include "ZEBSDK/ObjectTracker/Framework/ObjectTrackerFramework.h"
#include "ZEBSDK/ObjectTracker/Node/CameraNode.h"
#include "ZEBSDK/ObjectTracker/Node/DetectorNode.h"
#include "ZEBSDK/ObjectTracker/Node/SLAMNode.h"
#include "ZEBSDK/ObjectTracker/Node/TrackerNode.h"
#include "config/FrameworkConfiguration.h"

namespace ZEBSDK::testing {

// The declared default names one empty target; tests start from none.
struct TestConfiguration : FrameworkConfiguration {
  TestConfiguration() { configTargetNames.current.clear(); }
};

struct Counters {
  std::atomic<int> detectorCalls{0};
  std::atomic<int> trackerCalls{0};
  std::atomic<int> detectorsDestroyed{0};
};

class TestDetector : public DetectorNode {
 public:
  TestDetector(bool background, FrameworkConfiguration* c, Counters& counters, bool gated)
      : DetectorNode("DetectorNode", background, c), mCounters(counters), mGated(gated) {}
  ~TestDetector() override {
    stop();
    mCounters.detectorsDestroyed.fetch_add(1);
  }
  bool initalize() override {
    if (initThrows) throw std::runtime_error("detector set-up failed");
    return initResult;
  }
  // Stores the frame's record (unless told to return early) and then, when
  // gated, keeps holding the node's mutex until the test opens the gate;
  // may throw or end the process after that.
  void process() override {
    mCounters.detectorCalls.fetch_add(1);
    processedFrame.store(mFrameId.value);
    if (!returnEarly.load()) DetectorNode::process();
    entered.release();
    if (mGated) gate.acquire();
    if (throwInProcess.load()) throw std::runtime_error("detector failed");
    if (const int code = exitInProcess.load(); code >= 0) std::exit(code);
  }

  bool initResult = true;
  bool initThrows = false;
  std::atomic<bool> returnEarly{false};
  std::atomic<bool> throwInProcess{false};
  std::atomic<int> exitInProcess{-1};            // ends the process from the node's thread
  std::atomic<std::int64_t> processedFrame{-1};  // value of the last frame handed over
  std::counting_semaphore<64> entered{0};
  std::counting_semaphore<64> gate{0};

 private:
  Counters& mCounters;
  bool mGated;
};

class TestTracker : public TrackerNode {
 public:
  TestTracker(FrameworkConfiguration* c, Counters& counters)
      : TrackerNode("TrackerNode", false, c), mCounters(counters) {}
  // Leaves the tracker map to the test.
  void process() override { mCounters.trackerCalls.fetch_add(1); }

 private:
  Counters& mCounters;
};

class TestSLAMNode : public SLAMNode {
 public:
  explicit TestSLAMNode(FrameworkConfiguration* c) : SLAMNode("SLAMNode", false, c) {}
  bool initializeSLAMNode(bool follow) override {
    followed = follow;
    // The real set-up runs first, so a failure comes after the SLAM
    // framework was put into its slot.
    const bool ok = SLAMNode::initializeSLAMNode(follow);
    return initResult && ok;
  }
  void process() override {}
  void setMap(const std::string& name, bool held) {
    mMapTargetName = name;
    mMapReady = held;
  }

  static inline bool initResult = true;
  bool followed = false;
};

class TestFramework : public ObjectTrackerFramework {
 public:
  explicit TestFramework(FrameworkConfiguration* c, bool gatedDetector = false)
      : ObjectTrackerFramework(c), mGated(gatedDetector) {
    getFrameState()->camera =
        std::make_shared<CameraModel>(640, 480, 600.0, 600.0, 320.0, 240.0, 0, 0, 0, 0, 0);
  }

  TestDetector* detector() const { return static_cast<TestDetector*>(assembly().detectorNode()); }
  TestSLAMNode* slam() const { return static_cast<TestSLAMNode*>(assembly().slamNode()); }
  using ObjectTrackerFramework::setupPoseSmoothers;

  Counters counters;
  bool detectorInitResult = true;
  bool detectorInitThrows = false;

 protected:
  std::unique_ptr<DetectorNode> createDetectorNode(bool background) override {
    auto node = std::make_unique<TestDetector>(background, getConfiguration(), counters, mGated);
    node->initResult = detectorInitResult;
    node->initThrows = detectorInitThrows;
    return node;
  }
  std::unique_ptr<TrackerNode> createTrackerNode() override {
    return std::make_unique<TestTracker>(getConfiguration(), counters);
  }
  std::unique_ptr<SLAMNode> createSLAMNode() override {
    return std::make_unique<TestSLAMNode>(getConfiguration());
  }

 private:
  bool mGated;
};

inline FrameData makeFrame() {
  FrameData frame;
  frame.colorImage = ZEBVision::RGBImage(4, 3);
  frame.grayImage = ZEBVision::GrayImage(4, 3);
  return frame;
}

}  // namespace ZEBSDK::testing
