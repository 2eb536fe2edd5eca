/*
 * Replays a rendered sequence of spider poses through one CADTrackerImpl and gathers how often,
 * how exactly and how fast it tracks. All images are rendered before the tracking loop, so
 * rendering stays out of the timings. In the loop each frame reads the state left by the previous
 * one, hands over candidates, tracks, and then compares the new state with the pose the frame was
 * rendered from. The figures are raw samples; percentile condenses such lists.
 */
#pragma once
// The CAD target tracker over the CAD test sequence (tests/support/
// CADSequence.h) of the spider, frames rendered first and then fed back to
// back, seeded as the tracker node seeds it: candidates a few degrees off
// the true pose on frames after the target was not tracked (as a detection
// would), none otherwise and none while the object is out of the picture.
// Needs an X display.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZEBSDK/ObjectTracker/Tracker/CAD/CADTrackerImpl.h"
#include "ZEBVision/Image/ImageOP.h"
#include "ZEBVision/Renderer/EdgeModel.h"
#include "ZEBVision/Renderer/MeshModel.h"
#include "targets/TrackableData.h"
#include "tests/support/CADSequence.h"
#include "tests/support/MeshScene.h"

namespace ZEBSDK {
namespace cadsequence {

using ZEBVision::SE3;

// Nearest rank: five values at p = 0.5 give index ceil(2.5) - 1 = 2, the middle one. No samples
// give 1e9, so a check against an upper bound fails instead of passing on no data.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 1e9;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(std::ceil(p * double(values.size()))) - 1;
  return values[std::min(index, values.size() - 1)];
}

// rotationDeg and translationShare get one entry per tracked orbit frame, milliseconds one per
// frame run. foundAgain counts from the object's return, 0 being its first frame back, and stays
// -1 when it is not tracked again.
struct SequenceFigures {
  int orbitCounted = 0, orbitTracked = 0, backgroundReported = 0, foundAgain = -1;
  std::vector<double> rotationDeg, translationShare, milliseconds;
};

// Runs `frames` frames of the sequence (all when negative).
inline SequenceFigures runSequence(int frames) {
  const std::filesystem::path file =
      std::filesystem::path(ZEB_ASSIMP_MODELS_DIR) / "OBJ" / "spider.obj";
  auto model = std::make_shared<ZEBVision::ObjectModel<float>>();
  model->modelPath = file;
  model->name = "spider";
  model->scale = 0.001f;
  model->mesh = std::make_shared<ZEBVision::MeshModel>(file, std::filesystem::path(), true, 0.001f);
  EXPECT_TRUE(model->mesh->loaded);
  auto target = std::make_shared<CADTargetTrackableData>();
  target->name = "spider";
  target->model = model;
  target->edgeModel =
      std::make_shared<ZEBVision::EdgeModel>(*model->mesh, ZEBVision::EdgeModel::Settings{}, 42u);

  // The same pinhole values as the scene's below and no distortion; a difference between the two
  // would show up as pose error.
  const auto camera = std::make_shared<CameraModel>(640, 480, 600, 600, 322, 236, 0, 0, 0, 0, 0);
  CADTrackerImpl tracker(camera);
  tracker.initialize();
  EXPECT_TRUE(tracker.addTarget(target));

  const Eigen::Vector3f centre = model->mesh->centroid;
  zebtest::OrbitPlace place;
  place.distance = 0.4f;
  place.elevation = 40.0f * float(M_PI) / 180.0f;
  place.azimuth = 0.3f;
  place.roll = -5.0f * float(M_PI) / 180.0f;
  const auto sequence = zebtest::cadSequence(zebtest::orbitPose(place, centre), centre);
  zebtest::MeshScene scene(
      *model->mesh, ZEBVision::CameraIntrinsics::fromPinhole(640, 480, 600, 600, 322, 236),
      ZEBVision::readImageFile(std::string(ZEB_TEST_DATA_DIR) + "/images/rocket.jpg", false));
  EXPECT_TRUE(scene.ready());
  const int n = frames < 0 ? int(sequence.size()) : std::min(frames, int(sequence.size()));
  // Behind the camera, so frames without the object show the background alone.
  const SE3<float> away(Eigen::Quaternionf::Identity(), Eigen::Vector3f(0, 0, -100));
  std::vector<ZEBVision::GrayImage> images;
  for (int k = 0; k < n; ++k) {
    const zebtest::CADSequenceFrame& f = sequence[std::size_t(k)];
    images.push_back(scene.render(f.visible ? f.pose : away, 2.0, 300u + unsigned(k)));
  }

  // A detection's error: 3 degrees and 4 mm.
  const SE3<float> detectionError(
      Eigen::Quaternionf(Eigen::AngleAxisf(3.0f * float(M_PI) / 180.0f,
                                           Eigen::Vector3f(0.5f, -0.7f, 0.3f).normalized())),
      Eigen::Vector3f(0.003f, -0.002f, 0.002f));
  SequenceFigures figures;
  const std::unordered_map<std::string, bool> names{{"spider", false}};
  for (int k = 0; k < n; ++k) {
    const zebtest::CADSequenceFrame& f = sequence[std::size_t(k)];
    const TaggedId id{k, 255};
    const TargetTrackingState* before = tracker.findState("spider");
    std::vector<CADCandidate> candidates;
    if (f.visible && !before->tracked) {
      CADCandidate c;
      // Multiplied on the right, the error turns and shifts the model in its own axes, not the
      // camera's.
      c.pose = (f.pose * detectionError).cast<double>();
      c.score = 1.0;
      candidates.push_back(c);
    }
    tracker.setTargetPose("spider", id, candidates);
    // Started after setTargetPose, so only track is timed.
    const auto begin = std::chrono::steady_clock::now();
    tracker.track(images[std::size_t(k)], id, names);
    figures.milliseconds.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
            .count());
    const TargetTrackingState& state = *tracker.findState("spider");
    EXPECT_EQ(state.frameId, id);
    const bool reported = state.tracked;
    if (!f.visible) figures.backgroundReported += reported ? 1 : 0;
    const int returned = k - zebtest::kCADOrbitFrames - zebtest::kCADBackgroundFrames;
    if (returned >= 0 && reported && figures.foundAgain < 0) figures.foundAgain = returned;
    // The first nine frames and those past the orbit are tracked and timed, but give no accuracy
    // figures.
    if (k < 9 || k >= zebtest::kCADOrbitFrames) continue;
    ++figures.orbitCounted;
    if (!reported) continue;
    ++figures.orbitTracked;
    figures.rotationDeg.push_back(state.pose.rotation.angularDistance(f.pose.rotation) * 180.0 /
                                  M_PI);
    // Relative to the object's distance: an error of 2 mm at 0.4 m gives 0.005.
    figures.translationShare.push_back((state.pose.translation - f.pose.translation).norm() /
                                       f.pose.translation.norm());
  }
  return figures;
}

}  // namespace cadsequence
}  // namespace ZEBSDK
