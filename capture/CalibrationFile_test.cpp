#include "capture/CalibrationFile.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "tests/support/TestDirectory.h"

namespace {

namespace fs = std::filesystem;
using QUORVIX::TOOLS::loadCameraFromCalibrationFile;
using Camera = QUORVIX::ImageSource::CameraModel;

class CalibrationFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = zebtest::freshTestDirectory("zeb_calibration_"); }
  void TearDown() override { fs::remove_all(dir); }

  fs::path write(const std::string& text) {
    const fs::path path = dir / "calibration.json";
    std::ofstream(path) << text;
    return path;
  }

  fs::path dir;
};

const std::string kFull =
    R"({"Resolution": [640, 480], "FocalLength": [600, 610], "PrincipalPoint": [320, 240],
        "Distortion": [0.1, -0.2, 0.01, 0.02, 0.05]})";

TEST_F(CalibrationFileTest, FullFileFillsEveryField) {
  Camera camera;
  ASSERT_TRUE(loadCameraFromCalibrationFile(write(kFull), camera));
  EXPECT_EQ(camera.width, 640);
  EXPECT_EQ(camera.height, 480);
  EXPECT_EQ(camera.focal.x(), 600.0);
  EXPECT_EQ(camera.focal.y(), 610.0);
  EXPECT_EQ(camera.inverseFocal.x(), 1.0 / 600.0);
  EXPECT_EQ(camera.inverseFocal.y(), 1.0 / 610.0);
  EXPECT_EQ(camera.principalPoint.x(), 320.0);
  EXPECT_EQ(camera.principalPoint.y(), 240.0);
  Eigen::Matrix3d k;
  k << 600, 0, 320, 0, 610, 240, 0, 0, 1;
  EXPECT_EQ(camera.K, k);
  const std::vector<double> d = {0.1, -0.2, 0.01, 0.02, 0.05};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(camera.distortion.coefficients[i], d[i]);
  EXPECT_DOUBLE_EQ(camera.distortion.inverseSeries[0], -0.1);
  EXPECT_DOUBLE_EQ(camera.distortion.inverseSeries[1], 3 * 0.01 + 0.2);
  EXPECT_EQ(camera.distortion.inverseSeries[2], 0.0);
}

struct ReadCase {
  const char* name;
  const char* text;
  int width, height;
  double fx, cx, k1;
};

// Files that read; fields not listed in a file keep zero.
TEST_F(CalibrationFileTest, ValuesThatRead) {
  const std::vector<ReadCase> cases = {
      {"truncated resolution", R"({"Resolution": [640.9, 480.2]})", 640, 480, 0, 0, 0},
      {"negative resolution truncates toward zero", R"({"Resolution": [-1.7, 2]})", -1, 2, 0, 0, 0},
      {"extra numbers ignored", R"({"Resolution": [640, 480, 3], "Distortion": [1,2,3,4,5,6]})",
       640, 480, 0, 0, 1},
      {"missing distortion", R"({"Resolution": [640, 480], "FocalLength": [500, 500]})", 640, 480,
       500, 0, 0},
      {"not an array keeps the default", R"({"Resolution": 640, "FocalLength": "x"})", 0, 0, 0, 0,
       0},
      {"recording layout", R"({"Intrinsic": {"Resolution": [1280, 720], "FocalLength": [900, 900],
        "PrincipalPoint": [640, 360], "Distortion": [0.5, 0, 0, 0, 0]}})",
       1280, 720, 900, 640, 0.5},
      {"top level wins over Intrinsic", R"({"Resolution": [640, 360], "PrincipalPoint": [1, 2],
        "Intrinsic": {"Resolution": [1280, 720], "FocalLength": [900, 900]}})",
       640, 360, 900, 1, 0},
      {"keys of other objects are not read", R"({"Other": {"Resolution": [640, 480]}})", 0, 0, 0, 0,
       0},
      {"same key in other objects is no repetition",
       R"({"Resolution": [640, 480], "Other": {"Resolution": [1, 1]}})", 640, 480, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Camera camera;
    ASSERT_TRUE(loadCameraFromCalibrationFile(write(c.text), camera)) << c.name;
    EXPECT_EQ(camera.width, c.width) << c.name;
    EXPECT_EQ(camera.height, c.height) << c.name;
    EXPECT_EQ(camera.focal.x(), c.fx) << c.name;
    EXPECT_EQ(camera.principalPoint.x(), c.cx) << c.name;
    EXPECT_EQ(camera.distortion.coefficients[0], c.k1) << c.name;
  }
}

