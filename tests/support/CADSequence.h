#pragma once
// The CAD target sequence of the tests and benchmark: 120 camera poses of a
// CAD model, 90 of a smooth orbit, 10 with the model out of the picture
// (background only), and 20 with it back.
//
// The orbit starts at a given view (model to camera, metres) and turns the
// camera about the model's centre: 0.8 rad about the model's +y, the
// elevation above the model's horizon swinging by up to 12 degrees, the
// distance moving towards 0.47 m and back, the in-plane angle drifting
// 8 degrees; every step is a small one. Distances stay within 0.35 to 0.5 m
// and elevations within 20 to 60 degrees when the start lies inside them
// with margin. The model stays near the image centre (the camera looks at
// its centre, up to the start's own offset). The last 20 frames repeat orbit frames 40 to 59.
// Pure functions; nothing here fails.

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "ZEBVision/Geometry/SE3.h"
#include "tests/support/MeshScene.h"

namespace zebtest {

inline constexpr int kCADOrbitFrames = 90;
inline constexpr int kCADBackgroundFrames = 10;
inline constexpr int kCADReturnFrames = 20;
inline constexpr int kCADSequenceFrames = kCADOrbitFrames + kCADBackgroundFrames + kCADReturnFrames;

struct CADSequenceFrame {
  bool visible = true;
  ZEBVision::SE3<float> pose;  // for background frames: the pose the object is out of
};

// The camera's spherical place about `centre` and its roll about the
// viewing axis, from a model-to-camera pose looking roughly at the centre.
struct OrbitPlace {
  float distance = 0.4f, azimuth = 0.0f, elevation = 0.5f, roll = 0.0f;
};

inline OrbitPlace orbitPlaceOf(const ZEBVision::SE3<float>& pose, const Eigen::Vector3f& centre) {
  const Eigen::Matrix3f R = pose.rotation.toRotationMatrix();
  const Eigen::Vector3f eye = -(R.transpose() * pose.translation);
  const Eigen::Vector3f d = eye - centre;
  OrbitPlace place;
  place.distance = d.norm();
  place.elevation = std::asin(std::clamp(d.y() / place.distance, -1.0f, 1.0f));
  place.azimuth = std::atan2(d.x(), d.z());
  // Roll: the angle from lookAt's picture to the given one about the view axis.
  const Eigen::Matrix3f unrolled = lookAt(eye, centre).rotation.toRotationMatrix();
  const Eigen::Matrix3f roll = R * unrolled.transpose();
  place.roll = std::atan2(roll(1, 0), roll(0, 0));
  return place;
}

inline ZEBVision::SE3<float> orbitPose(const OrbitPlace& place, const Eigen::Vector3f& centre) {
  const Eigen::Vector3f eye =
      centre +
      place.distance * Eigen::Vector3f(std::cos(place.elevation) * std::sin(place.azimuth),
                                       std::sin(place.elevation),
                                       std::cos(place.elevation) * std::cos(place.azimuth));
  const ZEBVision::SE3<float> view = lookAt(eye, centre);
  const ZEBVision::SE3<float> roll(
      Eigen::Quaternionf(Eigen::AngleAxisf(place.roll, Eigen::Vector3f::UnitZ())),
      Eigen::Vector3f::Zero());
  return roll * view;
}

inline std::vector<CADSequenceFrame> cadSequence(const ZEBVision::SE3<float>& start,
                                                 const Eigen::Vector3f& centre) {
  const float pi = 3.14159265f, degree = pi / 180.0f;
  const OrbitPlace first = orbitPlaceOf(start, centre);
  std::vector<CADSequenceFrame> frames;
  std::vector<ZEBVision::SE3<float>> orbit;
  // A start that does not look exactly at the centre keeps its offset (in
  // the camera frame) over the whole orbit, so the first frame is the start.
  const ZEBVision::SE3<float> correction = start * orbitPose(first, centre).inverse();
  for (int k = 0; k < kCADOrbitFrames; ++k) {
    const float s = float(k) / float(kCADOrbitFrames - 1);
    OrbitPlace place = first;
    place.azimuth += 0.8f * s;
    place.elevation += 12.0f * degree * std::sin(2.0f * pi * s);
    place.distance += (0.47f - first.distance) * std::sin(pi * s);
    place.roll += 8.0f * degree * std::sin(pi * s) * (first.roll > 0.0f ? -1.0f : 1.0f);
    orbit.push_back(correction * orbitPose(place, centre));
    frames.push_back({true, orbit.back()});
  }
  for (int k = 0; k < kCADBackgroundFrames; ++k) frames.push_back({false, orbit.back()});
  for (int k = 0; k < kCADReturnFrames; ++k) frames.push_back({true, orbit[std::size_t(40 + k)]});
  return frames;
}

// A fast path of `frames` frames, all with the model in the picture: the
// model's centre runs round an ellipse of 110 x 70 px (half axes) about
// 120 px left of where `start` shows it, 20 to 40 px further on every frame
// (at focal length `focal`),
// while the model turns 1 degree a frame about the camera's vertical axis
// through its centre.
inline std::vector<CADSequenceFrame> cadFastPath(const ZEBVision::SE3<float>& start,
                                                 const Eigen::Vector3f& centre, float focal,
                                                 int frames = 90) {
  using ZEBVision::SE3;
  const Eigen::Vector3f c = start * centre;  // the centre in the camera frame
  const float metresPerPixel = c.z() / focal;
  std::vector<CADSequenceFrame> out;
  float angle = 0.0f;
  for (int k = 0; k < frames; ++k) {
    const float pixels = 30.0f + 10.0f * std::sin(0.3f * float(k));
    const Eigen::Vector2f offset(110.0f * std::cos(angle), 70.0f * std::sin(angle));
    // The step along the ellipse that covers `pixels` at this angle.
    const float speed = std::hypot(110.0f * std::sin(angle), 70.0f * std::cos(angle));
    angle += pixels / speed;
    const Eigen::Quaternionf turn(
        Eigen::AngleAxisf(float(k) * 3.14159265f / 180.0f, Eigen::Vector3f::UnitY()));
    CADSequenceFrame f;
    // Turn about the centre in the camera frame, then shift across the image.
    const SE3<float> about(turn, c - (turn * c));
    const Eigen::Vector3f shift(metresPerPixel * (offset.x() - 120.0f), metresPerPixel * offset.y(),
                                0.0f);
    f.pose = SE3<float>(Eigen::Quaternionf::Identity(), shift) * about * start;
    out.push_back(f);
  }
  return out;
}

}  // namespace zebtest
