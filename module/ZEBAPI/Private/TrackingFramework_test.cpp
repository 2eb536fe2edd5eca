// The facade's lifecycle through its exported calls, over the real
// object-tracker framework. Target files cannot be read by this build, so the
// framework used here registers the configured targets itself (as image
// targets) and its tracker reports the target "tracked" as found in every
// frame; everything else is the library's own code.

#include "ZEBAPI/Public/TrackingFramework.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ZEBAPI/Private/FrameworkSettings.h"
#include "ZEBAPI/Public/Log.h"
#include "ZEBSDK/ObjectTracker/Framework/FrameworkHolder.h"
#include "ZEBSDK/ObjectTracker/Framework/ObjectTrackerFramework.h"
#include "ZEBSDK/ObjectTracker/Node/DetectorNode.h"
#include "ZEBSDK/ObjectTracker/Node/TrackerNode.h"
#include "ZEBSDK/SLAM/Framework/SLAMFramework.h"
#include "capture/ImageSource.h"
#include "targets/TargetManager.h"
#include "tests/support/FileBytes.h"
#include "tests/support/FileSystemFaults.h"
#include "tests/support/ObjectTrackerFramework_testing.h"
#include "tests/support/TestDirectory.h"

namespace {

namespace fs = std::filesystem;
using QUORVIX::TrackingFramework;
using ZEBAPI::FrameworkSettings;

// Stands in for the real detector: its initalize() succeeds without calling the base version, so
// framework start-up does not depend on what a detector could load for the configured targets.
class PassingDetectorNode : public ZEBSDK::DetectorNode {
 public:
  using DetectorNode::DetectorNode;
  // The spelling is that of the base class's virtual function. `override` turns a mismatch into a
  // compile error; without it a differently spelled function would simply not be called.
  bool initalize() override { return true; }
};

// Reports "tracked" (or reportedName) at identity rotation, one unit in
// front of the camera.
class ReportingTrackerNode : public ZEBSDK::TrackerNode {
 public:
  using TrackerNode::TrackerNode;
  // The switches are static because the framework creates the node itself in createTrackerNode()
  // and the tests hold no pointer to it. They outlive a test, so SetUp() puts them back.
  static inline bool throwInProcess = false;
  // Serves both as the key of the result and as its targetName, so the two cannot disagree. A name
  // outside the configured targets plays the part of a recorded map.
  static inline std::string reportedName = "tracked";
  // When set, the next process() takes it, releases `entered` and waits
  // for the gate; the calls after it pass.
  static inline std::binary_semaphore* entered = nullptr;
  // Atomic because the test thread sets it while a frame may run on another thread. `entered` is a
  // plain pointer, so it has to be set before the gate: a process() that sees the gate uses
  // `entered` at once.
  static inline std::atomic<std::binary_semaphore*> gate{nullptr};
  bool checkPrecondition() override { return true; }
  void process() override {
    // exchange() reads and clears the gate in one step, so one call takes it and later calls find
    // null and run through. `entered` is released before the wait, which tells the test that the
    // pipeline is now occupied.
    if (std::binary_semaphore* held = gate.exchange(nullptr)) {
      entered->release();
      held->acquire();
    }
    // Thrown before anything is stored, so a failing frame leaves no tracker data under its id.
    if (throwInProcess) throw std::runtime_error("tracker failed");
    // The id is read once and used both inside the data and as the key of store(). Reading it
    // twice could file the data under a different frame if the current id moved in between.
    const ZEBSDK::TaggedId id = mFrameState->currentFrameId.load();
    ZEBSDK::TrackerNodeData data;
    data.id = id;
    ZEBSDK::TrackerResult& r = data.results[reportedName];
    r.targetName = reportedName;
    r.targetType = 1;
    // The facade does not pass these numbers on unchanged: FramesRunUntilStop expects this status
    // 3 as 1 and the z translation of 1 as -1.
    r.status = 3;
    r.pose.translation = Eigen::Vector3d(0, 0, 1);
    mFrameState->trackerData.store(id, data);
  }
};

// Runs the real framework start-up but supplies its own nodes through the factory overrides and
// registers image targets afterwards. Its static switches let a test make initialize() return
// false or throw.
class TestFramework : public ZEBSDK::ObjectTrackerFramework {
 public:
  using ObjectTrackerFramework::ObjectTrackerFramework;
  // Both switches act before the base initialize() and before the names are touched, so the same
  // object can be initialized normally on a later attempt.
  // FailedInitializationKeepsTheFrameworkForTheNextAttempt relies on this.
  static inline bool failInitialization = false;
  static inline bool throwInInitialization = false;

  bool initialize() override {
    if (failInitialization) return false;
    if (throwInInitialization) throw std::runtime_error("unreadable target");
    // This is a reference into the configuration the framework works with, so clear() below
    // empties the real list. `configured` is a copy and survives it.
    auto& names = getConfiguration()->configTargetNames.current;
    const std::vector<std::string> configured = names;
    names.clear();  // the folders hold no real target files: register them below
    const bool ok = ObjectTrackerFramework::initialize();
    // Put back before `ok` is looked at, so the configured names are there again after a base
    // initialize() that returned false as well.
    names = configured;
    if (!ok) return false;
    // The target manager is filled after the base start-up has succeeded with an empty name list.
    // These entries make the configured names show up in the tracking results and the target
    // information.
    auto& manager = *getFrameState()->targetManager;
    for (const auto& name : configured) {
      auto target = std::make_shared<ZEBSDK::ImageTargetDetectableData>();
      target->mTargetName = name;
      // The corners span -1 to 1 in x and y. TargetInformationRoundTrip reads the -1 back as
      // boxMin[0] and builds its inverted box against the upper corner, so changing them changes
      // that test.
      target->mTargetLeftTopObjPoint = Eigen::Vector2d(-1, -1);
      target->mTargetRightBottomObjPoint = Eigen::Vector2d(1, 1);
      manager.imageTargets[name] = target;
    }
    return true;
  }

 protected:
  // Called by the base class while it assembles its nodes. The node receives the same
  // configuration as the framework, and the caller's choice about running in the background is
  // passed on.
  std::unique_ptr<ZEBSDK::DetectorNode> createDetectorNode(bool runOnBackground) override {
    return std::make_unique<PassingDetectorNode>("DetectorNode", runOnBackground,
                                                 getConfiguration());
  }
  // ReportingTrackerNode's exception has to surface in the process() call that pushed the frame,
  // and its gate has to hold that very call; two tests depend on it.
  std::unique_ptr<ZEBSDK::TrackerNode> createTrackerNode() override {
    return std::make_unique<ReportingTrackerNode>("TrackerNode", false, getConfiguration());
  }
  // Its map is set by the test (setMap, and a map in the SLAM slot).
  std::unique_ptr<ZEBSDK::SLAMNode> createSLAMNode() override {
    // MapSavesSayWhyAndWhere casts the assembly's SLAM node to TestSLAMNode with an unchecked
    // static_cast, so this factory must go on returning that type.
    return std::make_unique<ZEBSDK::testing::TestSLAMNode>(getConfiguration());
  }
};

// Delivers `frames` frames of width x height, all of one value, then empty
// images.
class CountingSource : public QUORVIX::ImageSource {
 public:
  // The default size equals the default calibration of 640x480, so these frames are taken without
  // scaling and without the scaling warning. Other sizes are for the tests about scaling.
  explicit CountingSource(int frames, int width = 640, int height = 480, std::uint8_t value = 0)
      : ImageSource(nullptr), mLeft(frames), mWidth(width), mHeight(height), mValue(value) {}
  ZEBVision::RGBImage getNextImage() override {
    // The counter is compared before it is decremented: with 2 frames the calls see 2 and 1 and
    // deliver, then see 0 and return an empty image. It goes on below zero, so the source stays at
    // its end.
    if (mLeft-- <= 0) return {};
    ZEBVision::RGBImage image(mWidth, mHeight);
    // Three bytes per pixel, so a 640x480 frame is filled with 921600 equal bytes. A constant
    // image also stays constant when scaled, which lets tests compare single bytes.
    std::fill(image.bytes(), image.bytes() + 3 * mWidth * mHeight, mValue);
    return image;
  }

