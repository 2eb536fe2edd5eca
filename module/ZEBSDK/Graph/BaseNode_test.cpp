#include "ZEBSDK/Graph/BaseNode.h"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <semaphore>
#include <stdexcept>
#include <string>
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
    if (throwRuntime.load()) throw std::runtime_error("bad frame");
    if (throwOther.load()) throw 7;
  }
  void releaseClaim() override { releases.fetch_add(1); }

  std::atomic<int> calls{0};
  std::atomic<int> releases{0};
  std::atomic<bool> throwRuntime{false};
  std::atomic<bool> throwOther{false};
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

// Destroys the node on a thread of its own: false when that has not ended
// within a bound far above any wake-up, so a destructor that hangs fails
// the test instead of hanging the run (the stuck thread is left behind).
template <typename Node>
bool destroyedPromptly(std::unique_ptr<Node> node) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> destroyed = done->get_future();
  std::thread([node = std::move(node), done]() mutable {
    node.reset();
    done->set_value();
  }).detach();
  return destroyed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// Spins until the node's thread has started its wait number `count`.
void awaitWait(const BaseNode& node, std::uint64_t count) {
  while (node.waitCount() < count) std::this_thread::yield();
}

TEST(BaseNode, StopWhileWaitingEndsWithoutProcess) {
  auto node = std::make_unique<CountingNode>(true, false);
  awaitWait(*node, 1);
  node->stop();
  node->stop();  // a second stop finds the mutex free and nobody waiting
  EXPECT_FALSE(node->isRunning());
  node->handOver();
  EXPECT_EQ(node->calls.load(), 0);
  EXPECT_TRUE(destroyedPromptly(std::move(node)));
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

// Does not stop itself in its destructor: only the base can end its thread.
class UnstoppedNode : public BaseNode {
 public:
  UnstoppedNode() : BaseNode("Unstopped", true) {}
  void process() override {}
};

TEST(BaseNode, TheBaseStopsANodeThatNobodyStopped) {
  auto node = std::make_unique<UnstoppedNode>();
  awaitWait(*node, 1);
  EXPECT_TRUE(destroyedPromptly(std::move(node)));  // hangs without the base's own stop
}

TEST(BaseNode, TwoHandOversBeforeTheThreadWakesGiveOneProcess) {
  CountingNode node(true, true);
  // The second hand-over must come before the woken thread takes the mutex;
  // when the thread wins the race the round does not count and is repeated.
  bool bothLanded = false;
  for (int round = 0; round < 100 && !bothLanded; ++round) {
    const int before = node.calls.load();
    if (round == 0) awaitWait(node, 1);  // later rounds end with the thread waiting again
    const std::uint64_t waits = node.waitCount();
    handOverWhenIdle(node);  // a spurious wake-up may hold the mutex for a moment
    bothLanded = node.handOver();
    node.entered.acquire();
    node.gate.release(bothLanded ? 2 : 1);  // a wrong second call would pass the gate too
    awaitWait(node, waits + 1);
    if (bothLanded) {
      EXPECT_EQ(node.calls.load(), before + 1);
    }
  }
  // Some schedulers (ThreadSanitizer's among them) always let the woken
  // thread win; the rule cannot be observed there.
  if (!bothLanded) GTEST_SKIP() << "the woken thread always took the mutex first";
}

TEST(BaseNode, HandOverRightAfterProcessIsNeverLost) {
  // Whether it lands in the gap before the thread waits again or in the
  // wait, it gives one more call; a lost wake-up hangs here.
  CountingNode node(true, false);
  for (int i = 1; i <= 50; ++i) {
    handOverWhenIdle(node);
    node.entered.acquire();
  }
  EXPECT_EQ(node.calls.load(), 50);
}

TEST(BaseNode, ClaimIsReleasedAfterEveryProcessAlsoOnTheWalk) {
  CountingNode foreground(false, false);
  foreground.runProcess();
  EXPECT_EQ(foreground.releases.load(), 1);
  foreground.throwRuntime = true;
  EXPECT_THROW(foreground.runProcess(), std::runtime_error);
  EXPECT_EQ(foreground.releases.load(), 2);
}

TEST(BaseNode, ThrowingProcessOnTheNodeThreadIsLoggedOncePerKindAndTheNodeGoesOn) {
  CountingNode node(true, false);
  ::testing::internal::CaptureStdout();
  node.throwRuntime = true;
  for (int i = 0; i < 3; ++i) {
    handOverWhenIdle(node);
    node.entered.acquire();
  }
  node.throwRuntime = false;
  node.throwOther = true;
  for (int i = 0; i < 2; ++i) {
    handOverWhenIdle(node);
    node.entered.acquire();
  }
  node.throwOther = false;
  handOverWhenIdle(node);
  node.entered.acquire();
  node.stop();  // the last call has ended once the stop has the mutex
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(node.calls.load(), 6);
  EXPECT_EQ(node.releases.load(), 6);
  auto count = [&](const std::string& text) {
    int n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("bad frame"), 1) << out;
  EXPECT_EQ(count("unknown exception"), 1) << out;
  EXPECT_EQ(count("std::runtime_error"), 1) << out;
}

TEST(BaseNode, DestroyingAnUnstoppedBackgroundNodeDoesNotHang) {
  auto node = std::make_unique<CountingNode>(true, false);
  handOverWhenIdle(*node);
  node->entered.acquire();
  EXPECT_TRUE(destroyedPromptly(std::move(node)));
}

TEST(BaseNode, HandOverAfterStopCallsNothing) {
  CountingNode node(true, false);
  node.stop();
  for (int i = 0; i < 3; ++i) node.handOver();
  EXPECT_EQ(node.calls.load(), 0);
}

}  // namespace
}  // namespace ZEBSDK
