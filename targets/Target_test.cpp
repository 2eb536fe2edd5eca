/*
 * Checks what the target kinds hold before anything fills them, first through base-class pointers
 * in a loop, then on concrete objects for members of the derived types. The CAD target is built
 * from a directory and a name, so its files are written beforehand.
 */
#include "targets/Target.h"

#include <gtest/gtest.h>

#include "targets/QRCodeTargetFiles.h"
#include "tests/support/TargetBuilders.h"
#include "tests/support/TestDirectory.h"

namespace ZEBSDK {
namespace {

TEST(Target, KindsAndDefaults) {
  const std::filesystem::path dir = zebtest::freshTestDirectory("target_kinds_");
  zebtest::writeCADTarget(dir, "box", true);
  // Index i must hold the target whose kind code is i, from 0 for none to 4 for map, because the
  // loop compares the two.
  const std::unique_ptr<Target> targets[] = {std::make_unique<Target>(),
                                             std::make_unique<ImageTargetDetectableData>(),
                                             std::make_unique<QRCodeTargetDetectableData>(),
                                             std::make_unique<CADTargetDetectableData>(dir, "box"),
                                             std::make_unique<MapTargetDetectableData>()};
  for (int kind = 0; kind < 5; ++kind) {
    EXPECT_EQ(targets[kind]->getType(), kind);  // deleted through Target pointers
    // The CAD target reports the default here too, although it was built with the name box.
    EXPECT_EQ(targets[kind]->mTargetName, "unknown");
    EXPECT_EQ(targets[kind]->mTargetPhysicalSize, (std::array<double, 3>{0, 0, 0}));
  }
  const ImageTargetDetectableData image;
  EXPECT_EQ(image.mCamera.K, Eigen::Matrix3d::Identity());
  EXPECT_EQ(image.mCamera.focal, Eigen::Vector2d::Zero());
  EXPECT_TRUE(image.mKeypoints.empty() && image.mImages.empty());
  const ImageTargetKeypoint keypoint;
  EXPECT_EQ(keypoint.mImagePoint, Eigen::Vector2d(-1, -1));
  EXPECT_EQ(keypoint.mLevel, -1);
  const QRCodeTargetDetectableData qr;
  EXPECT_EQ(qr.mPixelPerBlock, 15);
  EXPECT_EQ(qr.mQRCodeTarget, nullptr);
  EXPECT_TRUE(qr.mModuleImage.empty());
  const MapTargetDetectableData map;
  // The map type has a name member that hides the base's, so reading the base's takes the
  // qualified form.
  EXPECT_EQ(map.Target::mTargetName, "unknown");
  EXPECT_EQ(map.mTargetName, "ZEBMAP_Default");
  EXPECT_EQ(map.mAxisSize, 0.1);
  EXPECT_EQ(map.mVersion.load(), 0u);
  EXPECT_TRUE(map.mMap.mKeyframes.empty() && map.mMap.mName.empty());
  EXPECT_EQ(map.mBoundingBox, (std::array<double, 6>{}));
}

}  // namespace
}  // namespace ZEBSDK
