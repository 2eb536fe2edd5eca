// libFuzzer target for the map-target files, read through the target
// manager's loader (metadata, map data, pyramid rebuilding, bounding box).
// Any input must end in a clean true or false: a crash, a leak, a sanitizer
// report or an exception that escapes the loader is a finding, and so is a
// map loaded with a number outside the range of its kind (checkRanges) or
// with numbers that disagree (checkAgreement): written again, the map must
// take the file's bytes up to its end (the rest warned of), and every id
// must name a record of its kind that agrees with it.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <fmt/format.h>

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

bool insideKeyframe(const Eigen::Vector2d& p) {
  return p.x() > -1.5 && p.x() <= ZEBSDK::kMapKeyframeWidth && p.y() > -1.5 &&
         p.y() <= ZEBSDK::kMapKeyframeHeight;
}

// Every number a loaded map holds is finite and in the range of its kind:
// a positive axis size; keyframe rotations unit quaternions, cameras and
// map points within the map's reach, keyframe images 640 x 480 with the
// tracker's pyramids, keypoints and observations inside them (the slack the
// keyframe creator keeps), finite scores; the bounding box finite when there
// are points.
void checkRanges(const ZEBSDK::MapTargetDetectableData& t) {
  require(std::isfinite(t.mAxisSize) && t.mAxisSize > 0.0);
  for (const auto& [id, keyframe] : t.mMap.mKeyframes) {
    require(std::abs(keyframe.mPose.rotation.coeffs().norm() - 1.0) <=
            ZEBSDK::kUnitQuaternionTolerance);
    require(keyframe.mPose.translation.norm() <= ZEBSDK::kMaxMapExtent);
    require(keyframe.mInversePose.translation.allFinite() &&
            keyframe.mInversePose.rotation.coeffs().allFinite());
    // A 640 x 480 frame's pyramid of the SLAM tracker's shape.
    require(keyframe.mImagePyramid != nullptr);
    const ZEBVision::GrayImagePyramid& pyramid = *keyframe.mImagePyramid;
    require(pyramid.getNumLevels() == ZEBSDK::SLAM::kKeyframePyramidLevels &&
            pyramid.getDownSamplingFactor() == ZEBSDK::SLAM::kKeyframePyramidScale);
    require(pyramid.getImages().size() == ZEBSDK::SLAM::kKeyframePyramidLevels);
    require(pyramid.getImage(0).width() == ZEBSDK::kMapKeyframeWidth &&
            pyramid.getImage(0).height() == ZEBSDK::kMapKeyframeHeight);
    for (const auto& keypoint : keyframe.mKeypoints) {
      require(insideKeyframe(keypoint.mPosition));
      require(std::isfinite(keypoint.mScore));
    }
  }
  for (const auto& [id, point] : t.mMap.mMapPoints)
    require(point.mPosition.norm() <= ZEBSDK::kMaxMapExtent);
  for (const auto& [id, observation] : t.mMap.mObservations)
    require(insideKeyframe(observation.mPixel) && observation.mNormalized.allFinite());
  if (!t.mMap.mMapPoints.empty())
    for (const double bound : t.mBoundingBox) require(std::isfinite(bound));
}

// The ids of a loaded map: its tables are not empty, each record is stored
// under its own id, and every id names a record of its kind that agrees.
void checkAgreement(const ZEBSDK::SLAM::Map& map) {
  require(!map.mKeyframes.empty() && !map.mMapPoints.empty() && !map.mObservations.empty());
  for (const auto& [id, keyframe] : map.mKeyframes) require(keyframe.mId == id);
  for (const auto& [id, point] : map.mMapPoints) {
    require(point.mId == id);
    require(map.findKeyframe(point.mReferenceKeyframeId) != nullptr);
    if (point.mReferenceObservationId.isNone()) continue;
    const auto* seen = map.findObservation(point.mReferenceObservationId);
    require(seen != nullptr && seen->mMapPointId == id &&
            seen->mKeyframeId == point.mReferenceKeyframeId);
  }
  for (const auto& [id, o] : map.mObservations) {
    require(o.mId == id);
    require(map.findMapPoint(o.mMapPointId) != nullptr);
    require(map.findKeyframe(o.mKeyframeId) != nullptr);
    require(map.observationsOfKeyframe(o.mKeyframeId).count(id) == 1);
    require(map.mapPointsOfKeyframe(o.mKeyframeId).count(o.mMapPointId) == 1);
    require(map.observationsOfMapPoint(o.mMapPointId).count(o.mKeyframeId) == 1);
  }
  for (const auto& [pointId, inner] : map.mMapPointObservations)
    for (const auto& [keyframeId, observationId] : inner) {
      const auto* o = map.findObservation(observationId);
      require(o != nullptr && o->mMapPointId == pointId && o->mKeyframeId == keyframeId);
    }
  for (const auto& [keyframeId, observations] : map.mKeyframeObservations)
    for (const auto& observationId : observations) {
      const auto* o = map.findObservation(observationId);
      require(o != nullptr && o->mKeyframeId == keyframeId);
    }
  for (const auto& [keyframeId, points] : map.mKeyframeMapPoints)
    for (const auto& pointId : points)
      require(map.observationsOfMapPoint(pointId).count(keyframeId) == 1);
}

