#include "ZEBVision/Tracking/TrackerLog.h"

#include <string>

#include <gtest/gtest.h>

#include "config/Format.h"
#include "config/Logger.h"
#include "tests/support/LogCapture.h"

namespace ZEBVision {
namespace {

TEST(LoggedPose, LineBreakThenPaddedRows) {
  EXPECT_EQ(fmt::format("{}", LoggedPose<float>{SE3<float>()}),
            "\n1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1");
  // Half a turn about z with translation -0.5: "-0.5" (four characters) is
  // the widest coefficient, so every other one is padded to four.
  const SE3<double> turned(Eigen::Quaterniond(0, 0, 0, 1), Eigen::Vector3d(-0.5, 0, 2));
  EXPECT_EQ(fmt::format("{}", LoggedPose<double>{turned}),
            "\n  -1    0    0 -0.5\n   0   -1    0    0\n   0    0    1    2\n   0    0    0    1");
}

TEST(TrackerLog, VectorsOneCoefficientPerLineAndLevelsOutsideOneToFiveSilent) {
  EXPECT_EQ(fmt::format("bbox: {} / {}", Eigen::Vector2f(3, -12.5f), Eigen::Vector2f(40, 7)),
            "bbox:     3\n-12.5 / 40\n 7");
  const std::string text = zebtest::captureLog([] {
    log(0, "level zero {}", 1);
    log(6, "level six {}", 1);
    log(4, "level four {}", 1);
  });
  EXPECT_EQ(text.find("level zero"), std::string::npos);
  EXPECT_EQ(text.find("level six"), std::string::npos);
  EXPECT_NE(text.find("level four 1"), std::string::npos);
}

}  // namespace
}  // namespace ZEBVision