 private:
  int mLeft, mWidth, mHeight;
  std::uint8_t mValue;
};

// getAllLogMessages() gives the newest line first. Reversing it lets the tests write their
// expected lines in the order in which the library logged them.
std::vector<std::string> history() {
  std::vector<std::string> lines = QUORVIX::LOG::getAllLogMessages();
  return {lines.rbegin(), lines.rend()};  // oldest first
}

// Builds a record as the log stores it, with the closing newline: level "info" and "[I20000]
// [Tracking framework started]" give "[MORVA] [info] [I20000] [Tracking framework started]" and a
// line break.
std::string line(const std::string& level, const std::string& codeAndText) {
  return "[MORVA] [" + level + "] " + codeAndText + "\n";
}
const std::string kNotInstantiated = line("error", "[E10001] [Framework is not instantiated]");
const std::string kNotInitialized = line("error", "[E10002] [Framework not initialized]");
const std::string kStarted = line("info", "[I20000] [Tracking framework started]");
const std::string kAfterStop =
    line("error",
         "[E21300] [Cannot process image. Tracking framework was stopped: destroy "
         "the TrackingFramework and initialize a new one]");
// Written out instead of built with line(), because this answer of an empty log has neither the
// "[MORVA]" prefix and level nor a newline.
const std::string kNoLogMessage = "[I10000] [No log message available yet]";

// Builds a packed image: the stride is exactly the row length, 1920 bytes for a width of 640.
// Tests that need padded rows or a faulty image change the fields afterwards.
QUORVIX::Image<3> rgbImage(int width, int height, std::uint8_t value = 7) {
  QUORVIX::Image<3> image;
  image.width = width;
  image.height = height;
  image.stride = 3 * width;
  image.data.assign(static_cast<std::size_t>(3 * width * height), value);
  return image;
}

// Facades share process-wide state: the settings, the framework holder and the log history. The
// fixture brings all of it to a known start before a test and drops it again afterwards, so tests
// can run in whatever order.
class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A clean process-wide state whatever ran before in this process.
    { TrackingFramework discard; }
    // Follows the discarded facade so that the holder is certainly empty here.
    // installTestFramework() does nothing while a framework is present, and a leftover one would
    // then serve the next test.
    FrameworkSettings::instance().frameworkAdopted = false;
    ZEBSDK::frameworkHolder().reset(nullptr);
    // These statics are not part of what a facade resets. A test that ends early at a failed
    // ASSERT would otherwise hand its failure switches on to the next one.
    TestFramework::failInitialization = false;
    TestFramework::throwInInitialization = false;
    ReportingTrackerNode::throwInProcess = false;
    ReportingTrackerNode::reportedName = "tracked";
    ReportingTrackerNode::entered = nullptr;
    ReportingTrackerNode::gate = nullptr;
    // Has to happen before a test calls initialize(): the facade then takes over the framework it
    // finds in the holder instead of building one that would read target files.
    installTestFramework();

    root = zebtest::freshTestDirectory("zeb_facade_");
    // Two target folders, MORVA_tracked and MORVA_other, match the default names of configure().
    // The tracker reports the first; the second exists so that the facade has a target to complete
    // by itself.
    for (const std::string name : {"tracked", "other"}) {
      const fs::path folder = root / ("MORVA_" + name);
      fs::create_directories(folder);
      // The files hold a single dummy character. TestFramework hides the names from the base
      // initialize(), so start-up is not asked to load them; the folders are there for the check
      // of the settings.
      for (const char* f : {"MORVA_IMG_TARGET_CAM.cam", "MORVA_IMG_TARGET_IMG.dat",
                            "MORVA_IMG_TARGET_KPT.dat", "MORVA_IMG_TARGET_CONFIG.json"})
        std::ofstream(folder / f) << "x";
    }
    fs::create_directories(root / "maps");
  }
  void TearDown() override {
    // Unregistered before the facade below is destroyed, because its destructor logs. A callback
    // left behind by a test that ended early could still point to a facade that no longer exists.
    QUORVIX::LOG::registerLogCallbackFunction(nullptr);
    { TrackingFramework discard; }
    fs::remove_all(root);
  }

  // The facade builds a framework only when the holder is empty.
  static void installTestFramework() {
    // The framework is given the address of the settings' own configuration, so the names and
    // paths stored there through the facade are the ones TestFramework::initialize() reads. After
    // reset() the holder owns the object.
    if (ZEBSDK::frameworkHolder().get() == nullptr)
      ZEBSDK::frameworkHolder().reset(
          new TestFramework(&FrameworkSettings::instance().configuration));
  }

  // An ASSERT in a helper leaves the helper, not the test. A test goes on after a failure here,
  // which is why the callers check initialize() themselves.
  void configure(TrackingFramework& f, std::vector<std::string> names = {"tracked", "other"}) {
    ASSERT_TRUE(f.setTargetDataPath(root.string()));
    ASSERT_TRUE(f.setTargetNames(names));
  }

  // Remembers how many lines exist now instead of removing them. The count works as a position
  // only while the history still grows; it stops at 100 lines, as
  // LastImageIsAskedForFromAnotherThreadWhileFramesAreRefused shows, so tests using the mark must
  // stay below that.
  void clearHistory() {
    // The log history is emptied only by destroying a facade, which also resets
    // the state; tests that look at fresh lines read from the end instead.
    mark = QUORVIX::LOG::getAllLogMessages().size();
  }
  // Returns the lines logged after the mark, oldest first. The placeholder of an empty log counts
  // as no line. The min() covers a history that shrank when a facade was destroyed: with a mark of
  // 5 and 2 lines left, the range starts at 2 and is empty.
  std::vector<std::string> linesSinceMark() {
    std::vector<std::string> all = history();
    if (all.size() == 1 && all[0] == kNoLogMessage) return {};
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
  }

  fs::path root;
  std::size_t mark = 0;
};

