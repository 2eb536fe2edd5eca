// The library as its users see it: the exported headers and libZEBAPI.so,
// nothing else. Target files here only have the right names, so initialize
// gets past the settings check and then fails to load them.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QUORVIX.h"
#include "tests/support/TestDirectory.h"

namespace {

namespace fs = std::filesystem;

// Builds the exact text the logger hands out for one record, trailing newline included.
// codeAndText brings its own brackets: line("error", "[E10002] [Framework not initialized]") gives
// "[MORVA] [error] [E10002] [Framework not initialized]\n".
std::string line(const std::string& level, const std::string& codeAndText) {
  return "[MORVA] [" + level + "] " + codeAndText + "\n";
}
// The placeholder has neither the [MORVA] prefix nor a newline, so it is compared as it stands and
// not built with line().
const std::string kNoLogMessage = "[I10000] [No log message available yet]";

// Filled by collect, one entry in each vector per record, so gLevels[i] belongs to gLines[i]. A
// test that clears only gLines gives up that pairing.
std::vector<std::string> gLines;
std::vector<QUORVIX::LOG::LogLevel> gLevels;
void collect(const std::string& l, QUORVIX::LOG::LogLevel level) {
  gLines.push_back(l);
  gLevels.push_back(level);
}

// Facades share one state within the process, so settings and log history would leak from test to
// test. The fixture makes and destroys a facade on both sides of each test, because the destructor
// is what resets that state.
class PublicApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    { QUORVIX::TrackingFramework reset; }
    // Facades local to a test body are destroyed while collect is still registered, so their
    // destruction records land here after the last check and must be dropped before the next test.
    gLines.clear();
    gLevels.clear();
    QUORVIX::LOG::registerLogCallbackFunction(&collect);
    root = zebtest::freshTestDirectory("zeb_public_");
    // Tests name this target "poster"; the library looks for it in a folder with the MORVA_
    // prefix.
    const fs::path folder = root / "MORVA_poster";
    fs::create_directories(folder);
    for (const char* f : {"MORVA_IMG_TARGET_CAM.cam", "MORVA_IMG_TARGET_IMG.dat",
                          "MORVA_IMG_TARGET_KPT.dat", "MORVA_IMG_TARGET_CONFIG.json"})
      std::ofstream(folder / f) << "not a target file";
  }
  void TearDown() override {
    // Unregistered before the reset below, so that the records of that destructor do not reach
    // collect.
    QUORVIX::LOG::registerLogCallbackFunction(nullptr);
    { QUORVIX::TrackingFramework reset; }
    fs::remove_all(root);
  }
  fs::path root;
};

TEST_F(PublicApiTest, RecordsHaveTheirDefaults) {
  const QUORVIX::CameraCalibration c;
  EXPECT_EQ(c.width, 640);
  EXPECT_EQ(c.height, 480);
  EXPECT_EQ(c.fx, 600.0);
  EXPECT_EQ(c.cy, 240.0);
  EXPECT_EQ(c.distortion[4], 0.0);
  const QUORVIX::ObjectTrackResult r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(r.rotation[i][j], i == j ? 1.0 : 0.0);
  EXPECT_EQ(r.translation[0], 0.0);
  const QUORVIX::Image<3> image;
  EXPECT_EQ(image.channels, 3);
  EXPECT_EQ(QUORVIX::Image<4>{}.channels, 4);
  // Twelve doubles and nothing else: an added member or padding would change the layout users see,
  // and fails here.
  EXPECT_EQ(sizeof(QUORVIX::Vertex<double>), 12 * sizeof(double));
}

TEST_F(PublicApiTest, LogReadsWorkWithoutAFramework) {
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(), kNoLogMessage);
  // An empty history reads as a list holding the placeholder, not as an empty list.
  EXPECT_EQ(QUORVIX::LOG::getAllLogMessages(), std::vector<std::string>{kNoLogMessage});
  QUORVIX::TrackingFramework f;
  // Making a facade does not yet instantiate a framework, so even stop() is answered with E10001.
  f.stop();
  const std::string notInstantiated = line("error", "[E10001] [Framework is not instantiated]");
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(), notInstantiated);
  ASSERT_EQ(gLines, std::vector<std::string>{notInstantiated});
  EXPECT_EQ(gLevels, std::vector<QUORVIX::LOG::LogLevel>{QUORVIX::LOG::ERROR});
}