struct Setup : zebfuzz::TargetFuzzer {
  Setup() : TargetFuzzer("map") {
    using ZEBSDK::TaggedId;
    ZEBSDK::MapTargetDetectableData target;
    target.mTargetName = "Fuzz";
    ZEBSDK::SLAM::Map& map = target.mMap;
    map.mName = "m";
    // One 640 x 480 keyframe (a flat image: the reader does not look at its
    // pixels), one point seen in it.
    ZEBVision::GrayImage image(ZEBSDK::kMapKeyframeWidth, ZEBSDK::kMapKeyframeHeight);
    ZEBSDK::SLAM::Keyframe keyframe(TaggedId{1, 0}, ZEBVision::SE3<double>{},
                                    ZEBVision::makeImagePyramid(image, 4, 0.5));
    ZEBSDK::SLAM::Keyframe::Keypoint keypoint;
    keypoint.mPosition = {320.0, 240.0};
    keypoint.mDescriptors.resize(1);
    keyframe.mKeypoints.push_back(keypoint);
    map.mKeyframes.emplace(keyframe.mId, keyframe);
    ZEBSDK::SLAM::MapPoint point;
    point.mId = TaggedId{1, 0};
    point.mPosition = {0.0, 0.0, 1.0};
    point.mReferenceKeyframeId = keyframe.mId;
    point.mReferenceObservationId = TaggedId{1, 0};
    map.mMapPoints.emplace(point.mId, point);
    ZEBSDK::SLAM::Observation observation;
    observation.mId = TaggedId{1, 0};
    observation.mMapPointId = point.mId;
    observation.mKeyframeId = keyframe.mId;
    observation.mPixel = {320.0, 240.0};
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
    // Maps whose numbers each were in range but disagreed, loaded before.
    auto pyramid = [](int levels, double factor, int width, int height) {
      auto stored =
          std::make_shared<ZEBVision::GrayImagePyramid>(static_cast<std::uint8_t>(levels), factor);
      stored->mLevels.emplace_back(width, height);
      return stored;
    };
    seed("no_keyframes", [](auto& t) { t.mMap.mKeyframes.clear(); });
    seed("no_map_points", [](auto& t) { t.mMap.mMapPoints.clear(); });
    seed("no_observations", [](auto& t) { t.mMap.mObservations.clear(); });
    seed("no_point_links", [](auto& t) { t.mMap.mMapPointObservations.clear(); });
    seed("no_keyframe_observation_links", [](auto& t) { t.mMap.mKeyframeObservations.clear(); });
    seed("no_keyframe_point_links", [](auto& t) { t.mMap.mKeyframeMapPoints.clear(); });
    seed("observation_of_no_point", [](auto& t) {
      t.mMap.mObservations.begin()->second.mMapPointId = TaggedId{9, 0};
    });
    seed("reference_keyframe_absent", [](auto& t) {
      t.mMap.mMapPoints.begin()->second.mReferenceKeyframeId = TaggedId{9, 0};
    });
    seed("keyframe_1x1",
         [&](auto& t) { t.mMap.mKeyframes.begin()->second.mImagePyramid = pyramid(4, 0.5, 1, 1); });
    seed("keyframe_0x480", [&](auto& t) {
      t.mMap.mKeyframes.begin()->second.mImagePyramid = pyramid(4, 0.5, 0, 480);
    });
    seed("pyramid_255_levels", [&](auto& t) {
      t.mMap.mKeyframes.begin()->second.mImagePyramid = pyramid(255, 0.999, 640, 480);
    });
    seed("observation_1e300", [](auto& t) {
      t.mMap.mObservations.begin()->second.mPixel = {1e300, -1e300};
    });
    seed("stored_name_other", [](auto& t) { t.mMap.mName = "other"; });
    const std::string valid = zebfuzz::readAll(root / "MORVA_Fuzz" / files[1]);
    folder->addSeed("bytes_after_end", 1, valid + std::string(1024, 'x'));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  return setup.run(data, size, [](ZEBSDK::TargetManager& manager) {
    const bool loaded = manager.loadMapTarget("Fuzz", setup.root);
    if (!loaded && !manager.mapTargets.empty()) std::abort();
    if (!loaded) return;
    for (const auto& [name, target] : manager.mapTargets) {
      checkRanges(*target);
      checkAgreement(target->mMap);
      // Written again, the map takes the file's bytes up to its end; bytes
      // after it are warned of, naming where the end is.
      const auto file = setup.root / "MORVA_Fuzz" / ZEBSDK::MAP_TARGET_DATA_FILE;
      const auto again = setup.root / "again.dat";
      {
        ZEBVision::BinaryFileWriter out(again);
        ZEBSDK::writeMapData(out, target->mMap);
        out.close();
      }
      const std::uintmax_t written = std::filesystem::file_size(again);
      const std::uintmax_t stored = std::filesystem::file_size(file);
      require(written <= stored);
      bool warned = false;
      for (const auto& warning : manager.warnings())
        warned |= warning.kind == ZEBSDK::TargetWarning::Kind::ExtraBytes &&
                  warning.text.find(fmt::format("at byte {} of {}", written, stored)) !=
                      std::string::npos;
      require(written == stored || warned);
    }
    (void)manager.collectTargetInformation();
  });
}
