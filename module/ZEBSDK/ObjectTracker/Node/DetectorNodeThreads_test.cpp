#include <chrono>
#include <mutex>
#include <semaphore>
#include <thread>

#include <gtest/gtest.h>

#include "targets/Target.h"
#include "tests/support/Detector_testing.h"
#include "tests/support/Eventually.h"
#include "tests/support/Node_testing.h"

namespace ZEBSDK {
namespace {

using testing::FakeDetectorNode;
using testing::frame;
using testing::NodeBench;

// A detection that takes 100 ms: the walk's check and hand-over must come
// back while it runs; of the frames that arrive meanwhile only the newest
// is taken up, as soon as the detection ends.
TEST(DetectorNodeThreads, WalkNeverWaitsForASlowDetector) {
  NodeBench bench;
  bench.config.detectImageTargetEnabled.current = true;
  bench.config.detectQRCodeEnabled.current = false;
  bench.config.detectCADTargetEnabled.current = false;
  auto poster = std::make_shared<ImageTargetDetectableData>();
  poster->mKeypoints.resize(3);
  bench.manager().imageTargets["poster"] = poster;
  std::binary_semaphore gate{0};
  FakeDetectorNode node(true, &bench.config);
  node.imageGate = &gate;
  node.setFrameState(&bench.state);
  ASSERT_TRUE(node.initalize());

  auto walk = [&](std::int64_t value) {
    bench.setFrame(value, false);
    bench.storeCameraRecord(value);
    if (!node.checkPrecondition()) return false;
    if (!node.handOver()) {
      node.releaseClaim();
      return false;
    }
    return true;
  };
  ASSERT_TRUE(walk(0));
  // The detector now waits inside detect() until the gate opens: every walk
  // below returns although the detection has not finished.
  for (std::int64_t v = 1; v <= 3; ++v) {
    EXPECT_FALSE(walk(v));
    bench.manager().setDeactivatedTargetNames({});  // the caller's thread writes meanwhile
  }
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate.release();
  });
  opener.join();
  const auto stored = [&](std::int64_t value) {
    std::lock_guard<std::mutex> lock(bench.state.detectorDataMutex);
    return bench.state.detectorData.count(frame(value)) != 0;
  };
  while (!stored(0)) std::this_thread::yield();
  // Done with frame 0, the detector goes on at once with the newest frame,
  // 3, without waiting for a hand-over; frames 1 and 2 are skipped for good.
  gate.release();
  while (node.isBusy()) std::this_thread::yield();
  EXPECT_FALSE(stored(1));
  EXPECT_FALSE(stored(2));
  EXPECT_TRUE(stored(3));
  gate.release();  // the next detection passes at once
  // Idle again: a hand-over succeeds once the node's thread is back in its
  // wait, however long it takes to get there.
  std::int64_t next = 4;
  EXPECT_TRUE(zebtest::eventually([&] { return walk(next++); }));
  node.stop();
}

}  // namespace
}  // namespace ZEBSDK
