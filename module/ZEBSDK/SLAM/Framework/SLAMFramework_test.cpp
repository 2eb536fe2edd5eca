#include "ZEBSDK/SLAM/Framework/SLAMFramework.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/FailingAllocations.h"
#include "tests/support/SLAMFrameworkAccess.h"

namespace ZEBSDK {
namespace {

using namespace std::chrono_literals;

// What the fake nodes did, in order, with the thread each step ran on.
struct Journal {
  void add(const std::string& node) {
    std::lock_guard<std::mutex> lock(mutex);
    steps.push_back(node);
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    threads.clear();
    return std::exchange(steps, {});
  }
  std::mutex mutex;
  std::vector<std::string> steps;
  std::vector<std::thread::id> threads;
};

// A gate a fake node's step waits at until the test opens it.
struct Gate {
  void enter() {
    std::unique_lock<std::mutex> lock(mutex);
    ++entered;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
  }
  // Whether `count` steps have entered within `timeout`.
  bool waitUntilEntered(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return entered >= count; });
  }
  int enteredCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return entered;
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex);
    open = false;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  bool open = true;
};

struct FakeTracker : SLAM::TrackerNode {
  FakeTracker(const SLAMNodeParameters& p, Journal& j) : TrackerNode(p), journal(j) {}
  void process() override { journal.add("tracker"); }
  Journal& journal;
};

struct FakeMapper : SLAM::MapperNode {
  FakeMapper(bool background, const SLAMNodeParameters& p, std::mutex* m, Journal& j, Gate& g)
      : MapperNode(kName, background, p, m), journal(j), gate(g) {}
  ~FakeMapper() override { stop(); }
  void process() override {
    journal.add("mapper");
    gate.enter();
    if (const int code = exitCode.load(); code >= 0) std::exit(code);
  }
  Journal& journal;
  Gate& gate;
  std::atomic<int> exitCode{-1};  // ends the process from the node's thread
};

struct FakeRelocalizer : SLAM::RelocalizerNode {
  FakeRelocalizer(bool background, const SLAMNodeParameters& p, Journal& j)
      : RelocalizerNode("SLAM Relocalizer Node", background, p), journal(j) {}
  ~FakeRelocalizer() override { stop(); }
  void process() override { journal.add("relocalizer"); }
  Journal& journal;
};

class FakeFramework : public SLAM::SLAMFramework {
 public:
  explicit FakeFramework(const SLAMNodeParameters& parameters) : SLAMFramework(parameters) {}
  Journal journal;
  Gate mapperGate;

 protected:
  std::unique_ptr<SLAM::TrackerNode> createTrackerNode() override {
    return std::make_unique<FakeTracker>(parameters(), journal);
  }
  std::unique_ptr<SLAM::MapperNode> createMapperNode(bool background) override {
    return std::make_unique<FakeMapper>(background, parameters(), &mapMutex(), journal, mapperGate);
  }
  std::unique_ptr<SLAM::RelocalizerNode> createRelocalizerNode(bool background) override {
    return std::make_unique<FakeRelocalizer>(background, parameters(), journal);
  }
};

struct Options : SLAMNodeParameters {
  Options(bool mapperInBackground, bool relocalizerInBackground) {
    configMapperRunOnBackground.current = mapperInBackground;
    configRelocalizerRunOnBackground.current = relocalizerInBackground;
  }
};

using zebtest::eventually;

TEST(SLAMFramework, BuildsTrackerMapperRelocalizerInThatOrder) {
  SLAM::SLAMFramework framework(Options(false, true));
  framework.setCamera(std::make_shared<CameraModel>());
  ASSERT_TRUE(framework.initialize());
  const auto& order = framework.executionOrder();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0]->name(), "SLAM Tracker Node");
  EXPECT_EQ(order[1]->name(), "SLAM Mapper Node");
  EXPECT_EQ(order[2]->name(), "SLAM Relocalizer Node");
  EXPECT_EQ(order[0], framework.trackerNode());
  EXPECT_EQ(order[1], framework.mapperNode());
  EXPECT_EQ(order[2], framework.relocalizerNode());
  EXPECT_FALSE(order[0]->runsOnBackground());
  EXPECT_FALSE(order[1]->runsOnBackground());
  EXPECT_TRUE(order[2]->runsOnBackground());
  EXPECT_NE(framework.mapPointTracker(), nullptr);
  EXPECT_EQ(framework.trackerNode()->frameState(), &zebtest::SLAMFrameworkAccess::state(framework));
  EXPECT_FALSE(framework.mapperNode()->parameters().configMapperRunOnBackground.current);

  // One set of nodes per framework.
  SLAM::TrackerNode* tracker = framework.trackerNode();
  EXPECT_FALSE(framework.initialize());
  EXPECT_EQ(framework.trackerNode(), tracker);
  EXPECT_EQ(framework.executionOrder().size(), 3u);
}