// A TestFramework already sits in the holder, yet until initialize() is called the facade must
// answer as if there were none: getters return defaults, and process() and saveMapTarget() fail
// with a record.
TEST_F(FacadeTest, BeforeInitializeOnlyTheSettersWork) {
  TrackingFramework f;
  EXPECT_EQ(f.getVersion(), "1.3.0");
  EXPECT_EQ(f.getSupportedTargetVersion(), "0.0");
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(), kNoLogMessage);

  QUORVIX::CameraCalibration wide;
  // The principal point is moved to the middle of the larger image along with the size. The
  // refused 800x600 calibration further down changes the size alone.
  wide.width = 1280, wide.height = 720, wide.cx = 640, wide.cy = 360, wide.fx = 900;
  EXPECT_TRUE(f.setCameraCalibration(wide));
  EXPECT_EQ(f.getFrameworkState(), 0);
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(), kNoLogMessage);  // silent

  EXPECT_FALSE(f.process());
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(), kNotInstantiated);
  EXPECT_FALSE(f.process(rgbImage(4, 4)));
  // The calibration accepted above is not reported yet: before initialize() the getter answers
  // with the default 640x480 and focal length 600, not with 1280x720 and 900.
  const QUORVIX::CameraCalibration c = f.getCameraCalibration();
  EXPECT_EQ(c.width, 640);
  EXPECT_EQ(c.height, 480);
  EXPECT_EQ(c.fx, 600.0);
  EXPECT_EQ(c.cx, 320.0);
  EXPECT_TRUE(f.getTrackingResult().empty());
  EXPECT_TRUE(f.getLastProcessedImage().data.empty());
  EXPECT_EQ(f.getLastProcessedImage().channels, 3);
  EXPECT_FALSE(f.saveMapTarget());
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(),
            line("error", "[E25000] [Error: Could not save map target, Framework not running]"));

  QUORVIX::CameraCalibration bad;
  // Only the size differs from the defaults here; focal length and principal point stay those of a
  // 640x480 image. The setter has to refuse the combination.
  bad.width = 800, bad.height = 600;
  EXPECT_FALSE(f.setCameraCalibration(bad));
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(),
            line("error", "[E12204] [Could not set camera calibration]"));
  QUORVIX::CameraCalibration tiny;
  // Both focal lengths are set since the message prints the pair. A refusal gives two records, the
  // specific reason first and the setter's general one last, so getLastLogMessage() alone would
  // hide the reason.
  tiny.fx = tiny.fy = 0.001;
  clearHistory();
  EXPECT_FALSE(f.setCameraCalibration(tiny));
  EXPECT_EQ(
      linesSinceMark(),
      (std::vector<std::string>{
          line("error", "[E12203] [Calibration Error: The focal length 0.001x0.001 is invalid]"),
          line("error", "[E12204] [Could not set camera calibration]")}));
  // A lens refused: its reason, the validation's record, then the setter's.
  QUORVIX::CameraCalibration noLens;
  // Index 4 is the coefficient that the message calls k3; the first four are k1, k2, p1 and p2 in
  // that order.
  noLens.distortion[4] = -50;
  clearHistory();
  EXPECT_FALSE(f.setCameraCalibration(noLens));
  const auto refused = linesSinceMark();
  ASSERT_EQ(refused.size(), 3u);
  // rfind() with position 0 tests whether the record starts with this text. The rest of the
  // sentence, which says where the image folds, is left open.
  EXPECT_EQ(refused[0].rfind("[MORVA] [error] [E10004] [Lens distortion k1 = 0, k2 = 0, p1 = 0, "
                             "p2 = 0, k3 = -50: the image folds ",
                             0),
            0u)
      << refused[0];
  EXPECT_EQ(refused[1],
            line("error", "[E12205] [Calibration Error: The distortion coefficients are invalid]"));
  EXPECT_EQ(refused[2], line("error", "[E12204] [Could not set camera calibration]"));
  // The path is checked when it is set, not later in initialize(), so the caller learns of a
  // missing folder at once.
  EXPECT_FALSE(f.setTargetDataPath((root / "missing").string()));
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(),
            line("error", "[E12101] [Configuration Error: The target data path \"" +
                              (root / "missing").string() + "\" is no valid directory]"));
}

TEST_F(FacadeTest, InitializeRunsTheFrameworkOnce) {
  TrackingFramework f;
  configure(f);
  ASSERT_TRUE(f.initialize()) << QUORVIX::LOG::getLastLogMessage();
  // Compares the whole history, not just its end. That also proves that setting the path and the
  // names in configure() logged nothing.
  EXPECT_EQ(history(),
            (std::vector<std::string>{
                line("info", "[I12003] [Initializing tracking framework]"),
                line("info", "[I12004] [Tracking framework successfully initialized]")}));
  // A successful initialize() leaves the state at 0. It changes to 1 with the first processed
  // frame, which the end of this test checks.
  EXPECT_EQ(f.getFrameworkState(), 0);
  EXPECT_EQ(f.getVersion(), "1.3.0");

  const QUORVIX::CameraCalibration c = f.getCameraCalibration();
  EXPECT_EQ(c.width, 640);
  EXPECT_EQ(c.cy, 240.0);

  // Both targets before the first frame: status 0, identity, frame id -1.
  const auto results = f.getTrackingResult();
  ASSERT_EQ(results.size(), 2u);
  for (const auto& [name, r] : results) {
    EXPECT_EQ(r.targetName, name);
    EXPECT_EQ(r.targetType, 1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.frameId, -1);
    EXPECT_EQ(r.rotation[1][1], 1.0);
    EXPECT_EQ(r.translation[2], 0.0);
  }

  clearHistory();
  // The refused second call must not disturb the framework that is already set up, so a frame is
  // processed right after it.
  EXPECT_FALSE(f.initialize());
  EXPECT_EQ(
      linesSinceMark(),
      std::vector<std::string>{line(
          "error", "[E12001] [Could not initialize tracking framework, already initialized]")});
  EXPECT_TRUE(f.process(rgbImage(640, 480)));
  EXPECT_EQ(f.getFrameworkState(), 1);
}

// Covers settings that initialize() itself rejects. Unlike a start-up that fails later, this
// leaves the facade without a framework, and process() goes on saying "not instantiated".
TEST_F(FacadeTest, RejectedSettingsLeaveNoFramework) {
  TrackingFramework f;
  ASSERT_TRUE(f.setTargetDataPath(root.string()));
  EXPECT_FALSE(f.initialize());
  EXPECT_EQ(
      history(),
      (std::vector<std::string>{
          line("info", "[I12003] [Initializing tracking framework]"),
          line("error", "[E12102] [Configuration Error: no target names defined]"),
          line("error",
               "[E12002] [Could not load framework configuration. Aborting initialization]")}));
  EXPECT_FALSE(f.process());
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(), kNotInstantiated);

  // The setter accepts such a name; initialize() is what checks it. A relative path leading to an
  // existing target folder must not pass as a target name.
  ASSERT_TRUE(f.setTargetNames({"tracked", "../MORVA_tracked"}));
  EXPECT_FALSE(f.initialize());
  EXPECT_EQ(
      history()[history().size() - 2],
      line("error",
           "[E12103] [Configuration Error: Target \"../MORVA_tracked\" does not exist in path \"" +
               root.string() + "\"]"));
}

TEST_F(FacadeTest, FailedInitializationKeepsTheFrameworkForTheNextAttempt) {
  TrackingFramework f;
  configure(f);
  TestFramework::failInitialization = true;
  EXPECT_FALSE(f.initialize());
  EXPECT_EQ(
      QUORVIX::LOG::getLastLogMessage(),
      line("error", "[E12005] [Tracking framework could not be initialized - internal error]"));
  // The pointer is kept to show at the end that the second attempt used the same framework object
  // and did not build a new one.
  auto* kept = ZEBSDK::frameworkHolder().get();
  ASSERT_NE(kept, nullptr);
  // The message differs from the one after rejected settings: a framework exists now but is not
  // initialized, so the record is E10002 and not E10001.
  EXPECT_FALSE(f.process(rgbImage(4, 4)));
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(), kNotInitialized);
  EXPECT_EQ(f.getFrameworkState(), 0);

  TestFramework::failInitialization = false;
  clearHistory();
  EXPECT_TRUE(f.initialize());
  EXPECT_EQ(linesSinceMark().front(), line("info", "[I12003] [Initializing tracking framework]"));
  EXPECT_EQ(ZEBSDK::frameworkHolder().get(), kept);
}

// Failures thrown underneath end as the call's failure record and result.
TEST_F(FacadeTest, ExceptionsFromBelowDoNotLeaveTheCalls) {
  TrackingFramework f;
  configure(f);
  // A throw during initialize() ends in the same record as a plain false. In process(), by
  // contrast, the exception's text is passed on in the E10003 record, here "tracker failed".
  TestFramework::throwInInitialization = true;
  EXPECT_FALSE(f.initialize());
  EXPECT_EQ(
      QUORVIX::LOG::getLastLogMessage(),
      line("error", "[E12005] [Tracking framework could not be initialized - internal error]"));

  TestFramework::throwInInitialization = false;
  ASSERT_TRUE(f.initialize());
  ReportingTrackerNode::throwInProcess = true;
  EXPECT_FALSE(f.process(rgbImage(640, 480)));
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(),
            line("error", "[E10003] [Internal error: tracker failed]"));
  ReportingTrackerNode::throwInProcess = false;
  // One failed frame does not end tracking: the next one is served without a new initialize().
  EXPECT_TRUE(f.process(rgbImage(640, 480)));
}

