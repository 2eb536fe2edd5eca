#pragma once
// Base of the tests that need an X display (OpenGL on Mesa under the test
// script's Xvfb): skipped when DISPLAY is not set.

#include <cstdlib>

#include <gtest/gtest.h>

namespace zebtest {

class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
  }
};

}  // namespace zebtest