TEST_F(PublicApiTest, EveryCallFailsCleanlyBeforeInitialize) {
  QUORVIX::TrackingFramework f;
  // These three answer without a framework and must log nothing; the count of ten further down
  // relies on that too.
  EXPECT_EQ(f.getVersion(), "1.3.0");
  EXPECT_EQ(f.getSupportedTargetVersion(), "0.0");
  EXPECT_EQ(f.getFrameworkState(), 0);
  EXPECT_TRUE(gLines.empty());

  EXPECT_FALSE(f.process());
  QUORVIX::Image<3> rgb;
  // A consistent image, 2 pixels x 3 channels = 6 bytes a row and 2 rows = 12 bytes, so that the
  // refusal comes from the absent framework and not from the picture.
  rgb.width = 2, rgb.height = 2, rgb.stride = 6;
  rgb.data.assign(12, 0);
  EXPECT_FALSE(f.process(rgb));
  EXPECT_TRUE(f.getTrackingResult().empty());
  EXPECT_TRUE(f.getConcurrentTrackingResult(3).empty());
  EXPECT_TRUE(f.getTargetInformation().empty());
  EXPECT_FALSE(f.setTargetInformation({}));
  EXPECT_TRUE(f.getCADModel().indices.empty());
  EXPECT_TRUE(f.getMapPoints("").empty());
  EXPECT_EQ(f.getMapVersion(""), 0u);
  EXPECT_TRUE(f.getLastProcessedImage().data.empty());
  // One record for each of the ten calls since the empty check, the two process() overloads
  // counted separately.
  EXPECT_EQ(gLines.size(), 10u);
  for (const auto& l : gLines)
    EXPECT_EQ(l, line("error", "[E10001] [Framework is not instantiated]"));

  // Saving has its own error, E25000, while enabling map generation is a setting that is accepted
  // before initialize and logs nothing. Hence a single line for the two calls.
  gLines.clear();
  EXPECT_FALSE(f.saveMapTarget());
  EXPECT_TRUE(f.enableMapTargetGeneration(true, "Office_Map", root.string()));
  EXPECT_EQ(gLines,
            std::vector<std::string>{line(
                "error", "[E25000] [Error: Could not save map target, Framework not running]")});
}

TEST_F(PublicApiTest, SettersCheckTheirValues) {
  QUORVIX::TrackingFramework f;
  QUORVIX::CameraCalibration c;
  // Columns run from 0 to 1279, so cx = 1280 is the first value outside. cy keeps its default of
  // 240, which is why the message reads 1280x240.
  c.width = 1280, c.height = 720, c.cx = 1280;
  EXPECT_FALSE(f.setCameraCalibration(c));
  c.cx = 640;
  EXPECT_TRUE(f.setCameraCalibration(c));
  EXPECT_FALSE(f.setTargetDataPath((root / "MORVA_poster" / "MORVA_IMG_TARGET_CAM.cam").string()));
  EXPECT_TRUE(f.setTargetDataPath(root.string()));
  // An empty list passes the setter; it is initialize that reports missing names, with E12102.
  EXPECT_TRUE(f.setTargetNames({}));
  // The refused calibration leaves two records, the reason and then the setter's own failure; the
  // refused path leaves one, and accepted values leave none.
  EXPECT_EQ(gLines,
            (std::vector<std::string>{
                line("error",
                     "[E12202] [Calibration Error: The principal point 1280x240 is outside of the "
                     "image plane]"),
                line("error", "[E12204] [Could not set camera calibration]"),
                line("error", "[E12101] [Configuration Error: The target data path \"" +
                                  (root / "MORVA_poster" / "MORVA_IMG_TARGET_CAM.cam").string() +
                                  "\" is no valid directory]")}));
}

// A refused calibration leaves the one set before: here 1280x720, which
// map recording then refuses.
TEST_F(PublicApiTest, RefusedCalibrationKeepsTheOneBefore) {
  QUORVIX::TrackingFramework f;
  QUORVIX::CameraCalibration wide;
  wide.width = 1280, wide.height = 720, wide.cx = 640, wide.cy = 360;
  ASSERT_TRUE(f.setCameraCalibration(wide));
  QUORVIX::CameraCalibration noLens;  // 640x480
  // The size is the default one that map recording accepts, so had this calibration replaced the
  // wide one, the resolution error expected below would not appear.
  noLens.distortion[0] = 1e30;
  EXPECT_FALSE(f.setCameraCalibration(noLens));
  ASSERT_TRUE(f.setTargetDataPath(root.string()));
  ASSERT_TRUE(f.setTargetNames({"poster"}));
  ASSERT_TRUE(f.enableMapTargetGeneration(true, "Office_Map", root.string()));
  gLines.clear();
  EXPECT_FALSE(f.initialize());
  ASSERT_GE(gLines.size(), 2u);
  // Entry 0 is the record that initialization has begun; the reason for the refusal follows it.
  EXPECT_EQ(gLines[1], line("error",
                            "[E12301] [Configuration Error: Map targets only supports 640 x 480 "
                            "input resolution]"));
}

