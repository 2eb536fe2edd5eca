#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>

#include "ZEBSDK/ObjectTracker/Tracker/CAD/CADTrackerSequence_testing.h"
#include "tests/support/DisplayTest.h"

namespace ZEBSDK {
namespace {

using cadsequence::percentile;
using cadsequence::runSequence;
using cadsequence::SequenceFigures;

class CADTrackerSequenceTest : public zebtest::DisplayTest {};

TEST_F(CADTrackerSequenceTest, TracksTheSpiderLosesItAndFindsItAgain) {
  const SequenceFigures f = runSequence(-1);
  std::printf(
      "CAD tracker sequence: orbit frames from the 10th tracked %d/%d; rotation median %.2f p95 "
      "%.2f deg; translation median %.2f p95 %.2f %% of the distance; reported in the background "
      "part %d/%d; found again after %d frames; %.1f ms per frame (median), %.1f (p95)\n",
      f.orbitTracked, f.orbitCounted, percentile(f.rotationDeg, 0.5),
      percentile(f.rotationDeg, 0.95), 100.0 * percentile(f.translationShare, 0.5),
      100.0 * percentile(f.translationShare, 0.95), f.backgroundReported,
      zebtest::kCADBackgroundFrames, f.foundAgain, percentile(f.milliseconds, 0.5),
      percentile(f.milliseconds, 0.95));
  EXPECT_GE(f.orbitTracked, static_cast<int>(std::ceil(0.9 * f.orbitCounted)));
  EXPECT_LT(percentile(f.rotationDeg, 0.5), 1.5);
  EXPECT_LT(percentile(f.rotationDeg, 0.95), 5.0);
  EXPECT_LT(percentile(f.translationShare, 0.5), 0.015);
  EXPECT_LT(percentile(f.translationShare, 0.95), 0.05);
  EXPECT_LE(f.backgroundReported, 2);
  EXPECT_GE(f.foundAgain, 0);
  EXPECT_LE(f.foundAgain, 2);
}

}  // namespace
}  // namespace ZEBSDK
