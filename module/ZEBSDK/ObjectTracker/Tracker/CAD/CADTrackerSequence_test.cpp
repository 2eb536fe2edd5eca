#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>

#include "tests/support/CADTrackerSequence.h"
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
  // The public test's floors (90 % tracked; 1.5 / 5 degrees; 1.5 / 5 % of
  // the distance), with bounds near 1.3 x the worst of 15 ASan runs beside
  // each other (the particles' seeds differ from run to run): 81/81, medians
  // 0.53-0.70 degrees and 0.34-0.57 %, 95th percentiles 0.77-1.08 degrees and
  // 0.77-1.18 %, nothing reported without the object, found again at once.
  EXPECT_GE(f.orbitTracked, static_cast<int>(std::ceil(0.9 * f.orbitCounted)));
  EXPECT_LT(percentile(f.rotationDeg, 0.5), 0.9);
  EXPECT_LT(percentile(f.rotationDeg, 0.95), 1.4);
  EXPECT_LT(percentile(f.translationShare, 0.5), 0.0075);
  EXPECT_LT(percentile(f.translationShare, 0.95), 0.015);
  EXPECT_LE(f.backgroundReported, 1);
  EXPECT_GE(f.foundAgain, 0);
  EXPECT_LE(f.foundAgain, 2);
}

}  // namespace
}  // namespace ZEBSDK
