#pragma once
// A rendered sequence through the whole pipeline with the relocator on: a
// photograph target is detected and tracked while it moves, vanishes for 20
// frames, and comes back at the pose of the newest buffered frame. Shared by
// the inline and the threaded detector tests.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ZEBSDK/ObjectTracker/Detector/Relocator/Relocator.h"
#include "ZEBSDK/ObjectTracker/Framework/ObjectTrackerFramework.h"
#include "ZEBSDK/ObjectTracker/Node/DetectorNode.h"
#include "ZEBVision/Image/ImageOP.h"
#include "config/FrameworkConfiguration.h"
#include "tests/support/ImageTargetBuilder.h"
#include "tests/support/SceneRenderer.h"
#include "tests/support/TestDirectory.h"

namespace ZEBSDK::testing {

struct RelocatorSequenceRun {
  static constexpr int kVisible = 12, kAbsent = 20, kBack = 5;
  bool tracked = false;         // tracked before it vanished
  std::size_t buffered = 0;     // frames buffered by then
  int restoredWhileAbsent = 0;  // restores on frames without the target
  int firstRestoredBack = -1;   // index of the first frame back whose run restored
  bool trackedAtTheEnd = false;
  ZEBVision::SE3d backPose;
  std::vector<ZEBVision::SE3d> posesBack;  // image-target results of the frames back
  std::vector<std::string> report;
};

inline ZEBVision::SE3d sequencePose(int i) {
  const double a = 0.02 * i;
  const Eigen::Quaterniond q(Eigen::AngleAxisd(0.25 + a, Eigen::Vector3d::UnitX()) *
                             Eigen::AngleAxisd(0.5 * a, Eigen::Vector3d::UnitZ()));
  return ZEBVision::SE3d(q,
                         Eigen::Vector3d(0.01 - 0.004 * i, -0.005 + 0.002 * i, 0.36 + 0.003 * i));
}

// The detector node, with what a test needs to know of its thread: whether
// the walk claimed a frame for it, and whether the thread waits for the next
// hand-over.
class ObservedDetectorNode : public DetectorNode {
 public:
  using DetectorNode::DetectorNode;
  ~ObservedDetectorNode() override { stop(); }
  bool checkPrecondition() override {
    const bool claimed = DetectorNode::checkPrecondition();
    if (claimed) ++claims;
    return claimed;
  }
  // The thread has started a wait since `waits` and no longer holds the
  // mutex, which it gives up only inside that wait: a hand-over now finds it.
  bool waitsSince(std::uint64_t waits) {
    if (waitCount() <= waits || !mMutex.try_lock()) return false;
    mMutex.unlock();
    return true;
  }
  int claims = 0;  // the walking thread's
};

class ObservedDetectorFramework : public ObjectTrackerFramework {
 public:
  using ObjectTrackerFramework::ObjectTrackerFramework;

