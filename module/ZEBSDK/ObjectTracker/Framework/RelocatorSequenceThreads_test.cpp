// The relocator through the pipeline, detector on its own thread: buffer()
// and restorePosition() run on two threads.

#include "tests/support/RelocatorSequence.h"

namespace ZEBSDK::testing {
namespace {

TEST(RelocatorSequence, ThreadedDetectorRestoresWithinThreeFramesBack) {
  expectRestoredOnReturn(runRelocatorSequence(true), 3);
}

}  // namespace
}  // namespace ZEBSDK::testing
