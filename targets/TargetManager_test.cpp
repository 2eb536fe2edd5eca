#include "targets/TargetManager.h"

#include <gtest/gtest.h>

namespace ZEBSDK {
namespace {

TEST(TargetManager, Placeholder) {}

}  // namespace
}  // namespace ZEBSDK
