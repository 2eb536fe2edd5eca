#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/CADTrackerSequence.h"

namespace ZEBSDK {
namespace {

// The first 20 frames, for the thread sanitizer: the parallel loops of the
// refinement and of the support check on a tracker that starts, follows and
// restarts.
TEST(CADTrackerThreads, TwentyFramesOfTheSequence) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
  const cadsequence::SequenceFigures f = cadsequence::runSequence(20);
  EXPECT_GE(f.orbitTracked, 9);
}

}  // namespace
}  // namespace ZEBSDK