// Follows one facade through its states: 0 after initialize(), 1 from the first frame on, 3 after
// stop(). Setters that were still open before the first frame are refused from then on.
TEST_F(FacadeTest, FramesRunUntilStop) {
  TrackingFramework f;
  configure(f);
  ASSERT_TRUE(f.initialize());
  ASSERT_TRUE(f.enableMapTargetGeneration(false, "", ""));  // allowed until the first frame

  clearHistory();
  EXPECT_TRUE(f.process(rgbImage(640, 480)));
  EXPECT_TRUE(f.process(rgbImage(640, 480)));
  EXPECT_EQ(linesSinceMark(), std::vector<std::string>{kStarted});  // once
  EXPECT_EQ(f.getFrameworkState(), 1);
  // The arguments would be fine in themselves, the folder exists; the refusal comes from the
  // frames already processed.
  EXPECT_FALSE(f.enableMapTargetGeneration(true, "map", (root / "maps").string()));
  EXPECT_EQ(
      QUORVIX::LOG::getLastLogMessage(),
      line("error",
           "[E12100] [Configuration Error: Can not set property after framework initialization]"));

  // "tracked" comes from the tracker; "other" is completed with status 0 and
  // the id of the last pushed frame (the second frame: 1).
  auto results = f.getTrackingResult();
  ASSERT_EQ(results.size(), 2u);
  const auto& tracked = results.at("tracked");
  EXPECT_EQ(tracked.status, 1);
  EXPECT_EQ(tracked.frameId, 1);
  EXPECT_EQ(tracked.translation[2], -1.0);
  EXPECT_EQ(tracked.rotation[2][2], 1.0);
  const auto& other = results.at("other");
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.targetType, 1);
  EXPECT_EQ(other.frameId, 1);
  // Two targets are configured, yet a limit of 5 gives one result: the target that the tracker
  // reported. The completed entry for "other" with status 0 is left out, and a limit of 0 gives
  // nothing.
  EXPECT_EQ(f.getConcurrentTrackingResult(5).size(), 1u);
  EXPECT_EQ(f.getConcurrentTrackingResult(0).size(), 0u);

  // Map recording was switched off above, so the refusal names that (E25001) and not a missing
  // framework (E25000).
  EXPECT_FALSE(f.saveMapTarget());
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(),
            line("error", "[E25001] [Error: Could not save any map target. Not recording]"));

  f.stop();
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(),
            line("info", "[I29000] [Tracking framework stopped]"));
  EXPECT_EQ(f.getFrameworkState(), 3);
  for (const auto& [name, r] : f.getTrackingResult()) EXPECT_EQ(r.status, 0) << name;
  // stop() is no way back to the start: the facade still counts as initialized, and a new run
  // needs the facade destroyed first, as the refusal of later frames says.
  EXPECT_FALSE(f.initialize());
  EXPECT_EQ(
      QUORVIX::LOG::getLastLogMessage(),
      line("error", "[E12001] [Could not initialize tracking framework, already initialized]"));
  EXPECT_FALSE(f.enableMapTargetGeneration(false, "", ""));

  // Stopped nodes never run again: every frame after stop() is refused with
  // one message instead of "starting" a pipeline without its detector.
  QUORVIX::Image<4> rgba;
  rgba.width = 64, rgba.height = 48, rgba.stride = 256;
  rgba.data.assign(64 * 48 * 4, 1);
  // A source with frames left is set so that the third call, process() without an argument, fails
  // because of stop() and not for want of a source.
  FrameworkSettings::instance().imageSource = std::make_shared<CountingSource>(5);
  const std::string refused = kAfterStop;
  // The three rounds go through the RGB, the RGBA and the image source overload. Each must log the
  // refusal alone, without a "started" line, and leave the state at 3.
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    clearHistory();
    EXPECT_FALSE(call == 0   ? f.process(rgbImage(640, 480))
                 : call == 1 ? f.process(rgba)
                             : f.process());
    EXPECT_EQ(linesSinceMark(), std::vector<std::string>{refused});
    EXPECT_EQ(f.getFrameworkState(), 3);
  }
}

// The pipeline serves one frame at a time: a process() entering while
// another runs is refused with a message, whichever overload, and the next
// call after it is served again.
TEST_F(FacadeTest, AProcessCallWhileAnotherRunsIsRefused) {
  const std::string busy =
      line("error",
           "[E21301] [Cannot process image. Another process() call is still running: call "
           "process() from one thread at a time]");
  TrackingFramework f;
  configure(f);
  ASSERT_TRUE(f.initialize());
  // Gives process() without an argument something to read, so that its refusal below can only come
  // from the call already running, and so that it succeeds once the pipeline is free.
  FrameworkSettings::instance().imageSource = std::make_shared<CountingSource>(5);
  QUORVIX::Image<4> rgba;
  rgba.width = 640, rgba.height = 480, rgba.stride = 4 * 640;
  rgba.data.assign(640 * 480 * 4, 1);

  // Both semaphores start at 0. The frame's thread therefore stops at the gate, and the test
  // thread stops at entered.acquire() until the tracker has been reached.
  std::binary_semaphore entered{0}, gate{0};
  ReportingTrackerNode::entered = &entered;
  ReportingTrackerNode::gate = &gate;
  bool first = false;
  // The lambda works on locals of this test by reference, so the thread has to be joined before
  // they go away. `first` is read after join(), which makes its value visible here.
  std::thread running([&] { first = f.process(rgbImage(640, 480)); });
  entered.acquire();  // the first call now waits inside the pipeline
  // The first call has already taken the gate, so a second one wrongly let into the tracker would
  // not wait there; it would return true and fail the check.
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    clearHistory();
    EXPECT_FALSE(call == 0   ? f.process(rgbImage(640, 480))
                 : call == 1 ? f.process(rgba)
                             : f.process());
    EXPECT_EQ(linesSinceMark(), std::vector<std::string>{busy});
  }
  gate.release();
  running.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(f.process());
  // A call that failed by an exception lets the next one in.
  ReportingTrackerNode::throwInProcess = true;
  // The mark of a running call has to be cleared on the way out of an exception too. If it stayed
  // set, the RGBA frame below would be refused as busy.
  EXPECT_FALSE(f.process(rgbImage(640, 480)));
  ReportingTrackerNode::throwInProcess = false;
  EXPECT_TRUE(f.process(rgba));

  // Two threads feeding frames back to back: every call either runs its
  // frame or is refused with the message (counted by the callback, called
  // from both threads), none crashes.
  static std::atomic<int> busyLines{0};
  busyLines = 0;
  QUORVIX::LOG::registerLogCallbackFunction([](const std::string& l, QUORVIX::LOG::LogLevel) {
    if (l.find("[E21301]") != std::string::npos) ++busyLines;
  });
  constexpr int kCalls = 200;
  std::atomic<int> served{0}, refused{0};
  const auto feed = [&] {
    // The conditional selects one of the two atomics itself, not its value, so the increment lands
    // in the counter matching the outcome of the call.
    for (int i = 0; i < kCalls; ++i) ++(f.process(rgbImage(640, 480)) ? served : refused);
  };
  std::thread other(feed);
  // This thread feeds alongside `other`, giving 400 calls in all.
  feed();
  other.join();
  QUORVIX::LOG::registerLogCallbackFunction(nullptr);
  EXPECT_EQ(served + refused, 2 * kCalls);
  // How many calls collide depends on timing and may be none, so the test asks only for some
  // served frames and for exactly one busy line per refused call.
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(busyLines.load(), refused.load());
  EXPECT_EQ(f.getFrameworkState(), 1);
}

