// The relocator through the pipeline, detector on the caller's thread.

#include "tests/support/RelocatorSequence.h"

namespace ZEBSDK::testing {
namespace {

TEST(RelocatorSequence, InlineDetectorRestoresOnTheFirstFrameBack) {
  expectRestoredOnReturn(runRelocatorSequence(false), 1);
}

}  // namespace
}  // namespace ZEBSDK::testing
