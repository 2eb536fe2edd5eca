#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ZEBSDK/ObjectTracker/Framework/FrameworkHolder.h"
#include "ZEBSDK/SLAM/Framework/SLAMFramework.h"
#include "tests/support/ObjectTrackerFramework_testing.h"

namespace ZEBSDK {
namespace {

using testing::makeFrame;
using testing::TestDetector;
using testing::TestFramework;

class ThreadedDetector : public ::testing::Test {
 protected:
  void SetUp() override {
    config.detectThreadedMode.current = true;
    framework = std::make_unique<TestFramework>(&config, /*gatedDetector=*/true);
    ASSERT_TRUE(framework->initialize());
  }
  void TearDown() override {
    // Let a held detector finish so that stopping it does not wait forever.
    if (framework && framework->detector()) framework->detector()->gate.release(64);
  }
  void frame() {
    auto f = makeFrame();
    framework->pushFrame(f);
    framework->run();
  }
  // Pushes frames until the detector's thread has taken one (a new thread, or
  // one between two waits, misses the frames before).
  void frameUntilDetectorEnters() {
    while (!framework->detector()->entered.try_acquire()) {
      frame();
      std::this_thread::yield();
    }
  }

  testing::TestConfiguration config;
  std::unique_ptr<TestFramework> framework;
};

TEST_F(ThreadedDetector, BusyDetectorMissesFramesAndTakesALaterOne) {
  frameUntilDetectorEnters();
  TestDetector* detector = framework->detector();
  const int calls = framework->counters.detectorCalls.load();
  // Held inside process(): the claim stands until process() has returned,
  // so the frames meanwhile are refused and not queued.
  frame();
  EXPECT_TRUE(detector->isBusy());
  frame();
  EXPECT_EQ(framework->counters.detectorCalls.load(), calls);
  const TaggedId missed = framework->getFrameState()->currentFrameId.load();
  detector->gate.release();
  frameUntilDetectorEnters();
  EXPECT_EQ(framework->counters.detectorCalls.load(), calls + 1);
  // The record itself may be missing: frames pushed meanwhile can push the
  // claimed frame's camera record out.
  EXPECT_GT(detector->processedFrame.load(), missed.value);
  detector->gate.release();
}

TEST_F(ThreadedDetector, ThrowOrEarlyReturnNeverBlocksDetection) {
  TestDetector* detector = framework->detector();
  detector->throwInProcess = true;
  frameUntilDetectorEnters();
  detector->gate.release();
  frameUntilDetectorEnters();  // the thread lives on and the claim was given back
  detector->throwInProcess = false;
  detector->returnEarly = true;
  detector->gate.release();
  frameUntilDetectorEnters();
  detector->returnEarly = false;
  detector->gate.release();
  frameUntilDetectorEnters();
  detector->gate.release();
  EXPECT_GE(framework->counters.detectorCalls.load(), 4);
}

TEST_F(ThreadedDetector, StopWhileProcessingWaitsForTheCallAndEndsTheThread) {
  frameUntilDetectorEnters();
  TestDetector* detector = framework->detector();
  auto stopping = std::async(std::launch::async, [&] { framework->stopNodes(); });
  while (detector->isRunning()) std::this_thread::yield();
  detector->gate.release();
  stopping.get();
  EXPECT_EQ(framework->getState(), 3);
  const int calls = framework->counters.detectorCalls.load();
  frame();
  frame();
  EXPECT_EQ(framework->counters.detectorCalls.load(), calls);
}

TEST_F(ThreadedDetector, StopWhileWaitingAndDestructionArePrompt) {
  framework->stopNodes();
  framework->stopNodes();
  EXPECT_FALSE(framework->detector()->isRunning());
  framework.reset();
  SUCCEED();
}

// The OpenMP runtime ends the process with exit() from a thread for which it
// could not start a worker. From a node's thread, which holds its node's lock
// while it processes, the exit-time teardown of the held framework waited
// for that lock: the process hung instead of ending.
TEST_F(ThreadedDetector, AnExitFromANodeThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        frameworkHolder().reset(framework.release());
        auto* held = static_cast<TestFramework*>(frameworkHolder().get());
        held->detector()->exitInProcess = 3;
        while (!held->detector()->entered.try_acquire()) {
          auto f = makeFrame();
          held->pushFrame(f);
          held->run();
          std::this_thread::yield();
        }
        held->detector()->gate.release();
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      },
      ::testing::ExitedWithCode(3), "");
}

TEST_F(ThreadedDetector, InitializeAgainStopsAndJoinsTheOldNodes) {
  frameUntilDetectorEnters();
  TestDetector* old = framework->detector();
  old->gate.release();  // lets the old thread leave process() when it is stopped
  ASSERT_TRUE(framework->initialize());
  EXPECT_EQ(framework->counters.detectorsDestroyed.load(), 1);
  EXPECT_NE(framework->detector(), nullptr);
  frameUntilDetectorEnters();  // the new detector runs frames
  EXPECT_EQ(framework->executionOrder().size(), 3u);
}

TEST(ObjectTrackerFrameworkThreads, InlineDetectorThatThrowsReachesTheCallerAndRunsAgain) {
  testing::TestConfiguration config;
  TestFramework framework(&config);
  ASSERT_TRUE(framework.initialize());
  framework.detector()->throwInProcess = true;
  auto f = makeFrame();
  framework.pushFrame(f);
  EXPECT_THROW(framework.run(), std::runtime_error);
  framework.detector()->throwInProcess = false;
  framework.pushFrame(f);
  framework.run();
  EXPECT_EQ(framework.counters.detectorCalls.load(), 2);
  EXPECT_FALSE(framework.detector()->isBusy());
}

TEST(ObjectTrackerFrameworkThreads, ThrowingSetUpStepCleansUpLikeAFailedOne) {
  testing::TestConfiguration config;
  config.detectThreadedMode.current = true;
  config.detectSinkNodeEnabled.current = true;
  TestFramework framework(&config);
  framework.detectorInitThrows = true;
  EXPECT_FALSE(framework.initialize());
  EXPECT_FALSE(framework.isInitialized());
  EXPECT_EQ(framework.assembly().detectorNode(), nullptr);
  EXPECT_EQ(framework.assembly().cameraNode(), nullptr);
  EXPECT_EQ(framework.counters.detectorsDestroyed.load(), 1);
  EXPECT_TRUE(framework.executionOrder().empty());
  EXPECT_TRUE(framework.nodes().empty());
  framework.detectorInitThrows = false;
  EXPECT_TRUE(framework.initialize());
}

TEST(ObjectTrackerFrameworkThreads, FailedSetUpJoinsTheDetectorThread) {
  testing::TestConfiguration config;
  config.detectThreadedMode.current = true;
  config.configMapTargetTrackerEnabled.current = true;
  testing::TestSLAMNode::initResult = false;
  {
    TestFramework framework(&config);
    EXPECT_FALSE(framework.initialize());
    EXPECT_EQ(framework.assembly().detectorNode(), nullptr);
    EXPECT_EQ(framework.counters.detectorsDestroyed.load(), 1);
    // The SLAM framework the half-done set-up made is stopped and dropped.
    EXPECT_EQ(slamFrameworkSlot().framework, nullptr);
  }
  testing::TestSLAMNode::initResult = true;
}

}  // namespace
}  // namespace ZEBSDK