// An initialize that runs out of memory part-way leaves nothing behind: a
// second attempt builds the nodes (it was refused as "initialized already").
// The failing allocation moves from the first one made to past the last.
TEST(SLAMFramework, AnInitializeThatRunsOutOfMemoryCanBeRepeated) {
  bool completed = false;
  int failures = 0;
  for (std::int64_t grant = 0; !completed && grant < (1 << 20); grant = 2 * grant + 1) {
    SLAM::SLAMFramework framework(Options(false, true));
    framework.setCamera(std::make_shared<CameraModel>());
    {
      const zebtest::FailingAllocations failing(zebtest::FailingAllocations::Where::OtherThreads,
                                                grant);
      failures += zebtest::refusedOnOtherThread([&] { completed = framework.initialize(); });
    }
    if (completed) break;
    EXPECT_EQ(framework.trackerNode(), nullptr) << grant;
    EXPECT_TRUE(framework.executionOrder().empty()) << grant;
    ASSERT_TRUE(framework.initialize()) << grant;
    EXPECT_EQ(framework.executionOrder().size(), 3u) << grant;
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(failures, 3);
}

TEST(SLAMFramework, WithoutTrackingNothingIsBuiltAndNothingRuns) {
  SLAMNodeParameters p;
  p.trackEnabled.current = false;
  SLAM::SLAMFramework framework(p);
  framework.stop();  // never initialised: nothing to stop
  EXPECT_FALSE(framework.initialize());
  EXPECT_EQ(framework.lastMessage(), "SLAM Track node is not enabled.");
  EXPECT_EQ(framework.trackerNode(), nullptr);
  EXPECT_EQ(framework.mapPointTracker(), nullptr);
  EXPECT_TRUE(framework.executionOrder().empty());
  framework.run();
  framework.stop();
}

TEST(SLAMFramework, ForegroundNodesRunInOrderOnTheCallersThreadEveryFrame) {
  FakeFramework framework(Options(false, false));
  ASSERT_TRUE(framework.initialize());
  for (int frame = 0; frame < 3; ++frame) framework.run();
  EXPECT_EQ(framework.journal.threads, std::vector<std::thread::id>(9, std::this_thread::get_id()));
  const std::vector<std::string> once{"tracker", "mapper", "relocalizer"};
  std::vector<std::string> expected;
  for (int frame = 0; frame < 3; ++frame) expected.insert(expected.end(), once.begin(), once.end());
  EXPECT_EQ(framework.journal.take(), expected);

  framework.mapperNode()->setActive(false);
  framework.run();
  EXPECT_EQ(framework.journal.take(), (std::vector<std::string>{"tracker", "relocalizer"}));
}

TEST(SLAMFramework, ABusyBackgroundMapperMissesFramesAndStopEndsItsThread) {
  FakeFramework framework(Options(true, false));
  ASSERT_TRUE(framework.initialize());
  SLAM::MapperNode& mapper = *framework.mapperNode();
  ASSERT_TRUE(mapper.runsOnBackground());
  Gate& gate = framework.mapperGate;
  // Frames until the mapper has taken its `count`-th one; a frame that comes
  // while its thread is still settling into its wait is missed too. The
  // 20 ms only space the frames: there is no limit on how many it takes.
  auto runUntilMapperEntered = [&](int count) {
    return eventually([&] {
      framework.run();
      return gate.waitUntilEntered(count, 20ms);
    });
  };

  gate.close();
  ASSERT_TRUE(runUntilMapperEntered(1));  // the mapper stays in this step
  // The hand-over fails at once while the step holds the node's mutex: the
  // frames are missed when run() returns, and nothing can enter the gate
  // before it opens.
  framework.run();
  framework.run();
  EXPECT_EQ(gate.enteredCount(), 1);
  std::vector<std::string> steps = framework.journal.take();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "mapper"), 1);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "tracker"),
            std::count(steps.begin(), steps.end(), "relocalizer"));

  // Idle again without a queued frame; the next frame reaches it. The
  // thread counts a wait only when it finds no frame handed over, so a
  // queued frame would have entered the gate (open now) first.
  const std::uint64_t waits = mapper.waitCount();
  gate.release();
  ASSERT_TRUE(eventually([&] { return mapper.waitCount() > waits; }));
  EXPECT_EQ(gate.enteredCount(), 1);
  gate.close();
  ASSERT_TRUE(runUntilMapperEntered(2));
  gate.release();

  // Stopped: frames reach only the foreground nodes. stop() returns after
  // the node's thread can no longer start a step.
  framework.stop();
  EXPECT_FALSE(mapper.isRunning());
  framework.journal.take();
  framework.run();
  framework.run();
  EXPECT_EQ(gate.enteredCount(), 2);
  EXPECT_EQ(framework.journal.take(),
            (std::vector<std::string>{"tracker", "relocalizer", "tracker", "relocalizer"}));
}

