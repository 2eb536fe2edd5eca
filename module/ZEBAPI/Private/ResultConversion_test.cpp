/*
 * Checks the pose conversion against matrices worked out by hand, one table row per target type
 * and rotation, then the reduction of the status to 0 or 1. The same rotation appears for a QR
 * code and a CAD target, so the rows differ only by the column flip: element [0][1] is 1 for the
 * first and -1 for the second.
 */
#include "ZEBAPI/Private/ResultConversion.h"

#include <vector>

#include <gtest/gtest.h>

#include "ZEBSDK/ObjectTracker/Framework/TargetResult.h"

namespace ZEBAPI {
namespace {

using Matrix = std::vector<std::vector<double>>;

TEST(ResultConversionTest, PoseInThePublicCameraFrame) {
  struct Case {
    const char* what;
    std::int32_t type;
    Eigen::Quaterniond q;  // (w, x, y, z)
    Eigen::Vector3d t;
    Matrix rotation;
    std::vector<double> translation;
  };
  // Sine and cosine of 45 degrees, the half angle a quaternion stores for a turn of 90.
  const double s = std::sqrt(0.5);
  // In the last row x = 2 gives 1 - 2 * 2 * 2 = -7 on the diagonal, where the row and column flips
  // cancel.
  const std::vector<Case> cases = {
      {"image target, identity",
       1,
       {1, 0, 0, 0},
       {0, 0, 1},
       {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
       {0, 0, -1}},
      {"CAD target, identity",
       3,
       {1, 0, 0, 0},
       {0, 0, 1},
       {{1, 0, 0}, {0, -1, 0}, {0, 0, -1}},
       {0, 0, -1}},
      {"QR code, 90 degrees about z",
       2,
       {s, 0, 0, s},
       {1, 2, 3},
       {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}},
       {1, -2, -3}},
      {"CAD target, 90 degrees about z",
       3,
       {s, 0, 0, s},
       {1, 2, 3},
       {{0, -1, 0}, {-1, 0, 0}, {0, 0, -1}},
       {1, -2, -3}},
      {"map target, 90 degrees about x",
       4,
       {s, s, 0, 0},
       {0, 0, 0},
       {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}},
       {0, 0, 0}},
      // The quaternion is used as stored: a length of 2 is not undone.
      {"unnormalised quaternion",
       1,
       {0, 2, 0, 0},
       {0, 0, 0},
       {{1, 0, 0}, {0, -7, 0}, {0, 0, -7}},
       {0, 0, 0}},
  };
  for (const auto& c : cases) {
    ZEBSDK::TargetResult r;
    r.targetType = c.type;
    r.status = 3;
    // Only the 42 may reach the public frameId.
    r.frameId = ZEBSDK::TaggedId{42, 255};
    r.pose.rotation = c.q;
    r.pose.translation = c.t;
    const QUORVIX::ObjectTrackResult out = toPublicResult("target", r);
    EXPECT_EQ(out.targetName, "target");
    EXPECT_EQ(out.targetType, c.type);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.frameId, 42);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(out.translation[i], c.translation[i], 1e-12) << c.what;
      for (int j = 0; j < 3; ++j)
        EXPECT_NEAR(out.rotation[i][j], c.rotation[i][j], 1e-12) << c.what << " " << i << j;
    }
  }
}

TEST(ResultConversionTest, LostTargetHasStatusZero) {
  ZEBSDK::TargetResult r;
  r.targetType = 1;
  r.status = 0;
  EXPECT_EQ(toPublicResult("a", r).status, 0);
  // A negative status counts as non-zero too, so a conversion testing for status > 0 would fail
  // here.
  r.status = -2;
  EXPECT_EQ(toPublicResult("a", r).status, 1);
}

}  // namespace
}  // namespace ZEBAPI
