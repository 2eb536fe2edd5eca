// The exported tools through libZEBAPI.so: what they do without an
// initialised framework (this build cannot read target files, so the
// record-and-replay round trip runs beside the facade's own tests).

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

std::vector<std::string> gLines;
void collect(const std::string& l, QUORVIX::LOG::LogLevel) { gLines.push_back(l); }

std::string line(const std::string& level, const std::string& codeAndText) {
  return "[MORVA] [" + level + "] " + codeAndText + "\n";
}

// Distortion that no lens has (no point seen at one place, or the whole image
// squeezed into a speck) is refused as a file and as a record, its values and
// reason one line before E12205; real lenses pass.
TEST_F(PublicToolsTest, LensDistortionOfNoLensIsRefusedWithItsReason) {
  { QUORVIX::TrackingFramework reset; }
  QUORVIX::LOG::registerLogCallbackFunction(&collect);
  const struct {
    const char* name;
    std::string text;  // the "Distortion" array
    bool accepted;
    std::string reason;  // a part of the reason line
    int focal = 600;     // fx = fy, at 640x480
    double cx = 320, cy = 240;
  } cases[] = {
      {"none", "0, 0, 0, 0, 0", true, ""},
      {"pincushion k1 0.5", "0.5, 0, 0, 0, 0", true, ""},
      {"barrel k1 -0.28, k2 0.07", "-0.28, 0.07, 0, 0, 0", true, ""},
      {"k1 1e30", "1e30, 0, 0, 0, 0", false,
       "Lens distortion k1 = 1e+30, k2 = 0, p1 = 0, p2 = 0, k3 = 0: it moves the point"},
      {"k1 -50, k2 1e6", "-50, 1e6, 0, 0, 0", false,
       "Lens distortion k1 = -50, k2 = 1000000, p1 = 0, p2 = 0, k3 = 0: it moves the point"},
      {"barrel folding inside the image", "-1, 0, 0, 0, 0", false, ": the image folds 231 pixels"},
      {"k3 -50", "0, 0, 0, 0, -50", false, ": the image folds 194 pixels"},
      {"90-degree lens whose fit turns in the corners", "-0.25, 0, 0, 0, 0", true, "", 320},
      // Near a border the part judged is half or a quarter of its disc, not nothing.
      {"k1 -50, k2 1e6 at the left border", "-50, 1e6, 0, 0, 0", false,
       ": it moves the point 0.0419 from the centre", 600, 0.5, 239.5},
      {"k3 -50 in a corner", "0, 0, 0, 0, -50", false, ": the image folds 194 pixels", 600, 1, 1},
      {"90-degree lens in a corner", "-0.25, 0, 0, 0, 0", true, "", 320, 1, 1},
  };
  const std::string path = (dir / "calibration.json").string();
  const std::string loading =
      line("info", "[I41000] [Loading calibration file from \"" + path + "\"]");
  const std::string invalid =
      line("error", "[E12205] [Calibration Error: The distortion coefficients are invalid]");
  QUORVIX::TrackingFramework f;
  for (const auto& c : cases) {
    std::ofstream(path) << R"({"Resolution": [640, 480], "FocalLength": [)" << c.focal << ", "
                        << c.focal << R"(], "PrincipalPoint": [)" << c.cx << ", " << c.cy
                        << R"(], "Distortion": [)" << c.text << "]}";
    gLines.clear();
    QUORVIX::CameraCalibration read;
    EXPECT_EQ(QUORVIX::TOOLS::readCalibrationFile(path, read), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(gLines, std::vector<std::string>{loading}) << c.name;
      gLines.clear();
      EXPECT_TRUE(f.setCameraCalibration(read)) << c.name;
      EXPECT_TRUE(gLines.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(gLines.size(), 3u) << c.name;
    EXPECT_EQ(gLines[0], loading);
    EXPECT_EQ(gLines[1].rfind("[MORVA] [error] [E10004] [Lens distortion k1 = ", 0), 0u);
    EXPECT_NE(gLines[1].find(c.reason), std::string::npos) << gLines[1];
    EXPECT_EQ(gLines[2], invalid);

    // The same values as a record.
    const std::string reason = gLines[1];
    QUORVIX::CameraCalibration record;
    record.fx = record.fy = c.focal;
    record.cx = c.cx, record.cy = c.cy;
    std::istringstream values(c.text);
    for (double& k : record.distortion) {
      values >> k;
      values.ignore(1);
    }
    gLines.clear();
    EXPECT_FALSE(f.setCameraCalibration(record)) << c.name;
    EXPECT_EQ(gLines,
              (std::vector<std::string>{
                  reason, invalid, line("error", "[E12204] [Could not set camera calibration]")}))
        << c.name;
  }

  // A focal length of one number says which key is short, before E41002.
  std::ofstream(path) << R"({"Resolution": [640, 480], "FocalLength": [600],
      "PrincipalPoint": [320, 240], "Distortion": [0, 0, 0, 0, 0]})";
  gLines.clear();
  QUORVIX::CameraCalibration unread;
  EXPECT_FALSE(QUORVIX::TOOLS::readCalibrationFile(path, unread));
  EXPECT_EQ(gLines, (std::vector<std::string>{
                        loading,
                        line("error", "[E10004] [Calibration file \"" + path +
                                          "\": \"FocalLength\" holds 1 number, at least 2 "
                                          "expected]"),
                        line("error", "[E41002] [Could not read calibration file \"" + path +
                                          "\". Please check JSON format]")}));
  QUORVIX::LOG::registerLogCallbackFunction(nullptr);
}

}  // namespace
