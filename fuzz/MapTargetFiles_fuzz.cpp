// libFuzzer target for the map-target files, read through the target
// manager's loader (metadata, map data, pyramid rebuilding, bounding box).
// Any input must end in a clean true or false: a crash, a leak, a sanitizer
// report or an exception that escapes the loader is a finding, and so is a
// map loaded with a number outside the range of its kind (checkRanges).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>

#include "ZEBVision/Image/ImageOP.h"
#include "config/FrameworkConfiguration.h"
#include "fuzz/TargetFuzzing.h"
#include "targets/MapTargetFiles.h"
#include "targets/TargetFileNames.h"
#include "targets/TargetManager.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

// Every number a loaded map holds is finite and in the range of its kind:
// a positive axis size; keyframe rotations unit quaternions, cameras and
// map points within the map's reach, keypoints inside their keyframe's
// image (a pixel of slack) with finite scores; observations at finite
// positions; the bounding box finite when there are points.
void checkRanges(const ZEBSDK::MapTargetDetectableData& t) {
  require(std::isfinite(t.mAxisSize) && t.mAxisSize > 0.0);
  for (const auto& [id, keyframe] : t.mMap.mKeyframes) {
    require(std::abs(keyframe.mPose.rotation.coeffs().norm() - 1.0) <=
            ZEBSDK::kUnitQuaternionTolerance);
    require(keyframe.mPose.translation.norm() <= ZEBSDK::kMaxMapExtent);
    require(keyframe.mInversePose.translation.allFinite() &&
            keyframe.mInversePose.rotation.coeffs().allFinite());
    require(keyframe.mImagePyramid != nullptr);
    const auto& images = keyframe.mImagePyramid->getImages();
    const double width = images.empty() ? 0 : images.front().width();
    const double height = images.empty() ? 0 : images.front().height();
    for (const auto& keypoint : keyframe.mKeypoints) {
      const Eigen::Vector2d& p = keypoint.mPosition;
      require(p.x() >= -1.0 && p.x() <= width && p.y() >= -1.0 && p.y() <= height);
      require(std::isfinite(keypoint.mScore));
    }
  }
  for (const auto& [id, point] : t.mMap.mMapPoints)
    require(point.mPosition.norm() <= ZEBSDK::kMaxMapExtent);
  for (const auto& [id, observation] : t.mMap.mObservations)
    require(observation.mPixel.allFinite() && observation.mNormalized.allFinite());
  if (!t.mMap.mMapPoints.empty())
    for (const double bound : t.mBoundingBox) require(std::isfinite(bound));
}

struct Setup : zebfuzz::TargetFuzzer {
  Setup() : TargetFuzzer("map") {
    using ZEBSDK::TaggedId;
    ZEBSDK::MapTargetDetectableData target;
    target.mTargetName = "Fuzz";
    ZEBSDK::SLAM::Map& map = target.mMap;
    map.mName = "m";
    ZEBVision::GrayImage image(12, 10);
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 12; ++x) image(x, y)[0] = static_cast<unsigned char>(x * 9 + y);
    ZEBSDK::SLAM::Keyframe keyframe(TaggedId{1, 0}, ZEBVision::SE3<double>{},
                                    ZEBVision::makeImagePyramid(image, 2, 0.5));
    ZEBSDK::SLAM::Keyframe::Keypoint keypoint;
    keypoint.mDescriptors.resize(1);
    keyframe.mKeypoints.push_back(keypoint);
    map.mKeyframes.emplace(keyframe.mId, keyframe);
    ZEBSDK::SLAM::MapPoint point;
    point.mId = TaggedId{1, 0};
    map.mMapPoints.emplace(point.mId, point);
    ZEBSDK::SLAM::Observation observation;
    observation.mId = TaggedId{1, 0};
    observation.mDescriptors.resize(1);
    map.mObservations.emplace(observation.mId, observation);
    map.mMapPointObservations[point.mId].emplace(keyframe.mId, observation.mId);
    map.mKeyframeObservations[keyframe.mId].insert(observation.mId);
    map.mKeyframeMapPoints[keyframe.mId].insert(point.mId);
    if (!ZEBSDK::saveMapTargetFiles(root, target)) std::abort();
    const std::vector<std::string> files{ZEBSDK::MAP_TARGET_CONFIG_FILE,
                                         ZEBSDK::MAP_TARGET_DATA_FILE};
    folder = std::make_unique<zebfuzz::TargetFolder>(root / "MORVA_Fuzz", files);

    // Maps that loaded but could never be followed, before every number was
    // checked where it is read.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto seed = [&](const std::string& name,
                    const std::function<void(ZEBSDK::MapTargetDetectableData&)>& damage) {
      ZEBSDK::MapTargetDetectableData damaged = target;
      damage(damaged);
      const auto seeds = root / "seeds";
      if (!ZEBSDK::saveMapTargetFiles(seeds, damaged)) std::abort();
      folder->addSeed(name, 1, zebfuzz::readAll(seeds / "MORVA_Fuzz" / files[1]));
    };
    seed("keyframe_pose_nan", [&](auto& t) {
      auto& pose = t.mMap.mKeyframes.begin()->second.mPose;
      pose.rotation.coeffs().setConstant(nan);
      pose.translation.setConstant(nan);
    });
    seed("map_point_nan",
         [&](auto& t) { t.mMap.mMapPoints.begin()->second.mPosition.setConstant(nan); });
    seed("map_point_1e300",
         [](auto& t) { t.mMap.mMapPoints.begin()->second.mPosition.setConstant(1e300); });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  return setup.run(data, size, [](ZEBSDK::TargetManager& manager) {
    const bool loaded = manager.loadMapTarget("Fuzz", setup.root);
    if (!loaded && !manager.mapTargets.empty()) std::abort();
    if (!loaded) return;
    for (const auto& [name, target] : manager.mapTargets) checkRanges(*target);
    (void)manager.collectTargetInformation();
  });
}