TEST(SLAMFramework, AddMapRegistersByNameAndHandsTheMapToTheTracker) {
  SLAM::SLAMFramework framework{SLAMNodeParameters{}};
  framework.setCamera(std::make_shared<CameraModel>());
  ASSERT_TRUE(framework.initialize());
  auto map = std::make_shared<SLAM::Map>();
  map->mName = "room";
  auto newer = std::make_shared<SLAM::Map>();
  newer->mName = "room";
  framework.addMap(map);
  framework.addMap(newer);
  framework.addMap(nullptr);
  EXPECT_EQ(zebtest::SLAMFrameworkAccess::mapCount(framework), 1u);
  EXPECT_EQ(zebtest::SLAMFrameworkAccess::map(framework, "room"), newer);
  EXPECT_EQ(framework.mapPointTracker()->mapStates().at("room").mMap, newer);

  // A held name takes an empty map that no node gets; a registered map
  // stays, and addMap replaces the empty one.
  framework.holdMapName("room");
  framework.holdMapName("hall");
  EXPECT_EQ(zebtest::SLAMFrameworkAccess::map(framework, "room"), newer);
  EXPECT_TRUE(framework.hasMap("hall"));
  EXPECT_TRUE(zebtest::SLAMFrameworkAccess::map(framework, "hall")->mKeyframes.empty());
  EXPECT_EQ(framework.mapPointTracker()->mapStates().count("hall"), 0u);
  auto hall = std::make_shared<SLAM::Map>();
  hall->mName = "hall";
  framework.addMap(hall);
  EXPECT_EQ(zebtest::SLAMFrameworkAccess::map(framework, "hall"), hall);
  EXPECT_FALSE(framework.hasMap("cellar"));
}

// The questions about a map by name, each with the lookup and lock inside.
TEST(SLAMFramework, AnswersAboutAMapByNameAndNothingAboutAnUnknownOne) {
  SLAM::SLAMFramework framework{SLAMNodeParameters{}};
  auto map = std::make_shared<SLAM::Map>();
  map->mName = "room";
  map->mMapVersion.store(6);
  for (std::int64_t v = 1; v <= 4; ++v) map->mMapPoints[TaggedId{v, 0}].mPosition.z() = double(v);
  framework.addMap(map);
  int writes = 0;
  const MapTargetWriter count = [&](const MapTargetDetectableData& target,
                                    const std::filesystem::path&, std::string&) {
    EXPECT_EQ(target.mMap.mMapPoints.size(), 4u);
    return ++writes > 0;
  };

  EXPECT_EQ(framework.mapVersion("room"), 6);
  const std::vector<MapPointElement> even = framework.mapPoints("room", 2);
  ASSERT_EQ(even.size(), 2u);
  for (const MapPointElement& p : even) EXPECT_EQ(p.z, double(p.id));
  EXPECT_EQ(framework.mapPoints("room", 0).size(), 4u);  // a step below 1 counts as 1
  std::size_t seen = 0;
  EXPECT_TRUE(framework.readMap("room", [&](const SLAM::Map& m) { seen = m.mMapPoints.size(); }));
  EXPECT_EQ(seen, 4u);
  EXPECT_TRUE(framework.saveMap("room", "Room", "/out", count).saved());

  EXPECT_EQ(framework.mapVersion("hall"), 0);
  EXPECT_TRUE(framework.mapPoints("hall", 1).empty());
  EXPECT_FALSE(framework.readMap("hall", [&](const SLAM::Map&) { ADD_FAILURE(); }));
  const MapSaveOutcome none = framework.saveMap("hall", "Hall", "/out", count);
  EXPECT_EQ(none.status, MapSaveOutcome::Status::NoMap);
  EXPECT_EQ(none.folder, std::filesystem::path("/out/MORVA_Hall"));
  EXPECT_EQ(writes, 1);
}

TEST(SLAMFrameworkSlot, CreatesOnceResetsAndRecreatesFromNewParameters) {
  SLAMNodeParameters first;
  first.trackEnabled.current = false;
  SLAM::SLAMFramework* a = slamFrameworkInstance(first, false);
  ASSERT_NE(a, nullptr);
  SLAMNodeParameters other;
  EXPECT_EQ(slamFrameworkInstance(other, false), a);  // later parameters are ignored
  EXPECT_FALSE(a->initialize());

  EXPECT_EQ(slamFrameworkInstance(other, true), nullptr);
  EXPECT_EQ(slamFrameworkSlot().framework, nullptr);
  SLAM::SLAMFramework* b = slamFrameworkInstance(other, false);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->parameters().trackEnabled.current);
  EXPECT_TRUE(b->initialize());
  // A reset destroys the framework with its background threads.
  EXPECT_TRUE(b->mapperNode()->runsOnBackground());
  EXPECT_EQ(slamFrameworkInstance(other, true), nullptr);
  EXPECT_EQ(slamFrameworkSlot().framework, nullptr);
}

// The OpenMP runtime ends the process with exit() from a thread for which it
// could not start a worker. From a node's thread, which holds its node's lock
// while it processes, the slot's exit-time teardown waited for that lock: the
// process hung instead of ending.
TEST(SLAMFrameworkSlot, AnExitFromANodeThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto* framework = new FakeFramework(Options(true, false));
        slamFrameworkSlot().framework.reset(framework);
        if (!framework->initialize()) std::_Exit(9);
        static_cast<FakeMapper*>(framework->mapperNode())->exitCode = 3;
        while (!framework->mapperGate.waitUntilEntered(1, 20ms)) framework->run();
        for (;;) std::this_thread::sleep_for(1s);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace ZEBSDK