// The files have the right names but no readable content.
TEST_F(PublicApiTest, UnreadableTargetsFailInitializationAndKeepTheFramework) {
  QUORVIX::TrackingFramework f;
  ASSERT_TRUE(f.setTargetDataPath(root.string()));
  ASSERT_TRUE(f.setTargetNames({"poster"}));
  EXPECT_FALSE(f.initialize());
  // The reader's reason, naming the file, before the failure record.
  const std::string config = (root / "MORVA_poster" / "MORVA_IMG_TARGET_CONFIG.json").string();
  EXPECT_EQ(gLines,
            (std::vector<std::string>{
                line("info", "[I12003] [Initializing tracking framework]"),
                line("error",
                     "[E12006] [Tracking framework could not be initialized: Failed to load the "
                     "target poster: " +
                         config + ": not valid JSON: Invalid value. (at byte 1)]"),
                line("error",
                     "[E12005] [Tracking framework could not be initialized - internal error]")}));
  EXPECT_EQ(f.getFrameworkState(), 0);
  EXPECT_FALSE(f.process());
  // E10002 rather than E10001: the failed initialize has left a framework instantiated, only not
  // initialized.
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(),
            line("error", "[E10002] [Framework not initialized]"));

  // Tried again from the start, not refused as initialised.
  gLines.clear();
  EXPECT_FALSE(f.initialize());
  EXPECT_EQ(gLines.front(), line("info", "[I12003] [Initializing tracking framework]"));
}

TEST_F(PublicApiTest, DestroyingAFacadeResetsTheStateOfAll) {
  // Made before f and never configured itself, so whatever it sees after the inner block is the
  // shared state that f's destructor left.
  QUORVIX::TrackingFramework kept;
  {
    QUORVIX::TrackingFramework f;
    ASSERT_TRUE(f.setTargetDataPath(root.string()));
    ASSERT_TRUE(f.setTargetNames({"poster"}));
    QUORVIX::CameraCalibration c;
    c.width = 1280, c.height = 720, c.cx = 640, c.cy = 360;
    ASSERT_TRUE(f.setCameraCalibration(c));
    ASSERT_TRUE(f.enableMapTargetGeneration(true, "Office_Map", root.string()));
    EXPECT_FALSE(f.initialize());
    // The resolution error shows that f's calibration and recording settings were really in force,
    // without which the reset checked below would prove nothing.
    EXPECT_EQ(QUORVIX::LOG::getAllLogMessages()[1],
              line("error",
                   "[E12301] [Configuration Error: Map targets only supports 640 x 480 input "
                   "resolution]"));
    gLines.clear();
  }
  EXPECT_EQ(gLines,
            (std::vector<std::string>{line("info", "[I30000] [Destructing tracking framework]"),
                                      line("info", "[I30001] [Destructing image source]")}));
  // The destructor's two records reached the callback but are gone from the history, so the
  // history is emptied after they are logged.
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(), kNoLogMessage);

  // Path, names, calibration and map recording are back to their defaults.
  EXPECT_FALSE(kept.initialize());
  // Path and names are both unset here and the path is reported, so it is checked first; the names
  // error shows only once a path is set.
  EXPECT_EQ(
      QUORVIX::LOG::getAllLogMessages()[1],
      line("error",
           "[E12101] [Configuration Error: The target data path \"\" is no valid directory]"));
  ASSERT_TRUE(kept.setTargetDataPath(root.string()));
  EXPECT_FALSE(kept.initialize());
  // Index 1 again holds the reason of the latest attempt, so the records of the attempt before are
  // no longer in the list.
  EXPECT_EQ(QUORVIX::LOG::getAllLogMessages()[1],
            line("error", "[E12102] [Configuration Error: no target names defined]"));
  ASSERT_TRUE(kept.setTargetNames({"poster"}));
  EXPECT_FALSE(kept.initialize());  // past the settings check: 640 x 480, no recording
  EXPECT_EQ(
      QUORVIX::LOG::getLastLogMessage(),
      line("error", "[E12005] [Tracking framework could not be initialized - internal error]"));
}

// A facade with static storage is made before any other object of the
// library and destroyed after them at exit; its destructor must still find
// the shared state, the logger and the framework it drops alive. Here the
// framework is kept (its targets do not load) and deleted at exit.
TEST(PublicApiExitTest, StaticFacadeIsDestroyedSafelyAtExit) {
  // In this style the child process runs the test binary anew instead of continuing from a fork,
  // so the static facade is constructed and destroyed in a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path root = zebtest::freshTestDirectory("zeb_public_");
  // The two ways out differ on purpose. std::_Exit(2) skips static destructors and marks a setup
  // that went wrong, including an initialize that succeeds. std::exit(0) runs them, so a crash in
  // the facade's destructor ends the child with something other than the expected code 0.
  EXPECT_EXIT(
      {
        static QUORVIX::TrackingFramework facade;
        fs::remove_all(root);
        fs::create_directories(root / "MORVA_poster");
        for (const char* f : {"MORVA_IMG_TARGET_CAM.cam", "MORVA_IMG_TARGET_IMG.dat",
                              "MORVA_IMG_TARGET_KPT.dat", "MORVA_IMG_TARGET_CONFIG.json"})
          std::ofstream(root / "MORVA_poster" / f) << "x";
        if (!facade.setTargetDataPath(root.string()) || !facade.setTargetNames({"poster"}) ||
            facade.initialize())
          std::_Exit(2);
        fs::remove_all(root);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
