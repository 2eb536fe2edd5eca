#pragma once
// Small, fully filled targets for tests of the target files and the target
// manager: an image target with a patterned image and a few keypoints, and a
// map with keyframes, points, observations and every link table.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ZEBVision/Detection/LinemodTrainer.h"
#include "ZEBVision/Image/ImageOP.h"
#include "config/BinaryFiles.h"
#include "ZEBVision/Renderer/EdgeModel.h"
#include "targets/Target.h"
#include "targets/TargetFileNames.h"
#include "tests/support/QRCodeMaker.h"

namespace zebtest {

inline ZEBVision::GrayImage patternImage(int width, int height, int seed = 0) {
  ZEBVision::GrayImage image(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image(x, y)[0] = static_cast<unsigned char>((x * 7 + y * 13 + seed * 31 + (x ^ y)) & 0xFF);
  return image;
}

// An image target named `name` of 0.2 m x 0.15 m with `keypoints` keypoints
// (levels cycling 0, 1, 0, 2, ...), a width x height image and a camera.
// Picture pixel p (centres at integers) lies at L + (p + 1/2) f on the
// target (L the left-top corner, f the factors): each keypoint's object
// point is its image point's, as a maker places it.
inline ZEBSDK::ImageTargetDetectableData makeImageTarget(const std::string& name, int keypoints = 3,
                                                         int width = 64, int height = 48) {
  ZEBSDK::ImageTargetDetectableData target;
  target.mTargetName = name;
  target.mTargetPhysicalSize = {0.2, 0.15, 0.0};
  target.mTargetLeftTopObjPoint = {-0.1, -0.075};
  target.mTargetRightBottomObjPoint = {0.1, 0.075};
  target.mTargetCenter = {0.0, 0.0};
  target.mFactorFromImageToPhysics = {0.2 / width, 0.15 / height};
  target.mTrackabilityScore = 0.625f;
  target.mDetectabilityScore = 0.1f;
  for (int i = 0; i < keypoints; ++i) {
    ZEBSDK::ImageTargetKeypoint k;
    // Inside the image and on the target however many there are.
    k.mImagePoint = {std::fmod(1.5 + i, width), std::fmod(2.25 + 2 * i, height)};
    k.mAuxiliaryPoint = {0.1 * i, -0.3 * i};
    k.mObjectPoint =
        target.mTargetLeftTopObjPoint +
        (k.mImagePoint + Eigen::Vector2d(0.5, 0.5)).cwiseProduct(target.mFactorFromImageToPhysics);
    k.mScore = 10.5f + i;
    k.mLevel = (i % 2 == 0) ? 0 : (i % 4 == 1 ? 1 : 2);
    for (int b = 0; b < 32; ++b) k.mDescriptor[b] = static_cast<std::uint8_t>(i * 32 + b);
    target.mKeypoints.push_back(k);
  }
  target.mImages.push_back(patternImage(width, height));
  target.mCamera.setCalibration(width, height, 80.5, 81.25, width / 2.0, height / 2.0, 0.01, -0.002,
                                0.0005, -0.0001, 0.00002);
  return target;
}

// The message of what `load()` throws, "loaded" when it throws nothing.
template <typename Load>
std::string refusalOf(Load&& load) {
  try {
    load();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "loaded";
}

// A map of two keyframes (640 x 480 base images, 4 levels at 0.5: the SLAM
// tracker's pyramids), three map points and four observations with their
// link tables.
inline ZEBSDK::SLAM::Map makeMap(const std::string& name = "room") {
  using ZEBSDK::TaggedId;
  ZEBSDK::SLAM::Map map;
  map.mName = name;
  for (int k = 1; k <= 2; ++k) {
    ZEBVision::SE3<double> pose;
    pose.rotation = Eigen::Quaterniond(0.9, 0.1 * k, -0.2, 0.3).normalized();
    pose.translation = Eigen::Vector3d(0.1 * k, -0.2, 1.5);
    ZEBSDK::SLAM::Keyframe keyframe(TaggedId{k, 0}, pose,
                                    ZEBVision::makeImagePyramid(patternImage(640, 480, k), 4, 0.5));
    for (int i = 0; i < 3; ++i) {
      ZEBSDK::SLAM::Keyframe::Keypoint p;
      p.mPosition = {3.5 * i, 1.25 * k};
      p.mScore = 20.0 + i;
      p.mFromKnownPoint = static_cast<std::uint8_t>(i);
      p.mDescriptors.resize(i);
      for (auto& d : p.mDescriptors) d.fill(static_cast<std::uint8_t>(k * 16 + i));
      keyframe.mKeypoints.push_back(p);
    }
    map.mKeyframes.emplace(keyframe.mId, keyframe);
  }
  for (int m = 1; m <= 3; ++m) {
    ZEBSDK::SLAM::MapPoint point;
    point.mId = TaggedId{m, 0};
    point.mPosition = {0.1 * m, -0.2 * m, 0.5 + m};
    point.mFixed = static_cast<std::uint8_t>(m % 2);
    point.mReferenceKeyframeId = TaggedId{1, 0};
    map.mMapPoints.emplace(point.mId, point);
  }
  for (int o = 1; o <= 4; ++o) {
    ZEBSDK::SLAM::Observation obs;
    obs.mId = TaggedId{o, 0};
    obs.mMapPointId = TaggedId{(o - 1) % 3 + 1, 0};
    obs.mKeyframeId = TaggedId{o <= 2 ? 1 : 2, 0};
    obs.mPixel = {10.0 + o, 20.0 - o};
    obs.mNormalized = {0.01 * o, -0.02 * o};
    obs.mDescriptors.resize(1);
    obs.mDescriptors[0].fill(static_cast<std::uint8_t>(o));
    map.mObservations.emplace(obs.mId, obs);
    map.mMapPointObservations[obs.mMapPointId].emplace(obs.mKeyframeId, obs.mId);
    map.mKeyframeObservations[obs.mKeyframeId].insert(obs.mId);
    map.mKeyframeMapPoints[obs.mKeyframeId].insert(obs.mMapPointId);
  }
  map.mLastMapPointId = TaggedId{3, 0};
  map.mLastKeyframeId = TaggedId{2, 0};
  map.mLastObservationId = TaggedId{4, 0};
  map.mMapVersion.store(17);
  return map;
}

// A QR-code target folder MORVA_<name> under `root`: configuration with the
// stored name and size, and a side x side module image of 15 pixels per
// module holding the version-2 code of the stored name (level M, mask 0;
// a wider image repeats the last column and row).
inline void writeQRCodeTarget(const std::filesystem::path& root, const std::string& name,
                              const std::string& storedName, double width, double height,
                              int side = 375) {
  const std::filesystem::path folder = root / ("MORVA_" + name);
  std::filesystem::create_directories(folder);
  std::ofstream(folder / ZEBSDK::QRCODE_TARGET_CONFIG_FILE)
      << "{\n    \"value0\": {\n        \"Version\": 2,\n        \"Target Name\": \"" << storedName
      << "\",\n        \"Target Width (m)\": " << width
      << ",\n        \"Target Height (m)\": " << height
      << ",\n        \"Pixel per Block\": 15\n    }\n}";
  const std::bitset<625> code = makeVersionTwoCode(storedName, 0, 0);
  ZEBVision::GrayImage image(side, side);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x)
      image(x, y)[0] = code[std::min(y / 15, 24) * 25 + std::min(x / 15, 24)] ? 255 : 0;
  ZEBVision::saveImageFile(image, folder / ZEBSDK::QRCODE_TARGET_IMAGE_FILE, false, 90);
}

// A CAD target folder: a cube of 100 model units (millimetres) centred at
// (0, 0, 50), a template database of one template and, when asked, an edge
// model with one sampled face pair on the cube's edge.
inline void writeCADTarget(const std::filesystem::path& root, const std::string& name,
                           bool withEdgeModel) {
  const std::filesystem::path folder = root / ("MORVA_" + name);
  std::filesystem::create_directories(folder);
  std::ofstream obj(folder / ZEBSDK::CAD_MODEL_FILE);
  for (int i = 0; i < 8; ++i)
    obj << "v " << ((i & 1) ? 50 : -50) << ' ' << ((i & 2) ? 50 : -50) << ' ' << ((i & 4) ? 100 : 0)
        << '\n';
  obj << "f 1 2 4 3\nf 5 6 8 7\nf 1 2 6 5\nf 3 4 8 7\nf 1 3 7 5\nf 2 4 8 6\n";
  obj.close();
  // A template database that reads: one template of one feature at both
  // levels matching needs, 0.5 m in front of a 640 x 480 camera of focal
  // length 500, its box at the image centre where the cube shows.
  ZEBVision::Linemod::LinemodTrainer trainer{ZEBVision::Linemod::LinemodParameter{}};
  ZEBVision::Linemod::Template only;
  only.boxSize = {8, 8};
  only.boxOffset = {316, 236};
  only.translation = {0.0f, 0.0f, 0.5f};
  only.features = {{4, 4, 0}};
  ZEBVision::Linemod::Template half = only;
  half.pyramidLevel = 1;
  half.boxSize = {4, 4};
  half.boxOffset = {158, 118};
  half.features = {{2, 2, 0}};
  trainer.templates[name] = {{only, half}};
  trainer.cameras[name] = ZEBVision::CameraIntrinsics::fromPinhole(640, 480, 500, 500, 320, 240);
  ZEBVision::BinaryFileWriter database(folder / ZEBSDK::CAD_TEMPLATE_FILE);
  trainer.saveTemplates(database, name);
  database.close();
  if (withEdgeModel) {
    // The cube's front bottom edge (metres), sampled at its middle.
    ZEBVision::EdgeModel edges;
    edges.facePairs.resize(1);
    edges.facePairs[0].normalA = {0.0f, 0.0f, -1.0f};
    edges.facePairs[0].normalB = {0.0f, -1.0f, 0.0f};
    edges.facePairs[0].edge = {{-0.05f, -0.05f, 0.0f}, {0.05f, -0.05f, 0.0f}};
    edges.facePairs[0].samplePoints = {{0.0f, -0.05f, 0.0f}};
    edges.numSharpEdges = 1;
    edges.numConsideredEdges = 1;
    edges.save(folder / ZEBSDK::CAD_EDGE_MODEL_FILE);
  }
}

// A CAD target written into `root` (with its edge model) and read back as
// the CAD loader reads it.
inline std::shared_ptr<const ZEBSDK::CADTargetDetectableData> loadedCADTarget(
    const std::filesystem::path& root, const std::string& name) {
  writeCADTarget(root, name, true);
  return std::make_shared<const ZEBSDK::CADTargetDetectableData>(root, name);
}

}  // namespace zebtest
