#include "ZEBSDK/Graph/BaseNode.h"

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <semaphore>
#include <thread>

#include <gtest/gtest.h>

namespace ZEBSDK {
namespace {

// Counts process() calls; each call announces itself on `entered` and, when
// gated, waits on `gate` so that a test can hold it "inside process".
class CountingNode : public BaseNode {
 public:
  CountingNode(bool background, bool gated) : BaseNode("Counting", background), mGated(gated) {}
  ~CountingNode() override { stop(); }

  void process() override {
    calls.fetch_add(1);
    entered.release();
    if (mGated) gate.acquire();
  }

  std::atomic<int> calls{0};
  std::counting_semaphore<16> entered{0};
  std::counting_semaphore<16> gate{0};

 private:
  bool mGated;
};

// The walk's hand-over fails while the node's thread is between two waits;
// retrying with yields (no sleeps) finds it waiting again.
void handOverWhenIdle(BaseNode& node) {
  while (!node.handOver()) std::this_thread::yield();
}

TEST(BaseNode, ForegroundNodeHasNoThreadAndAcceptsEveryFrame) {
  CountingNode node(false, false);
  EXPECT_FALSE(node.runsOnBackground());
  EXPECT_TRUE(node.isRunning());
  EXPECT_TRUE(node.checkPrecondition());
  EXPECT_TRUE(node.checkPrecondition());
  EXPECT_EQ(node.calls.load(), 0);  // nothing runs it but the walk
}

TEST(BaseNode, HandOverRunsProcessOnTheNodeThread) {
  CountingNode node(true, false);
  handOverWhenIdle(node);
  node.entered.acquire();
  handOverWhenIdle(node);
  node.entered.acquire();
  EXPECT_EQ(node.calls.load(), 2);
}

TEST(BaseNode, BusyNodeMissesTheFrameAndTakesALaterOne) {
  CountingNode node(true, true);
  handOverWhenIdle(node);  // the new thread may still be on its way into the wait
  node.entered.acquire();  // the thread is now inside process()
  EXPECT_FALSE(node.handOver());
  EXPECT_FALSE(node.handOver());
  EXPECT_TRUE(node.isRunning());
  node.gate.release();
  handOverWhenIdle(node);  // the missed frames were not queued
  node.entered.acquire();
  node.gate.release();
  node.stop();
  EXPECT_EQ(node.calls.load(), 2);
}

TEST(BaseNode, StopWhileWaitingEndsWithoutProcess) {
  auto node = std::make_unique<CountingNode>(true, false);
  node->stop();
  node->stop();  // a second stop finds the mutex free and nobody waiting
  EXPECT_FALSE(node->isRunning());
  node->handOver();
  EXPECT_EQ(node->calls.load(), 0);
  node.reset();  // joins promptly
  SUCCEED();
}

TEST(BaseNode, StopWhileProcessingLetsTheCallFinishOnce) {
  CountingNode node(true, true);
  handOverWhenIdle(node);  // the new thread may still be on its way into the wait
  node.entered.acquire();
  std::latch stopStarted(1);
  auto stopper = std::async(std::launch::async, [&] {
    stopStarted.count_down();
    node.stop();  // waits for the mutex that process() holds
  });
  stopStarted.wait();
  while (node.isRunning()) std::this_thread::yield();
  node.gate.release();
  stopper.get();
  EXPECT_EQ(node.calls.load(), 1);
  // Later hand-overs may take the mutex but the ended thread never processes.
  node.handOver();
  EXPECT_EQ(node.calls.load(), 1);
}

TEST(BaseNode, DestroyingAnUnstoppedBackgroundNodeDoesNotHang) {
  auto node = std::make_unique<CountingNode>(true, false);
  handOverWhenIdle(*node);
  node->entered.acquire();
  node.reset();
  SUCCEED();
}

TEST(BaseNode, HandOverAfterStopCallsNothing) {
  CountingNode node(true, false);
  node.stop();
  for (int i = 0; i < 3; ++i) node.handOver();
  EXPECT_EQ(node.calls.load(), 0);
}

}  // namespace
}  // namespace ZEBSDK
