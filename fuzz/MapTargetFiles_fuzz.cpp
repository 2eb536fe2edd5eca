// libFuzzer target for the map-target files, read through the target
// manager's loader (metadata, map data, pyramid rebuilding, bounding box).
// Any input must end in a clean true or false: a crash, a leak, a sanitizer
// report or an exception that escapes the loader is a finding.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ZEBVision/Image/ImageOP.h"
#include "config/FrameworkConfiguration.h"
#include "fuzz/TargetFuzzing.h"
#include "targets/MapTargetFiles.h"
#include "targets/TargetFileNames.h"
#include "targets/TargetManager.h"

namespace {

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
    folder = std::make_unique<zebfuzz::TargetFolder>(
        root / "MORVA_Fuzz",
        std::vector<std::string>{ZEBSDK::MAP_TARGET_CONFIG_FILE, ZEBSDK::MAP_TARGET_DATA_FILE});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  return setup.run(data, size, [](ZEBSDK::TargetManager& manager) {
    const bool loaded = manager.loadMapTarget("Fuzz", setup.root);
    if (!loaded && !manager.mapTargets.empty()) std::abort();
    if (loaded) (void)manager.collectTargetInformation();
  });
}
