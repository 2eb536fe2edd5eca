// Per-frame cost of the object-tracker framework's own work: frame intake, one
// walk over stand-in nodes with result collection, and pose smoothing per
// target per frame. There is no OpenCV counterpart.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "ZEBSDK/ObjectTracker/Framework/ObjectTrackerFramework.h"
#include "ZEBSDK/ObjectTracker/Framework/PoseSmoother.h"
#include "ZEBSDK/ObjectTracker/Node/DetectorNode.h"
#include "ZEBSDK/ObjectTracker/Node/TrackerNode.h"
#include "config/FrameworkConfiguration.h"

namespace {

using namespace ZEBSDK;

// A detector that always accepts its targets, and a tracker that reports a
// fixed set of tracked targets every frame.
class StandInDetector : public DetectorNode {
 public:
  using DetectorNode::DetectorNode;
  bool initalize() override { return true; }
};

class StandInTracker : public TrackerNode {
 public:
  StandInTracker(FrameworkConfiguration* c, int targets) : TrackerNode("TrackerNode", false, c) {
    for (int i = 0; i < targets; ++i) {
      TrackerResult& r = mTemplate.results["target" + std::to_string(i)];
      r.status = 3;
      r.targetType = 1;
      r.pose.translation = Eigen::Vector3d(0.1 * i, 0.2, 1.0);
    }
  }
  void process() override {
    mTemplate.id = mLastFrameId;
    mFrameState->trackerData.store(mLastFrameId, mTemplate);
  }

 private:
  TrackerNodeData mTemplate;
};

class StandInFramework : public ObjectTrackerFramework {
 public:
  StandInFramework(FrameworkConfiguration* c, int targets)
      : ObjectTrackerFramework(c), mTargets(targets) {
    getFrameState()->camera =
        std::make_shared<CameraModel>(640, 480, 600.0, 600.0, 320.0, 240.0, 0, 0, 0, 0, 0);
  }

 protected:
  std::unique_ptr<DetectorNode> createDetectorNode(bool background) override {
    return std::make_unique<StandInDetector>("DetectorNode", background, getConfiguration());
  }
  std::unique_ptr<TrackerNode> createTrackerNode() override {
    return std::make_unique<StandInTracker>(getConfiguration(), mTargets);
  }

 private:
  int mTargets;
};

void BM_FrameworkRun(benchmark::State& state) {
  FrameworkConfiguration config;
  config.trackerImageTargetEnabled.current = true;
  config.configTargetNames.current.clear();
  StandInFramework framework(&config, static_cast<int>(state.range(0)));
  if (!framework.initialize()) {
    state.SkipWithError("set-up failed");
    return;
  }
  FrameData frame;
  frame.colorImage = ZEBVision::RGBImage(640, 480);
  frame.grayImage = ZEBVision::GrayImage(640, 480);
  for (auto _ : state) {
    framework.pushFrame(frame);
    framework.run();
    benchmark::DoNotOptimize(framework.getTrackingResults().size());
  }
}
BENCHMARK(BM_FrameworkRun)->Arg(1)->Arg(8);

void BM_PoseSmoother(benchmark::State& state, const char* method) {
  auto filter = makeSmoothingMethod(method);
  ZEBVision::SE3<double> pose(Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY())),
                              Eigen::Vector3d(0.1, -0.2, 1.5));
  double jitter = 0.0;
  for (auto _ : state) {
    jitter = jitter > 1e-3 ? 0.0 : jitter + 1e-4;
    pose.translation.x() = 0.1 + jitter;
    benchmark::DoNotOptimize(filter->smooth(pose));
  }
}
BENCHMARK_CAPTURE(BM_PoseSmoother, EMA, "EMA");
BENCHMARK_CAPTURE(BM_PoseSmoother, AEMA, "AEMA");
BENCHMARK_CAPTURE(BM_PoseSmoother, MA, "MA");

}  // namespace
