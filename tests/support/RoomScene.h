#pragma once
// A room for recording a map beyond its picture, and hand-held camera paths
// through it, rendered once per distinct pose.
//
// Units and axes as in TargetScene.h (metres, picture frame, floor z = 0, up
// -z). The astronaut printed 0.18 m wide lies at the origin on a floor of
// fine gravel (the gravel photograph at 0.45 mm per texture pixel, stones of
// about a centimetre, paved in 0.1 m squares of windows of it); a brick wall
// (bricks about 0.2 m long) stands at y = -0.16, 7 cm behind the picture's
// top edge; a box covered with photographs (the cameraman on top, the
// rocket on the sides) stands beside the picture, against the wall.
//
// handHeldPan(): the camera holds still on the picture, then pans sideways
// (+x) at a steady pace and back, with a little tremor, looking down at the
// floor in front of the wall. Poses scene -> camera, one per frame.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <thread>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "tests/support/TargetScene.h"

namespace zebtest {

inline TargetScene makeRoomScene(bool withKeypoints = true) {
  TargetScene s;
  s.target = sceneTarget(withKeypoints);
  const ZEBVision::GrayImage gravel = readTestImage("gravel.jpg");
  const ZEBVision::GrayImage brick = readTestImage("brick.jpg");
  const ZEBVision::GrayImage cameraman = readTestImage("camera.png");
  const ZEBVision::GrayImage rocket = readTestImage("rocket.jpg");
  const Eigen::Vector3d X = Eigen::Vector3d::UnitX(), Y = Eigen::Vector3d::UnitY(),
                        Z = Eigen::Vector3d::UnitZ();
  s.wallY = -0.16;
  s.box =
      Eigen::AlignedBox3d(Eigen::Vector3d(0.28, s.wallY, -0.12), Eigen::Vector3d(0.44, -0.02, 0.0));
  const double x0 = -0.45, x1 = 1.1;
  auto& rects = s.scene.rects;
  rects.push_back(pictureRect(s.target));
  // The box before the floor and wall it stands on and against.
  const Eigen::Vector3d lo = s.box.min(), hi = s.box.max();
  const double dx = hi.x() - lo.x(), dy = hi.y() - lo.y(), dz = hi.z() - lo.z();
  rects.push_back(texturedRect(lo, X, Y, Eigen::Vector2d(dx, dy), cameraman, dx / 512.0));
  // Front (towards the camera), then the two ends, each a window of the rocket.
  rects.push_back(texturedRect(Eigen::Vector3d(lo.x(), hi.y(), lo.z()), X, Z,
                               Eigen::Vector2d(dx, dz), rocket, 0.0004, Eigen::Vector2d(120, 60),
                               0.85));
  rects.push_back(texturedRect(lo, Y, Z, Eigen::Vector2d(dy, dz), rocket, 0.0004,
                               Eigen::Vector2d(250, 90), 0.75));
  rects.push_back(texturedRect(Eigen::Vector3d(hi.x(), lo.y(), lo.z()), Y, Z,
                               Eigen::Vector2d(dy, dz), rocket, 0.0004, Eigen::Vector2d(20, 110),
                               0.8));
  TexturedRect floor = texturedRect(Eigen::Vector3d(x0, s.wallY, 0.0), X, Y,
                                    Eigen::Vector2d(x1 - x0, 0.5 - s.wallY), gravel, 0.00045);
  floor.tile = 0.1;
  rects.push_back(floor);
  // Texture rows run up the wall, so its bricks lie along it.
  TexturedRect wall =
      texturedRect(Eigen::Vector3d(x0, s.wallY, 0.0), -Z, X, Eigen::Vector2d(0.5, x1 - x0), brick,
                   0.002, Eigen::Vector2d::Zero(), 0.9);
  wall.mirrored = true;
  rects.push_back(wall);
  s.scene.background = 40;
  prepareScene(s.scene);
  return s;
}

// A hand-held pan: `hold` still frames, the pan out over `out` frames
// (speeding up and slowing down over `ramp` frames at each end, steady in
// between), `dwell` frames at the far end, the pan back over `out` frames,
// then `end` frames back on the picture. The camera looks at the floor
// `tilt` degrees off the vertical towards the wall; at the start it looks
// at the picture's centre (shifted by `offset`) from `height` above the
// floor, and it rises to `farHeight` at the far end. Tremor (from `seed`)
// moves it by up to about `tremorMetres` and turns it by up to about
// `tremorDegrees`; it fades in over the first `ramp` frames of the pan.
struct HandHeldPan {
  int hold = 30, out = 100, ramp = 12, dwell = 70, end = 60;
  double distance = 0.6;  // sideways, +x
  double height = 0.44, farHeight = 0.47, tilt = 30.0;
  Eigen::Vector3d offset = Eigen::Vector3d::Zero();
  unsigned seed = 1;
  double tremorMetres = 0.002, tremorDegrees = 0.2;
};

inline std::vector<ZEBVision::SE3d> handHeldPan(const HandHeldPan& p) {
  const double kPi = 3.14159265358979323846, deg = kPi / 180.0;
  const Eigen::Vector3d look(0.0, -std::sin(p.tilt * deg), std::cos(p.tilt * deg));
  const auto centreAt = [&](double s) -> Eigen::Vector3d {
    const double h = p.height + (p.farHeight - p.height) * s;
    return Eigen::Vector3d(p.distance * s, h * std::tan(p.tilt * deg), -h) + p.offset;
  };
  // Share of the way out after fraction t of the pan: constant acceleration
  // over the ramps, steady pace between.
  const double a = std::clamp(double(p.ramp) / std::max(p.out, 1), 1e-9, 0.5);
  const double peak = 1.0 / (1.0 - a);
  const auto travelled = [&](double t) {
    if (t < a) return peak * t * t / (2 * a);
    if (t > 1 - a) return 1.0 - peak * (1 - t) * (1 - t) / (2 * a);
    return peak * (t - a / 2);
  };
  // Tremor: per axis three sines of 0.7-3 Hz at 30 frames per second.
  std::mt19937 rng(p.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  struct Wave {
    double frequency, phase;
  };
  std::vector<std::vector<Wave>> waves(6);
  for (auto& axis : waves)
    for (int k = 0; k < 3; ++k) axis.push_back({0.7 + 2.3 * unit(rng), 2 * kPi * unit(rng)});
  const auto tremor = [&](int axis, int frame) {
    double sum = 0.0;
    for (const Wave& w : waves[std::size_t(axis)])
      sum += std::sin(2 * kPi * w.frequency * frame / 30.0 + w.phase);
    return sum / 3.0;
  };

  std::vector<ZEBVision::SE3d> path;
  const auto add = [&](double s, int moving) {
    const ZEBVision::SE3d steady =
        lookAtPose(centreAt(s), centreAt(s) + look, Eigen::Vector3d::UnitY());
    if (moving < 0) {
      path.push_back(steady);
      return;
    }
    const double fade = std::min(1.0, double(moving) / std::max(p.ramp, 1));
    const Eigen::Vector3d shift =
        fade * p.tremorMetres *
        Eigen::Vector3d(tremor(0, moving), tremor(1, moving), tremor(2, moving));
    const Eigen::Vector3d turn =
        fade * p.tremorDegrees * deg *
        Eigen::Vector3d(tremor(3, moving), tremor(4, moving), tremor(5, moving));
    const Eigen::Quaterniond q =
        turn.norm() > 0 ? Eigen::Quaterniond(Eigen::AngleAxisd(turn.norm(), turn.normalized()))
                        : Eigen::Quaterniond::Identity();
    // Turned about the camera centre, then moved.
    const Eigen::Quaterniond rotation = q * steady.rotation;
    const Eigen::Vector3d centre = centreAt(s) + shift;
    path.emplace_back(rotation, Eigen::Vector3d(-(rotation * centre)));
  };
  for (int i = 0; i < p.hold; ++i) add(0.0, -1);
  int moving = 0;
  for (int i = 1; i <= p.out; ++i) add(travelled(double(i) / p.out), moving++);
  for (int i = 0; i < p.dwell; ++i) add(1.0, moving++);
  for (int i = p.out - 1; i >= 0; --i) add(travelled(double(i) / p.out), moving++);
  for (int i = 0; i < p.end; ++i) add(0.0, moving++);
  return path;
}

// Frames of a path, each distinct pose rendered once (grey, 2 x 2 samples a
// pixel, pinhole rays), on `threads` threads.
struct PathFrames {
  std::vector<ZEBVision::GrayImage> images;  // one per distinct pose
  std::vector<std::size_t> frame;            // path index -> image
  const ZEBVision::GrayImage& operator[](std::size_t i) const { return images[frame[i]]; }
  std::size_t size() const { return frame.size(); }
};

inline PathFrames renderPathOnce(const SceneRays& rays, const std::vector<ZEBVision::SE3d>& path,
                                 const TexturedScene& scene, int threads = 3) {
  PathFrames frames;
  std::vector<std::size_t> first;  // path index of each distinct pose
  for (std::size_t i = 0; i < path.size(); ++i) {
    const bool same = i > 0 && path[i].translation == path[i - 1].translation &&
                      path[i].rotation.coeffs() == path[i - 1].rotation.coeffs();
    if (!same) first.push_back(i);
    frames.frame.push_back(first.size() - 1);
  }
  frames.images.resize(first.size());
  std::vector<std::thread> renderers;
  for (int t = 0; t < threads; ++t)
    renderers.emplace_back([&, t] {
      for (std::size_t k = std::size_t(t); k < first.size(); k += std::size_t(threads))
        frames.images[k] = renderScene(rays, path[first[k]], scene, false).image;
    });
  for (std::thread& t : renderers) t.join();
  return frames;
}

}  // namespace zebtest