 protected:
  std::unique_ptr<DetectorNode> createDetectorNode(bool runOnBackground) override {
    return std::make_unique<ObservedDetectorNode>("DetectorNode", runOnBackground,
                                                  getConfiguration());
  }
};

inline RelocatorSequenceRun runRelocatorSequence(bool threaded) {
  RelocatorSequenceRun run;
  const std::filesystem::path dir =
      zebtest::freshTestDirectory(threaded ? "relocator_seq_t_" : "relocator_seq_");
  const ZEBVision::GrayImage astronaut = zebtest::readTestImage("astronaut.jpg");
  const ImageTargetDetectableData target =
      zebtest::makeImageTargetFromPicture(astronaut, 0.18, "astronaut");
  EXPECT_TRUE(saveImageTargetFiles(dir, target));
  const ZEBVision::GrayImage background =
      zebtest::fitBackground(zebtest::readTestImage("rocket.jpg"), 640, 480);
  auto camera = std::make_shared<CameraModel>(640, 480, 500.0, 500.0, 320.0, 240.0, 0, 0, 0, 0, 0);

  FrameworkConfiguration config;
  config.configTargetPath.current = dir.string() + "/";
  config.configTargetNames.current = {"astronaut"};
  config.configDebugOutputPath.current = dir.string() + "/";
  config.detectImageTargetEnabled.current = true;
  config.trackerImageTargetEnabled.current = true;
  config.detectRelocatorEnabled.current = true;
  config.detectRelocatorLogStats.current = true;
  config.detectThreadedMode.current = threaded;
  {
    ObservedDetectorFramework framework(&config);
    framework.getFrameState()->camera = camera;
    EXPECT_TRUE(framework.initialize());
    const std::shared_ptr<Relocator> relocator = framework.assembly().relocator();
    EXPECT_NE(relocator, nullptr);
    if (!relocator) return run;
    TargetFrameState& state = *framework.getFrameState();
    std::map<std::int64_t, ZEBVision::SE3d> truthOf;

    auto& detector = static_cast<ObservedDetectorNode&>(*framework.assembly().detectorNode());
    // Every frame is handed to a detector thread that waits for it, and the
    // next comes once the thread has processed it and waits again: a thread
    // still settling back into its wait would miss the frame.
    if (threaded)
      while (!detector.waitsSince(0)) std::this_thread::yield();
    auto step = [&](const ZEBVision::GrayImage& image, const ZEBVision::SE3d& truth) {
      FrameData frame;
      frame.grayImage = image;
      frame.colorImage = ZEBVision::convertGrayToRGB(frame.grayImage);
      truthOf[framework.pushFrame(frame)] = truth;
      const std::uint64_t waits = detector.waitCount();
      const int claims = detector.claims;
      framework.run();
      if (!threaded || detector.claims == claims) return;
      while (!detector.waitsSince(waits)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    auto render = [&](const ZEBVision::SE3d& pose) {
      return zebtest::renderTargetView(*camera, pose, zebtest::pictureOf(target), background);
    };
    auto newestTracked = [&] {
      TrackerNodeData record;
      state.trackerData.copyNewest(record);
      const auto found = record.results.find("astronaut");
      return found != record.results.end() && found->second.status == kStatusFound;
    };

    for (int i = 0; i < RelocatorSequenceRun::kVisible; ++i) {
      step(render(sequencePose(i)), sequencePose(i));
      run.tracked = run.tracked || newestTracked();
    }
    run.tracked = newestTracked();
    const std::vector<BufferedFrame> frames = relocator->bufferedFrames();
    run.buffered = frames.size();
    if (frames.empty()) return run;
    run.backPose = truthOf.at(frames.back().frameId.value);

    const int before = relocator->restoredCount.load();
    for (int i = 0; i < RelocatorSequenceRun::kAbsent; ++i) step(background, run.backPose);
    run.restoredWhileAbsent = relocator->restoredCount.load() - before;

    const ZEBVision::GrayImage back = render(run.backPose);
    for (int i = 0; i < RelocatorSequenceRun::kBack; ++i) {
      step(back, run.backPose);
      if (run.firstRestoredBack < 0 &&
          relocator->restoredCount.load() > before + run.restoredWhileAbsent)
        run.firstRestoredBack = i;
    }
    framework.assembly().detectorNode()->stop();  // no detector thread writes past here
    {
      std::lock_guard<std::mutex> lock(state.detectorDataMutex);
      for (const auto& [id, record] : state.detectorData) {
        const auto found = record.results.find("astronaut");
        if (found != record.results.end() && found->second.status == kStatusFound &&
            truthOf.count(id.value) && truthOf.at(id.value).translation == run.backPose.translation)
          run.posesBack.push_back(found->second.pose);
      }
    }
    run.trackedAtTheEnd = newestTracked();
    run.report = relocator->statisticsReport();
  }
  std::filesystem::remove_all(dir);
  return run;
}

// What both runs must show; `within` frames back to the first restore.
inline void expectRestoredOnReturn(const RelocatorSequenceRun& run, int within) {
  ASSERT_TRUE(run.tracked);
  ASSERT_GE(run.buffered, 2u);
  EXPECT_EQ(run.restoredWhileAbsent, 0);
  ASSERT_GE(run.firstRestoredBack, 0);
  EXPECT_LT(run.firstRestoredBack, within);
  EXPECT_TRUE(run.trackedAtTheEnd);
  ASSERT_FALSE(run.posesBack.empty());
  for (const ZEBVision::SE3d& pose : run.posesBack) {
    const auto [angle, share] = zebtest::poseError(pose, run.backPose);
    EXPECT_LT(angle * 180.0 / M_PI, 1.0);
    EXPECT_LT(share, 0.01);
  }
  for (const std::string& line : run.report) std::printf("%s\n", line.c_str());
}

}  // namespace ZEBSDK::testing