TEST_F(FacadeTest, CallerImagesAreCheckedAndKeptAsTheLastImage) {
  TrackingFramework f;
  configure(f);
  ASSERT_TRUE(f.initialize());
  EXPECT_TRUE(f.getLastProcessedImage().data.empty());
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(),
            line("error",
                 "[E26100] [Cannot provide last image. No image processed yet, or error "
                 "while processing last image]"));

  // The value 9 marks this frame. It is looked for again after the refused images to show that
  // none of them replaced it.
  ASSERT_TRUE(f.process(rgbImage(640, 480, 9)));
  QUORVIX::Image<3> last = f.getLastProcessedImage();
  EXPECT_EQ(last.width, 640);
  EXPECT_EQ(last.height, 480);
  EXPECT_EQ(last.stride, 1920);
  EXPECT_EQ(last.channels, 3);
  ASSERT_EQ(last.data.size(), 640u * 480u * 3u);
  EXPECT_EQ(last.data[100], 9);

  // Each refusal says what is wrong, then gives the catalogue's record.
  const std::string empty =
      line("error", "[E21200] [Cannot process given image. Received empty image]");
  // One byte short of complete: 64 x 48 x 3 is 9216, and 9215 remain. The size check has to be
  // exact, since reading the last pixel would otherwise run past the data.
  QUORVIX::Image<3> short_ = rgbImage(64, 48);
  short_.data.resize(short_.data.size() - 1);
  QUORVIX::Image<3> noStride = rgbImage(8, 8);
  noStride.stride = 0;
  QUORVIX::Image<3> negative = rgbImage(8, 8);
  negative.width = -8;
  QUORVIX::Image<3> zeroHeight = rgbImage(8, 8);
  zeroHeight.height = 0;
  // Pairs each faulty image with the reason expected in the E10004 record. The general E21200
  // record about an empty image follows in every case, also where the image does hold data.
  const std::pair<QUORVIX::Image<3>, std::string> refused[] = {
      {QUORVIX::Image<3>{}, "The image is 0 x 0 pixels: width and height must be positive"},
      {short_,
       "The 64 x 48 image of 3 channels needs 9216 bytes of data (width x height x "
       "channels); it has 9215"},
      {noStride,
       "The 8 x 8 image has a stride of 0, which declares no pixels: set it to the row "
       "length in bytes (24 for packed rows of 3 channels)"},
      {negative, "The image is -8 x 8 pixels: width and height must be positive"},
      {zeroHeight, "The image is 8 x 0 pixels: width and height must be positive"}};
  for (const auto& [bad, reason] : refused) {
    clearHistory();
    EXPECT_FALSE(f.process(bad));
    EXPECT_EQ(linesSinceMark(),
              (std::vector<std::string>{line("error", "[E10004] [" + reason + "]"), empty}));
  }
  QUORVIX::Image<4> shortRGBA;
  shortRGBA.width = 10, shortRGBA.height = 10, shortRGBA.stride = 40;
  // The four-channel overload has its own byte count: 10 x 10 x 4 needs 400, one more than given.
  shortRGBA.data.assign(399, 1);
  clearHistory();
  EXPECT_FALSE(f.process(shortRGBA));
  EXPECT_EQ(linesSinceMark(),
            (std::vector<std::string>{
                line("error",
                     "[E10004] [The 10 x 10 image of 4 channels needs 400 bytes of data (width x "
                     "height x channels); it has 399]"),
                empty}));
  // The refused frames left the last image as it was.
  EXPECT_EQ(f.getLastProcessedImage().data[100], 9);

  // RGBA loses its alpha.
  QUORVIX::Image<4> rgba;
  rgba.width = 640, rgba.height = 480, rgba.stride = 2560;
  rgba.data.assign(640 * 480 * 4, 200);
  // Alpha is set to 0 while the colours are 200. Were alpha bytes copied along, the last byte of
  // the result would be 0, and the size would be off by a third.
  for (std::size_t i = 3; i < rgba.data.size(); i += 4) rgba.data[i] = 0;
  ASSERT_TRUE(f.process(rgba));
  last = f.getLastProcessedImage();
  EXPECT_EQ(last.data.size(), 640u * 480u * 3u);
  EXPECT_EQ(last.data.back(), 200);

  // Rows padded to a stride, as camera buffers often are: the padding is
  // skipped, whether the frame is taken as it is or scaled.
  for (const int width : {640, 320}) {
    SCOPED_TRACE(width);
    const int height = width * 3 / 4;
    QUORVIX::Image<3> paddedRGB;
    QUORVIX::Image<4> paddedRGBA;
    paddedRGB.width = paddedRGBA.width = width;
    paddedRGB.height = paddedRGBA.height = height;
    // Each row gets 64 bytes more than its pixels need: 1984 instead of 1920 for RGB at width 640,
    // and 2624 instead of 2560 for RGBA.
    paddedRGB.stride = 3 * width + 64;
    paddedRGBA.stride = 4 * width + 64;
    // Everything starts as 255 and the loop then overwrites just the pixels. A padding byte that
    // slips into the frame, or is blended in by scaling, brings the count of 50s or 60s below
    // 921600.
    paddedRGB.data.assign(std::size_t(paddedRGB.stride) * std::size_t(height), 255);
    paddedRGBA.data.assign(std::size_t(paddedRGBA.stride) * std::size_t(height), 255);
    for (int y = 0; y < height; ++y) {
      std::fill_n(paddedRGB.data.begin() + y * paddedRGB.stride, 3 * width, 50);
      std::fill_n(paddedRGBA.data.begin() + y * paddedRGBA.stride, 4 * width, 60);
    }
    ASSERT_TRUE(f.process(paddedRGB));
    last = f.getLastProcessedImage();
    EXPECT_EQ(std::count(last.data.begin(), last.data.end(), 50), 640 * 480 * 3);
    ASSERT_TRUE(f.process(paddedRGBA));
    last = f.getLastProcessedImage();
    EXPECT_EQ(std::count(last.data.begin(), last.data.end(), 60), 640 * 480 * 3);
  }
}

