#include "targets/TargetManager.h"

#include <gtest/gtest.h>

#include "config/FrameworkConfiguration.h"
#include "targets/MapTargetFiles.h"

namespace ZEBSDK {
namespace {

// No target reader is part of this build: every loader refuses, registers
// nothing and says why.
TEST(TargetManager, LoadersRefuseAndSaySo) {
  FrameworkConfiguration config;
  TargetManager manager(&config);
  using Loader = bool (TargetManager::*)(const std::string&, const std::filesystem::path&);
  for (Loader load : {&TargetManager::loadImageTarget, &TargetManager::loadQRCodeTarget,
                      &TargetManager::loadCADTarget, &TargetManager::loadMapTarget}) {
    EXPECT_FALSE((manager.*load)("Poster", "/data"));
    EXPECT_NE(manager.lastMessage().find("Poster"), std::string::npos);
    EXPECT_FALSE((manager.*load)("Poster", ""));
    EXPECT_NE(manager.lastMessage().find("Targetpath is empty"), std::string::npos);
  }
  EXPECT_TRUE(manager.imageTargets.empty());
  EXPECT_TRUE(manager.mapTargets.empty());
  EXPECT_TRUE(manager.targetEntries.empty());
  EXPECT_FALSE(saveMapTargetFiles(MapTargetDetectableData{}, "/tmp"));
}

}  // namespace
}  // namespace ZEBSDK
