#pragma once
// What the library's log printed to standard output while `body` ran.

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "config/Logger.h"

namespace zebtest {

inline std::string captureLog(const std::function<void()>& body) {
  ::testing::internal::CaptureStdout();
  body();
  ZEBVision::threadLogger("ZEBVision")->flush();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace zebtest