// Frames of another size than the calibration, whichever way they come:
// the same view at another resolution is scaled to the calibration size
// (said once per size), another shape is refused with one message. Never
// silently tracked at the wrong size.
TEST_F(FacadeTest, FramesOfAnotherSizeAreScaledOrRefusedByEveryProcessCall) {
  TrackingFramework f;
  configure(f);
  ASSERT_TRUE(f.initialize());
  // A first frame of the calibration size gets the "started" record out of the way, so the
  // comparisons below see nothing but the records about sizes.
  ASSERT_TRUE(f.process(rgbImage(640, 480)));
  auto& state = FrameworkSettings::instance();
  enum Kind { kRGB, kRGBA, kSource };
  // Sends one frame of a given size and value through the chosen overload and returns what
  // process() returned, so one set of checks serves all three.
  const auto feed = [&](Kind kind, int width, int height, std::uint8_t value) {
    if (kind == kRGB) return f.process(rgbImage(width, height, value));
    if (kind == kRGBA) {
      QUORVIX::Image<4> rgba;
      rgba.width = width, rgba.height = height, rgba.stride = 4 * width;
      rgba.data.assign(static_cast<std::size_t>(4 * width * height), value);
      return f.process(rgba);
    }
    // A new source with a single frame for each call: the size belongs to the source, and a
    // used-up one would deliver an empty image and end tracking.
    state.imageSource = std::make_shared<CountingSource>(1, width, height, value);
    return f.process();
  };
  struct Case {
    Kind kind;
    int width, height;  // 4:3, scaled
  };
  // One case scales down and two scale up. Each size appears once in the list, because the warning
  // is given once per size and a repeated one would stay silent.
  for (const Case& c : {Case{kRGB, 1280, 960}, Case{kRGBA, 320, 240}, Case{kSource, 64, 48}}) {
    SCOPED_TRACE(c.kind);
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    clearHistory();
    ASSERT_TRUE(feed(c.kind, c.width, c.height, 77));
    EXPECT_EQ(linesSinceMark(),
              std::vector<std::string>{line(
                  "warning",
                  "[W21202] [Images of " + size + " are scaled to the calibration size 640x480]")});
    const QUORVIX::Image<3> last = f.getLastProcessedImage();
    EXPECT_EQ(last.width, 640);
    EXPECT_EQ(last.height, 480);
    ASSERT_EQ(last.data.size(), 640u * 480u * 3u);
    // Looks at the middle of the frame, row 240 and column 320, which starts at byte 3 x 153920 =
    // 461760.
    EXPECT_EQ(last.data[3 * (240 * 640 + 320)], 77);
    clearHistory();
    ASSERT_TRUE(feed(c.kind, c.width, c.height, 78));  // said once per size
    EXPECT_EQ(linesSinceMark(), std::vector<std::string>{});

    // 16:9 frames would be stretched: refused, the last image stays.
    clearHistory();
    // Three quarters of the height turn 4:3 into 16:9: 1280x720, 320x180 and 64x36. Value 79 is
    // new, so the check for 78 afterwards proves that the refused frame was not kept.
    EXPECT_FALSE(feed(c.kind, c.width, c.height * 3 / 4, 79));
    EXPECT_EQ(linesSinceMark(),
              std::vector<std::string>{line("error", "[E21201] [Cannot process image of " +
                                                         std::to_string(c.width) + "x" +
                                                         std::to_string(c.height * 3 / 4) +
                                                         ": its aspect ratio differs from the "
                                                         "calibration's 640x480]")});
    EXPECT_EQ(f.getLastProcessedImage().data[0], 78);
  }
}

// Caller frames pass through buffers kept from frame to frame. Scaled RGBA
// and RGB frames of the same colours give the same frame at every size, also
// when a size comes again with other pixels.
TEST_F(FacadeTest, ScaledCallerFramesMatchWhateverTheirLayout) {
  TrackingFramework f;
  configure(f);
  ASSERT_TRUE(f.initialize());
  // A fixed seed makes the pixel noise the same in each run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  const auto noise = [&seed] {
    // The unsigned arithmetic wraps at 32 bits by design. The top byte is taken because the low
    // bits of such a generator repeat after short periods.
    seed = seed * 1664525u + 1013904223u;
    return static_cast<std::uint8_t>(seed >> 24);
  };
  std::vector<std::vector<std::uint8_t>> seen;
  // Large, small, large again, then the calibration size: the buffers have to cope with growing,
  // shrinking and a size seen before, and with a frame that needs no scaling.
  for (const auto& [width, height] : {std::pair{1280, 960}, {320, 240}, {1280, 960}, {640, 480}}) {
    SCOPED_TRACE(testing::Message() << width << "x" << height);
    QUORVIX::Image<3> rgb = rgbImage(width, height);
    QUORVIX::Image<4> rgba;
    rgba.width = width, rgba.height = height, rgba.stride = 4 * width;
    rgba.data.resize(static_cast<std::size_t>(4 * width * height));
    for (std::size_t i = 0; i < rgb.data.size() / 3; ++i) {
      // One noise value goes into both images, so their colours agree byte for byte. Alpha gets a
      // value of its own below; if it influenced the colours, the two results would differ.
      for (int c = 0; c < 3; ++c) rgba.data[4 * i + c] = rgb.data[3 * i + c] = noise();
      rgba.data[4 * i + 3] = noise();
    }
    ASSERT_TRUE(f.process(rgba));
    const QUORVIX::Image<3> fromRGBA = f.getLastProcessedImage();
    ASSERT_TRUE(f.process(rgb));
    const QUORVIX::Image<3> fromRGB = f.getLastProcessedImage();
    ASSERT_EQ(fromRGB.data.size(), 640u * 480u * 3u);
    EXPECT_TRUE(fromRGBA.data == fromRGB.data);
    seen.push_back(fromRGB.data);
  }
  // A frame left over in a kept buffer would make the third round equal the first, even though the
  // RGB and RGBA results of that round matched each other.
  EXPECT_NE(seen[0], seen[2]);  // the same size again, other pixels
  EXPECT_EQ(f.getLastProcessedImage().data, seen.back());
}

// The last image may be asked for from another thread while the driving
// thread works; both report failures into the one log history.
TEST_F(FacadeTest, LastImageIsAskedForFromAnotherThreadWhileFramesAreRefused) {
  TrackingFramework f;
  configure(f);
  ASSERT_TRUE(f.initialize());
  constexpr int kCalls = 300;
  // No frame is accepted in this test, so there is no last image and each of the reader's calls
  // fails with a record while the other thread logs its refusals.
  std::thread reader([&f] {
    for (int i = 0; i < kCalls; ++i) EXPECT_TRUE(f.getLastProcessedImage().data.empty());
  });
  for (int i = 0; i < kCalls; ++i) EXPECT_FALSE(f.process(QUORVIX::Image<3>{}));
  reader.join();
  const std::vector<std::string> lines = QUORVIX::LOG::getAllLogMessages();
  // Far more is logged than is kept: 300 lines from the reader and two for each of the 300 refused
  // images. The history holds 100, and the start-up lines have been pushed out.
  ASSERT_EQ(lines.size(), 100u);
  // Each kept line must contain one of the three expected codes; foreign or garbled text from two
  // threads writing at once would show up here.
  for (const auto& l : lines)
    EXPECT_TRUE(l.find("[E26100]") != std::string::npos ||
                l.find("[E21200]") != std::string::npos || l.find("[E10004]") != std::string::npos)
        << l;
}

TEST_F(FacadeTest, ImageSourceFramesAndTheirEnd) {
  TrackingFramework f;
  configure(f);
  auto& state = FrameworkSettings::instance();
  state.imageSource = std::make_shared<CountingSource>(5);  // activated too early
  ASSERT_TRUE(f.initialize());
  // The source set before initialize() is gone: starting up drops it, so it has to be activated
  // afterwards.
  EXPECT_FALSE(f.process());
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(),
            line("error",
                 "[E21100] [No Image Source set. Please provide a RGB image as parameter "
                 "or set a image source with TOOLS::activateImageSourceUSBCamera() or "
                 "TOOLS::activateImageSourceFileSequence()]"));

  // Two frames of value 5. The third process() receives the empty image that stands for the end of
  // the source.
  state.imageSource = std::make_shared<CountingSource>(2, 640, 480, 5);
  EXPECT_TRUE(f.process());
  EXPECT_TRUE(f.process());
  EXPECT_EQ(f.getLastProcessedImage().data[0], 5);
  EXPECT_FALSE(f.process());
  EXPECT_EQ(
      QUORVIX::LOG::getLastLogMessage(),
      line("warning", "[W29001] [Received empty image from image source. Tracking finished]"));
  // State 3 is the one stop() leads to as well, but here the framework itself is still able to
  // run, as the last part of the test shows. The last image is cleared with it.
  EXPECT_EQ(f.getFrameworkState(), 3);
  EXPECT_TRUE(f.getLastProcessedImage().data.empty());
  EXPECT_NE(state.imageSource, nullptr);  // stays set

  // The end of a source stops nothing: frames of the caller run on.
  clearHistory();
  EXPECT_TRUE(f.process(rgbImage(640, 480)));
  EXPECT_EQ(linesSinceMark(), std::vector<std::string>{kStarted});
  EXPECT_EQ(f.getFrameworkState(), 1);
}

