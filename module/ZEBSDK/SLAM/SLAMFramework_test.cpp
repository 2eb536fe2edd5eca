/*
 * Checks that the process-wide slot keeps its first framework until a reset, and that a framework
 * holds one map per name.
 */
#include "ZEBSDK/SLAM/SLAMFramework.h"

#include <gtest/gtest.h>

namespace ZEBSDK {
namespace {

TEST(SLAMFrameworkSlot, CreatesOnceResetsAndRecreatesFromNewParameters) {
  SLAMNodeParameters first;
  first.trackEnabled.current = false;
  SLAM::SLAMFramework* a = slamFrameworkInstance(first, false);
  ASSERT_NE(a, nullptr);
  SLAMNodeParameters other;
  EXPECT_EQ(slamFrameworkInstance(other, false), a);  // later parameters are ignored
  // Still false because the instance kept the disabled tracking option from its first creation.
  EXPECT_FALSE(a->initialize());

  EXPECT_EQ(slamFrameworkInstance(other, true), nullptr);
  EXPECT_EQ(slamFrameworkSlot().framework, nullptr);
  SLAM::SLAMFramework* b = slamFrameworkInstance(other, false);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->parameters().trackEnabled.current);
  EXPECT_TRUE(b->initialize());
  b->stop();
  EXPECT_EQ(b->state(), 3);
  // Empties the process-wide slot so that no framework carries over into later tests.
  slamFrameworkInstance(other, true);
}

TEST(SLAMFramework, AddMapReplacesByName) {
  SLAM::SLAMFramework framework{SLAMNodeParameters{}};
  auto map = std::make_shared<SLAM::Map>();
  map->mName = "room";
  auto newer = std::make_shared<SLAM::Map>();
  newer->mName = "room";
  framework.addMap(map);
  framework.addMap(newer);
  ASSERT_EQ(framework.frameState().mMaps.size(), 1u);
  // Compares pointers, since both maps share a name and only identity tells them apart.
  EXPECT_EQ(framework.frameState().mMaps.at("room"), newer);
}

}  // namespace
}  // namespace ZEBSDK
