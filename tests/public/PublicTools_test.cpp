// The exported tools through libZEBAPI.so: what they do without an
// initialised framework (this build cannot read target files, so the
// record-and-replay round trip runs beside the facade's own tests).

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "QUORVIX.h"
#include "tests/support/TestDirectory.h"

namespace {

namespace fs = std::filesystem;

class PublicToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = zebtest::freshTestDirectory("zeb_public_tools_"); }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(PublicToolsTest, CalibrationFileAndCallsBeforeInitialize) {
  { QUORVIX::TrackingFramework reset; }
  std::ofstream(dir / "calibration.json")
      << R"({"Intrinsic": {"Resolution": [640, 360], "FocalLength": [500, 501],
             "PrincipalPoint": [320, 180], "Distortion": [0.1, 0, 0, 0, 0]}})";
  QUORVIX::CameraCalibration c;
  ASSERT_TRUE(QUORVIX::TOOLS::readCalibrationFile((dir / "calibration.json").string(), c));
  EXPECT_EQ(c.height, 360);
  EXPECT_EQ(c.fy, 501.0);
  EXPECT_EQ(c.distortion[0], 0.1);
  QUORVIX::TrackingFramework f;
  EXPECT_TRUE(f.setCameraCalibration(c));

  EXPECT_FALSE(QUORVIX::TOOLS::activateImageSourceFileSequence(dir.string(), false));
  EXPECT_FALSE(QUORVIX::TOOLS::activateImageSourceUSBCamera(0));
  EXPECT_FALSE(QUORVIX::TOOLS::RECORDER::startRecording(dir.string(), false));
  EXPECT_FALSE(QUORVIX::TOOLS::RECORDER::stopRecording());
  EXPECT_FALSE(QUORVIX::TOOLS::RECORDER::isRecording());
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(),
            "[MORVA] [error] [E10001] [Framework is not instantiated]\n");
  EXPECT_TRUE(QUORVIX::TOOLS::useAutomaticUSBCameraSetting(false));
}

}  // namespace