TEST_F(FacadeTest, TargetInformationRoundTrip) {
  TrackingFramework f;
  configure(f);
  ASSERT_TRUE(f.initialize());
  // The map is a copy. Changes to it take effect only when it is handed back through
  // setTargetInformation().
  auto info = f.getTargetInformation();
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info.at("tracked").name, "tracked");
  EXPECT_EQ(info.at("tracked").boxMin[0], -1.0);
  EXPECT_FALSE(info.at("tracked").excluded);

  auto renamed = info;
  // The name is stored twice, as the map key and inside the entry. Changing one of them is
  // refused, so this is no way to rename a target.
  renamed.at("other").name = "else";
  EXPECT_FALSE(f.setTargetInformation(renamed));
  EXPECT_EQ(
      QUORVIX::LOG::getLastLogMessage(),
      line("error",
           "[E24000] [Mismatch: key target name other does not match entity target name else]"));
  auto inverted = info;
  // The lower bound of 2 lies above the upper bound of 1 that TestFramework registered, which
  // makes the box's extent in y negative.
  inverted.at("other").boxMin[1] = 2.0;
  // A valid change to another target goes along with the faulty one. The check after the refusal
  // shows that the whole map is examined before a part of it is applied.
  inverted.at("tracked").excluded = true;
  EXPECT_FALSE(f.setTargetInformation(inverted));
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(),
            line("error", "[E24100] [One dimension of target other is below zero]"));
  EXPECT_FALSE(f.getTargetInformation().at("tracked").excluded);  // nothing applied

  info.at("tracked").excluded = true;  // a flat box (z equal) passes
  EXPECT_TRUE(f.setTargetInformation(info));
  EXPECT_TRUE(f.getTargetInformation().at("tracked").excluded);
  info.at("tracked").excluded = false;
  EXPECT_TRUE(f.setTargetInformation(info));
  EXPECT_FALSE(f.getTargetInformation().at("tracked").excluded);
}

// Asking for a model or a map that is not there gives an empty answer or 0 instead of failing; the
// CAD query also leaves an error record.
TEST_F(FacadeTest, ModelAndMapQueriesWithoutCADOrMap) {
  TrackingFramework f;
  configure(f);
  ASSERT_TRUE(f.initialize());
  const QUORVIX::CADModel model = f.getCADModel();
  EXPECT_TRUE(model.vertices.empty());
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(),
            line("error", "[E24500] [CAD Target tracking is not enabled]"));
  EXPECT_TRUE(f.getMapPoints("").empty());
  EXPECT_EQ(f.getMapVersion("tracked"), 0u);
}

// While a map is recorded the tracker reports the map, which is no
// configured target; the image target is still reported (not tracked).
TEST_F(FacadeTest, ResultsHoldEveryConfiguredTargetBesideTheRecordedMap) {
  // Set before tracking starts, so the tracker reports "room" and says nothing about "tracked".
  // Two results from one configured name mean that the facade completed the missing one.
  ReportingTrackerNode::reportedName = "room";
  TrackingFramework f;
  configure(f, {"tracked"});
  ASSERT_TRUE(f.initialize());
  ASSERT_TRUE(f.process(rgbImage(640, 480)));
  const auto results = f.getTrackingResult();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results.at("room").status, 1);
  EXPECT_EQ(results.at("tracked").status, 0);
  EXPECT_EQ(results.at("tracked").targetType, 1);
}

// Every save says what it did: where it wrote, or why it did not. A map
// stays saveable after the end of the image source and after stop(), until
// the framework is destroyed; a failed write leaves the saved files alone.
TEST_F(FacadeTest, MapSavesSayWhyAndWhere) {
  TrackingFramework f;
  configure(f, {"tracked"});
  const fs::path maps = root / "maps", folder = maps / "MORVA_room";
  ASSERT_TRUE(f.enableMapTargetGeneration(true, "room", maps.string()));
  ASSERT_TRUE(f.initialize()) << QUORVIX::LOG::getLastLogMessage();
  auto& state = FrameworkSettings::instance();
  // Saves once, insists on exactly one new record and returns it. EXPECT does not end the lambda,
  // so the empty case is handled before back() is called.
  const auto save = [&](bool expected) {
    clearHistory();
    EXPECT_EQ(f.saveMapTarget(), expected);
    const std::vector<std::string> lines = linesSinceMark();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? std::string() : lines.back();
  };
  const std::string saved =
      line("info", "[I25005] [Map target saved to \"" + folder.string() + "\"]");
  // Only the beginning of the record, up to the colon: the system's reason for the failed write
  // follows and is checked separately.
  const std::string notSaved =
      "[MORVA] [error] [E25004] [Error: Could not save map target to \"" + folder.string() + "\": ";

  state.imageSource = std::make_shared<CountingSource>(1);
  // Tracking runs now, but no map exists yet. The refusal must therefore be E25002, not the one
  // about a missing framework or recording being off.
  ASSERT_TRUE(f.process());
  EXPECT_EQ(save(false), line("error",
                              "[E25002] [Error: Could not save map target. No map recorded "
                              "yet (the map starts when the image target is tracked)]"));

  auto map = std::make_shared<ZEBSDK::SLAM::Map>();
  map->mName = "room";
  map->mMapPoints[ZEBSDK::TaggedId{0, 0}].mPosition = Eigen::Vector3d(0.1, 0.2, 0.3);
  map->mMapVersion.store(3);
  // The test plays the part of the recorder: the map goes into the SLAM framework first, and
  // setMap() then makes it the node's current one by name.
  ZEBSDK::slamFrameworkSlot().framework->addMap(map);
  auto* slam = static_cast<ZEBSDK::testing::TestSLAMNode*>(
      ZEBSDK::frameworkHolder().get()->assembly().slamNode());
  slam->setMap("room", false);
  EXPECT_EQ(save(true), saved);
  // The map version decides whether there is something new. It is still 3, the version just saved,
  // so this call writes nothing and returns false.
  EXPECT_EQ(save(false), line("warning",
                              "[W25003] [Map target not saved again: the map has not changed "
                              "since it was saved to \"" +
                                  folder.string() + "\"]"));

  const std::string before = zebtest::readAll(folder / "MORVA_MAP_TARGET_DATA.dat");
  ASSERT_FALSE(before.empty());
  map->mMapPoints[ZEBSDK::TaggedId{10, 0}].mPosition = Eigen::Vector3d(1, 2, 3);
  // The version is raised together with the new point. Without that, the saves below would be
  // turned down as unchanged and would not reach the failing write.
  map->mMapVersion.store(4);
  {
    // The helper object lives for this block, so the folder is writable again before the next
    // case.
    zebtest::ReadOnlyFolder readOnly(folder);
    const std::string why = save(false);
    EXPECT_EQ(why.rfind(notSaved, 0), 0u) << why;
    EXPECT_NE(why.find("Permission denied"), std::string::npos) << why;
  }
  {
    zebtest::FileSizeLimit full(64);  // a disk that fills up half-way
    const std::string why = save(false);
    EXPECT_EQ(why.rfind(notSaved, 0), 0u) << why;
    EXPECT_NE(why.find("File too large"), std::string::npos) << why;
  }
  // Neither failure may have touched the earlier save: the data file is the same byte for byte,
  // and the folder holds its two files with no partly written one beside them.
  EXPECT_EQ(zebtest::readAll(folder / "MORVA_MAP_TARGET_DATA.dat"), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);

  EXPECT_FALSE(f.process());  // the end of the source
  EXPECT_EQ(f.getFrameworkState(), 3);
  // Version 4 can still be saved, so the failed attempts did not count it as saved.
  EXPECT_EQ(save(true), saved);
  EXPECT_NE(zebtest::readAll(folder / "MORVA_MAP_TARGET_DATA.dat"), before);
  f.stop();
  // Raised again because version 4 is on disk by now; saving it once more would give the "not
  // changed" warning instead of showing that saving works after stop().
  map->mMapVersion.store(5);
  EXPECT_EQ(save(true), saved);

  { TrackingFramework other; }  // destroys the framework and its map
  EXPECT_FALSE(f.saveMapTarget());
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(),
            line("error", "[E25000] [Error: Could not save map target, Framework not running]"));
}

