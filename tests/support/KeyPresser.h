#pragma once
// Presses a key through the X server (xdotool) every 100 ms while it lives,
// so that a debug window's key wait ends. Needs an X display and xdotool.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestDirectory.h"

namespace zebtest {

class KeyPresser {
 public:
  explicit KeyPresser(const std::string& key = "a")
      : mDir(freshTestDirectory("zeb_key_presser_")),
        mProcess(startProcess({"sh", "-c", "while :; do xdotool key " + key + "; sleep 0.1; done"},
                              mDir / "presser.txt")) {
    EXPECT_GT(mProcess.pid, 0);
  }
  ~KeyPresser() {
    if (mProcess.pid > 0) kill(mProcess.pid, SIGTERM);
    mProcess.wait(std::chrono::seconds(5));
  }
  KeyPresser(const KeyPresser&) = delete;
  KeyPresser& operator=(const KeyPresser&) = delete;

 private:
  std::filesystem::path mDir;
  Process mProcess;
};

}  // namespace zebtest
