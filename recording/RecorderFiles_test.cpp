/*
 * Checks names, file text and failure results of the recording's files. Names are compared as
 * plain values; the writers run in a fresh directory, and their output is compared byte for byte
 * or read back through the calibration reader. Failures come from a folder that does not exist and
 * from a limit on file size, which stops a write after the file was opened.
 */
#include "recording/RecorderFiles.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/CalibrationFile.h"
#include "tests/support/FileBytes.h"
#include "tests/support/FileSystemFaults.h"
#include "tests/support/TestDirectory.h"

namespace ZEBSDK {
namespace {

namespace fs = std::filesystem;

using zebtest::readAll;

TEST(RecorderFiles, FolderAndFrameNames) {
  struct Case {
    int width, height;
    const char* folder;
  };
  // Besides the four named sizes, the list has near misses: 480x640 swaps the sides and 1280x960
  // shares just the width.
  const std::vector<Case> cases = {{640, 480, "r/640_480"},   {640, 360, "r/P360"},
                                   {1280, 720, "r/1280_720"}, {1920, 1080, "r/1920_1080"},
                                   {800, 600, "r"},           {480, 640, "r"},
                                   {1280, 960, "r"},          {0, 0, "r"}};
  for (const auto& c : cases)
    EXPECT_EQ(resolutionFolder("r", c.width, c.height), fs::path(c.folder))
        << c.width << "x" << c.height;

  EXPECT_EQ(recordFolderPath("out", "20240131_235959", 0),
            fs::path("out/Record_20240131_235959_0"));
  // A trailing slash must not change the resulting path.
  EXPECT_EQ(recordFolderPath("out/", "20240131_235959", 12),
            fs::path("out/Record_20240131_235959_12"));
  EXPECT_EQ(recordFolderPath("", "20240131_235959", 3), fs::path("Record_20240131_235959_3"));

  EXPECT_EQ(frameFileName(0, ".jpg"), "000000.jpg");
  EXPECT_EQ(frameFileName(42, ".pgm"), "000042.pgm");
  EXPECT_EQ(frameFileName(999999, ".jpg"), "999999.jpg");
  // Past six digits the name grows instead of being cut, so numbers stay distinct.
  EXPECT_EQ(frameFileName(1000000, ".jpg"), "1000000.jpg");
}

class RecorderFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = zebtest::freshTestDirectory("zeb_recorder_files_"); }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(RecorderFilesTest, CsvLinesUseDefaultStreamNumbers) {
  std::deque<RecorderCsvEntry> entries;
  // Streams print six significant digits by default: 100033.33 loses its decimals, and 1000033.3
  // switches to 1.00003e+06. The name uses the size before the entry is added, so numbering starts
  // at 0.
  for (const double t : {0.0, 1000.0 / 30.0, 1033.3333, 100033.33, 1000033.3, 1e6})
    entries.push_back(RecorderCsvEntry{frameFileName(entries.size(), ".jpg"), t});
  EXPECT_TRUE(writeCsvFile(dir, entries));
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(readAll(dir / "data.csv"),
            "000000.jpg,0,0,0,0,0,0,0,1\n"
            "000001.jpg,33.3333,0,0,0,0,0,0,1\n"
            "000002.jpg,1033.33,0,0,0,0,0,0,1\n"
            "000003.jpg,100033,0,0,0,0,0,0,1\n"
            "000004.jpg,1.00003e+06,0,0,0,0,0,0,1\n"
            "000005.jpg,1e+06,0,0,0,0,0,0,1\n");

  // No entries: the existing file stays as it is.
  EXPECT_TRUE(writeCsvFile(dir, entries));
  // An empty list returns before the file is opened, as opening would truncate it.
  EXPECT_NE(readAll(dir / "data.csv").find("000005.jpg"), std::string::npos);
  // A folder that is not there: nothing written, the entries stay.
  entries.push_back(RecorderCsvEntry{"000000.jpg", 1.0});
  // Opening a file does not create its folder, so the failure comes before any entry is taken out.
  EXPECT_FALSE(writeCsvFile(dir / "missing", entries));
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(RecorderFilesTest, CalibrationTextReadsBack) {
  // No value has more than six decimals, so the text holds each in full and the exact comparisons
  // after reading back can succeed.
  RecorderCamera camera(1280, 720, 910.5, 911.25, 640.125, 359.75, 0.1, -0.25, 0.001, -0.002, 0.03);
  EXPECT_TRUE(writeCalibrationFile(camera, dir, "calibration.json"));
  EXPECT_EQ(readAll(dir / "calibration.json"),
            "{\n"
            "  \"Intrinsic\": {\n"
            "    \"Resolution\" : [ 1280, 720 ],\n"
            "    \"FocalLength\" : [ 910.500000, 911.250000 ],\n"
            "    \"PrincipalPoint\" : [ 640.125000, 359.750000 ],\n"
            "    \"Distortion\" : [ 0.100000, -0.250000, 0.001000, -0.002000, 0.030000 ]\n"
            "  }\n"
            "}");
  RecorderCamera back;
  ASSERT_TRUE(QUORVIX::TOOLS::loadCameraFromCalibrationFile(dir / "calibration.json", back));
  EXPECT_EQ(back.width, 1280);
  EXPECT_EQ(back.height, 720);
  EXPECT_EQ(back.focal, camera.focal);
  EXPECT_EQ(back.principalPoint, camera.principalPoint);
  EXPECT_EQ(back.distortion.coefficients, camera.distortion.coefficients);

  // Values far outside any calibration are written in full.
  RecorderCamera huge(640, 480, 1e300, -1e300, 0, 0, 0, 0, 0, 0, 0);
  const std::string text = calibrationText(huge);
  // 1e300 has 301 digits before the point, so the two focal lengths alone pass 600 characters; a
  // buffer of fixed size would cut the text.
  EXPECT_GT(text.size(), 600u);
  EXPECT_TRUE(text.ends_with("  }\n}"));

  EXPECT_FALSE(writeCalibrationFile(camera, dir / "missing", "calibration.json"));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(RecorderFilesTest, WritesThatFailPartWayLeaveNoFile) {
  std::deque<RecorderCsvEntry> entries;
  for (int i = 0; i < 20; ++i) entries.push_back(RecorderCsvEntry{frameFileName(i, ".jpg"), 1.0});
  const RecorderCamera camera(640, 480, 500, 500, 320, 240, 0, 0, 0, 0, 0);
  {
    // A line here is 27 bytes, so two fit in 64 and the third goes over. Opening still works,
    // which leads to the part-way failure.
    const zebtest::FileSizeLimit fullDisk(64);
    errno = 0;
    EXPECT_FALSE(writeCsvFile(dir, entries));
    // The reason must survive the removal of the cut-off file.
    EXPECT_EQ(errno, EFBIG);
    EXPECT_FALSE(writeCalibrationFile(camera, dir, "calibration.json"));
    EXPECT_EQ(errno, EFBIG);
  }
  EXPECT_FALSE(fs::exists(dir / "data.csv"));
  EXPECT_FALSE(fs::exists(dir / "calibration.json"));
  // With the limit gone the same call succeeds, so the limit alone caused the failure above.
  EXPECT_TRUE(writeCalibrationFile(camera, dir, "calibration.json"));
}

}  // namespace
}  // namespace ZEBSDK