TEST_F(CalibrationFileTest, BadFilesFailAndLeaveTheCameraAlone) {
  // Each with the end of its reason, which names the file first.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"{\"Resolution\": [640, 480", " is not valid JSON"},
      {"[1, 2]", " holds no JSON object"},
      {"", " is empty or could not be read"},
      {R"({"FocalLength": [600, 600], "FocalLength": [500, 500]})",
       ": \"FocalLength\" is given twice in one object"},
      {R"({"Intrinsic": {"Resolution": [1, 2], "Resolution": [1, 2]}})",
       ": \"Resolution\" is given twice in one object"},
      {R"({"Resolution": [640, 480], "a": 1, "a": 2})", ": \"a\" is given twice in one object"},
      {R"({"Resolution": [640]})", ": \"Resolution\" holds 1 number, at least 2 expected"},
      {R"({"FocalLength": []})", ": \"FocalLength\" holds 0 numbers, at least 2 expected"},
      {R"({"Distortion": [0.1, 0.2, 0.3]})",
       ": \"Distortion\" holds 3 numbers, at least 5 expected"},
      {R"({"PrincipalPoint": [320, "240"]})",
       ": \"PrincipalPoint\" holds \"240\" as element 2, numbers expected"},
      {R"({"Resolution": [640, null]})",
       ": \"Resolution\" holds null as element 2, numbers expected"},
      {R"({"Distortion": [0, 0, 0, 0, "k3 is written in the next file, not here"]})",
       ": \"Distortion\" holds \"k3 is written in the next file, not ... as element 5, numbers "
       "expected"},
      {R"({"FocalLength": [1e400, 1]})", " holds a number out of the range of doubles"},
  };
  for (const auto& [text, ending] : cases) {
    Camera camera;
    camera.width = 7;
    camera.focal.x() = 7.0;
    const fs::path path = write(text);
    std::string reason;
    EXPECT_FALSE(loadCameraFromCalibrationFile(path, camera, reason)) << text;
    EXPECT_EQ(reason, "Calibration file \"" + path.string() + "\"" + ending) << text;
    EXPECT_EQ(camera.width, 7) << text;
    EXPECT_EQ(camera.focal.x(), 7.0) << text;
  }
  // Without a place for the reason it goes to the console.
  Camera fourCoefficients;
  const std::string log = zebtest::captureLog([&] {
    EXPECT_FALSE(loadCameraFromCalibrationFile(
        write(R"({"Distortion": [0.1, -0.05, 0.001, 0.002]})"), fourCoefficients));
  });
  EXPECT_NE(log.find("\"Distortion\" holds 4 numbers, at least 5 expected"), std::string::npos)
      << log;
  Camera camera;
  std::string reason;
  EXPECT_FALSE(loadCameraFromCalibrationFile(dir / "missing.json", camera, reason));
  EXPECT_NE(reason.find("does not exist"), std::string::npos) << reason;
  EXPECT_FALSE(loadCameraFromCalibrationFile(dir, camera));  // a folder
}

// Coefficients of a richer lens model than the camera's five are not used;
// when they are not zero the log says so.
TEST_F(CalibrationFileTest, FurtherDistortionCoefficientsAreNamedWhenIgnored) {
  const std::string base = R"({"Resolution": [640, 480], "Distortion": [0.1, -0.2, 0, 0, 0.05)";
  for (const auto& [tail, warned] : std::vector<std::pair<std::string, bool>>{
           {"]}", false}, {", 0, 0, 0]}", false}, {", 0.01, 0, 0.002]}", true}}) {
    Camera camera;
    const std::string log = zebtest::captureLog(
        [&] { EXPECT_TRUE(loadCameraFromCalibrationFile(write(base + tail), camera)) << tail; });
    EXPECT_EQ(camera.distortion.coefficients[4], 0.05) << tail;
    EXPECT_EQ(log.find("only the first five \"Distortion\" coefficients") != std::string::npos,
              warned)
        << tail << log;
  }
}

}  // namespace