// The log callback runs inside the call that logged. A callback that calls
// the library on every line, with calls that log themselves, ran until the
// stack overflowed; one that destroyed a facade pulled the framework from
// under the running process(); one that stopped tracking saw the same call
// start it again.
TEST_F(FacadeTest, ALogCallbackMayCallTheLibrary) {
  enum Action { kQuery, kStop, kDestroy };
  static TrackingFramework* facade = nullptr;
  static Action action = kQuery;
  static std::vector<std::string> seen;
  // Captures nothing and works through the statics above. The queries it makes log errors
  // themselves; those must not call it again, otherwise the first line would recurse without end.
  QUORVIX::LOG::registerLogCallbackFunction([](const std::string& l, QUORVIX::LOG::LogLevel) {
    seen.push_back(l);
    facade->getCADModel();  // logs an error in every state
    facade->getTrackingResult();
    facade->getLastProcessedImage();
    if (action == kStop) facade->stop();
    if (action == kDestroy) TrackingFramework discarded;
  });
  const std::string scaled =
      line("warning", "[W21202] [Images of 320x240 are scaled to the calibration size 640x480]");

  for (const Action a : {kQuery, kStop, kDestroy}) {
    SCOPED_TRACE(a);
    // The facade of the previous round was destroyed at the end of the loop body and emptied the
    // holder, so each round needs a test framework of its own.
    installTestFramework();
    TrackingFramework f;
    facade = &f;
    action = kQuery;
    seen.clear();
    EXPECT_FALSE(f.setCameraCalibration(QUORVIX::CameraCalibration{.width = 800}));
    EXPECT_EQ(seen.back(), line("error", "[E12204] [Could not set camera calibration]"));
    configure(f);
    ASSERT_TRUE(f.initialize());
    ASSERT_TRUE(f.process(rgbImage(640, 480)));

    // Switched only now, so that the set-up above runs with harmless queries and stop or destroy
    // happens in the middle of the frame below.
    action = a;
    seen.clear();
    // The size differs from the calibration, so the scaling warning is logged, and with it the
    // callback runs, while process() is still at work.
    const bool processed = f.process(rgbImage(320, 240));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), scaled);
    switch (a) {
      case kQuery:
        EXPECT_TRUE(processed);
        // One line, although the callback caused further errors: records logged from inside the
        // callback are not delivered to it.
        EXPECT_EQ(seen.size(), 1u);
        EXPECT_EQ(f.getFrameworkState(), 1);
        EXPECT_EQ(f.getTrackingResult().at("tracked").status, 1);
        break;
      case kStop:
        // The call that logged must notice that tracking was stopped meanwhile. It gives up with
        // the usual refusal and does not start the framework again.
        EXPECT_FALSE(processed);
        EXPECT_EQ(seen.back(), kAfterStop);
        EXPECT_EQ(f.getFrameworkState(), 3);
        break;
      case kDestroy:
        // The returned value is not checked in this case. What counts is that the call comes back
        // and that everything is reset afterwards: state, holder and log history.
        EXPECT_EQ(seen.back(), line("info", "[I30001] [Destructing image source]"));
        EXPECT_EQ(f.getFrameworkState(), 0);
        EXPECT_EQ(ZEBSDK::frameworkHolder().get(), nullptr);
        EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(), kNoLogMessage);
        break;
    }
  }
  QUORVIX::LOG::registerLogCallbackFunction(nullptr);
}

TEST_F(FacadeTest, DestroyingAnyFacadeResetsTheSharedState) {
  static std::vector<std::string> seen;
  seen.clear();
  QUORVIX::LOG::registerLogCallbackFunction(
      [](const std::string& l, QUORVIX::LOG::LogLevel) { seen.push_back(l); });

  // A second facade that stays alive throughout. It sees state 1 once `f` has processed a frame,
  // and it loses everything when `f` is destroyed, since both work on the same shared state.
  TrackingFramework kept;
  QUORVIX::CameraCalibration wide;
  wide.width = 1280, wide.height = 720, wide.cx = 640, wide.cy = 360;
  {
    TrackingFramework f;
    configure(f, {"tracked"});
    ASSERT_TRUE(f.setCameraCalibration(wide));
    ASSERT_TRUE(f.enableMapTargetGeneration(true, "newMap", (root / "maps").string()));
    ASSERT_TRUE(f.initialize() == false);  // map recording needs 640 x 480
    // The defaults are 640x480, which map recording accepts. The refused attempt before it left
    // the same facade usable.
    ASSERT_TRUE(f.setCameraCalibration(QUORVIX::CameraCalibration{}));
    ASSERT_TRUE(f.initialize());
    ASSERT_TRUE(f.process(rgbImage(640, 480)));
    ASSERT_EQ(kept.getFrameworkState(), 1);
    // Emptied just before `f` goes out of scope, so that what is compared next are the
    // destructor's lines alone.
    seen.clear();
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{line("info", "[I30000] [Destructing tracking framework]"),
                                      line("info", "[I30001] [Destructing image source]")}));
  // The callback did receive the two destruction records, but the history is emptied after them.
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(), kNoLogMessage);
  EXPECT_EQ(ZEBSDK::frameworkHolder().get(), nullptr);
  auto& state = FrameworkSettings::instance();
  EXPECT_EQ(state.configuration.configTargetPath.current, "../target/");
  EXPECT_FALSE(state.configuration.configMapTargetRecorderEnabled.current);
  EXPECT_EQ(state.lastFrameId, -1);
  EXPECT_EQ(state.cameraModel, nullptr);

  EXPECT_FALSE(kept.process());
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(), kNotInstantiated);
  EXPECT_EQ(kept.getFrameworkState(), 0);
  // Names, path and map recording are back to their defaults.
  EXPECT_FALSE(kept.initialize());
  // Index 2 because the history began anew with the reset: first the "not instantiated" error of
  // process(), then the "Initializing" line, then this reason.
  EXPECT_EQ(
      history()[2],
      line("error",
           "[E12101] [Configuration Error: The target data path \"\" is no valid directory]"));
  ASSERT_TRUE(kept.setTargetDataPath(root.string()));
  EXPECT_FALSE(kept.initialize());
  EXPECT_EQ(history()[history().size() - 2],
            line("error", "[E12102] [Configuration Error: no target names defined]"));

  // A new framework after the reset, and the callback is still in force.
  installTestFramework();
  // The path set above is still in force after the failed attempt, so only the names are missing.
  ASSERT_TRUE(kept.setTargetNames({"tracked"}));
  ASSERT_TRUE(kept.initialize());
  EXPECT_EQ(kept.getFrameworkState(), 0);
  EXPECT_EQ(seen.back(), line("info", "[I12004] [Tracking framework successfully initialized]"));
  QUORVIX::LOG::registerLogCallbackFunction(nullptr);
}

}  // namespace
