// The exported tools: calibration files, image-source activation and
// recording, through their exported calls.

#include "ZEBAPI/Public/Tools.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZEBAPI/Public/Log.h"
#include "ZEBAPI/Public/TrackingFramework.h"
#include "tests/support/TestDirectory.h"

namespace {

namespace fs = std::filesystem;

std::string line(const std::string& level, const std::string& codeAndText) {
  return "[MORVA] [" + level + "] " + codeAndText + "\n";
}

// Lines logged by `call`, oldest first.
template <typename Call>
std::vector<std::string> linesOf(Call&& call) {
  const auto before = QUORVIX::LOG::getAllLogMessages();
  const std::size_t known = before.size() == 1 && before[0].find("I10000") != std::string::npos
                                ? 0
                                : before.size();
  call();
  const auto after = QUORVIX::LOG::getAllLogMessages();
  std::vector<std::string> fresh(after.begin(), after.end() - static_cast<std::ptrdiff_t>(known));
  return {fresh.rbegin(), fresh.rend()};
}

class CalibrationToolTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = zebtest::freshTestDirectory("zeb_tools_calibration_"); }
  void TearDown() override { fs::remove_all(dir); }

  std::string write(const std::string& text) {
    const fs::path path = dir / "calibration.json";
    std::ofstream(path) << text;
    return path.string();
  }

  fs::path dir;
};

TEST_F(CalibrationToolTest, ReadsAndChecksTheFile) {
  QUORVIX::CameraCalibration c;
  const std::string path = write(
      R"({"Resolution": [640, 480], "FocalLength": [600, 600], "PrincipalPoint": [320, 240],
          "Distortion": [0.1, -0.2, 0, 0, 0.05]})");
  std::vector<std::string> lines;
  lines = linesOf([&] { ASSERT_TRUE(QUORVIX::TOOLS::readCalibrationFile(path, c)); });
  EXPECT_EQ(lines, std::vector<std::string>{
                       line("info", "[I41000] [Loading calibration file from \"" + path + "\"]")});
  EXPECT_EQ(c.width, 640);
  EXPECT_EQ(c.height, 480);
  EXPECT_EQ(c.fx, 600.0);
  EXPECT_EQ(c.cy, 240.0);
  EXPECT_EQ(c.distortion[1], -0.2);
  EXPECT_EQ(c.distortion[4], 0.05);

  // The layout a recording writes reads the same way.
  const std::string recorded = write(
      "{\n  \"Intrinsic\": {\n    \"Resolution\" : [ 1280, 720 ],\n    \"FocalLength\" : [ "
      "900.000000, 901.000000 ],\n    \"PrincipalPoint\" : [ 640.000000, 360.000000 ],\n    "
      "\"Distortion\" : [ 0.000000, 0.000000, 0.000000, 0.000000, 0.000000 ]\n  }\n}");
  ASSERT_TRUE(QUORVIX::TOOLS::readCalibrationFile(recorded, c));
  EXPECT_EQ(c.width, 1280);
  EXPECT_EQ(c.fy, 901.0);
}

TEST_F(CalibrationToolTest, FailuresLeaveTheRecordUnchanged) {
  struct Case {
    const char* name;
    std::string text;  // empty: no file
    std::string lastLine;
  };
  const std::string missing = (dir / "missing.json").string();
  const std::string present = (dir / "calibration.json").string();
  const std::vector<Case> cases = {
      {"missing file", "",
       line("error", "[E41001] [Cannot load camera calibration. File \"" + missing +
                         "\" does not exist]")},
      {"duplicate key", R"({"FocalLength": [600, 600], "FocalLength": [600, 600]})",
       line("error", "[E41002] [Could not read calibration file \"" + present +
                         "\". Please check JSON format]")},
      {"non-numeric element", R"({"Resolution": [640, "480"]})",
       line("error", "[E41002] [Could not read calibration file \"" + present +
                         "\". Please check JSON format]")},
      {"short array", R"({"Resolution": [640, 480], "Distortion": [0.1]})",
       line("error", "[E41002] [Could not read calibration file \"" + present +
                         "\". Please check JSON format]")},
      {"unsupported size",
       R"({"Resolution": [800, 600], "FocalLength": [600, 600], "PrincipalPoint": [400, 300]})",
       line("error", "[E12201] [Calibration Error: The calibration resolution 800x600 is not "
                     "supported! Supported resolutions are: [640x360] [1280x720] [640x480] [1280x960] ]")},
  };
  for (const auto& c : cases) {
    const std::string path = c.text.empty() ? missing : write(c.text);
    QUORVIX::CameraCalibration record;
    record.fx = 123.0;
    const auto lines =
        linesOf([&] { EXPECT_FALSE(QUORVIX::TOOLS::readCalibrationFile(path, record)) << c.name; });
    ASSERT_GE(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines.front(), line("info", "[I41000] [Loading calibration file from \"" + path + "\"]"));
    EXPECT_EQ(lines.back(), c.lastLine) << c.name;
    EXPECT_EQ(record.fx, 123.0) << c.name;
  }
}

}  // namespace
