#pragma once
// Synthetic camera frames of a CAD model for the edge-tracker tests: the
// mesh drawn at a known pose by the library's mesh renderer (the hidden GL
// context, Mesa under the test display) over a background photograph, with
// seeded Gaussian noise.
//
// The mesh is drawn flat shaded: an unwelded copy (three corners of its own
// per triangle) whose corners carry the grey of their face lit by a fixed
// light in model coordinates, so that creases show as grey steps. Pixels the
// mesh does not cover show the photograph stretched over the frame.
// Construct and render on one thread at a time; needs an X display.
//
// orbitPoses: the camera poses of a smooth orbit around a point, for the
// edge-tracker sequence test and benchmark.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "ZEBVision/Geometry/CameraIntrinsics.h"
#include "ZEBVision/Geometry/SE3.h"
#include "ZEBVision/Image/Image.h"
#include "ZEBVision/Image/ImageOP.h"
#include "ZEBVision/Renderer/MeshModel.h"
#include "ZEBVision/Renderer/OpenGL/MeshToImageRenderer.h"
#include "tests/support/ImageTestHelpers.h"

namespace zebtest {

// The unwelded, flat-shaded copy of `mesh` (its texture dropped).
inline std::shared_ptr<ZEBVision::MeshModel> flatShadedCopy(const ZEBVision::MeshModel& mesh,
                                                            const Eigen::Vector3f& lightDirection) {
  auto copy = std::make_shared<ZEBVision::MeshModel>(mesh);
  copy->vertices.clear();
  copy->indices.clear();
  const Eigen::Vector3f light = lightDirection.normalized();
  for (std::size_t f = 0; f + 2 < mesh.indices.size(); f += 3) {
    const Eigen::Vector3f& a = mesh.vertices[mesh.indices[f]].position;
    const Eigen::Vector3f& b = mesh.vertices[mesh.indices[f + 1]].position;
    const Eigen::Vector3f& c = mesh.vertices[mesh.indices[f + 2]].position;
    Eigen::Vector3f normal = (b - a).cross(c - a);
    if (normal.norm() > 0.0f) normal.normalize();
    // Ambient plus two-sided diffuse, so that no face turns black.
    const float grey = 0.25f + 0.7f * std::abs(normal.dot(light));
    for (const Eigen::Vector3f* p : {&a, &b, &c}) {
      ZEBVision::MeshModel::Vertex v;
      v.position = *p;
      v.normal = normal;
      v.color = Eigen::Vector4f(grey, grey, grey, 1.0f);
      copy->indices.push_back(static_cast<std::uint32_t>(copy->vertices.size()));
      copy->vertices.push_back(v);
    }
  }
  copy->hasColor = true;
  copy->hasTexture = false;
  copy->meshParts.assign(
      1, ZEBVision::MeshModel::MeshPart{0, static_cast<std::uint32_t>(copy->indices.size()), {}});
  return copy;
}

class MeshScene {
 public:
  MeshScene(const ZEBVision::MeshModel& mesh, const ZEBVision::CameraIntrinsics& camera,
            const ZEBVision::GrayImage& photograph,
            const Eigen::Vector3f& lightDirection = Eigen::Vector3f(0.3f, -0.5f, -0.8f))
      : mRenderer(camera, flatShadedCopy(mesh, lightDirection)),
        mBackground(ZEBVision::test::bilinearReference(photograph, {camera.width, camera.height})) {
  }

  bool ready() const { return mRenderer.isInitialized(); }

  // The frame of `pose` (model to camera); noise of standard deviation
  // `noiseSigma` grey levels from `seed`.
  ZEBVision::GrayImage render(const ZEBVision::SE3<float>& pose, double noiseSigma,
                              std::uint32_t seed) {
    mRenderer.render(pose);
    const ZEBVision::RGBAImage& colour = mRenderer.getImage();
    const auto& depth = mRenderer.depthImage();
    ZEBVision::GrayImage frame(mBackground.width(), mBackground.height());
    std::mt19937 engine(seed);
    std::normal_distribution<double> noise(0.0, noiseSigma);
    for (std::int32_t y = 0; y < frame.height(); ++y)
      for (std::int32_t x = 0; x < frame.width(); ++x) {
        const double base = depth(x, y)[0] > 0.0f ? colour(x, y)[0] : mBackground(x, y)[0];
        const double value = noiseSigma > 0.0 ? base + noise(engine) : base;
        frame(x, y)[0] = static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
      }
    return frame;
  }

 private:
  ZEBVision::OpenGL::MeshToImageRenderer mRenderer;
  ZEBVision::GrayImage mBackground;
};

// Model-to-camera pose of a camera at `eye` looking at `target`, the model's
// +y up in the picture.
inline ZEBVision::SE3<float> lookAt(const Eigen::Vector3f& eye, const Eigen::Vector3f& target) {
  const Eigen::Vector3f forward = (target - eye).normalized();
  const Eigen::Vector3f right = forward.cross(Eigen::Vector3f::UnitY()).normalized();
  const Eigen::Vector3f down = forward.cross(right);
  Eigen::Matrix3f R;
  R.row(0) = right;
  R.row(1) = down;
  R.row(2) = forward;
  return ZEBVision::SE3<float>(Eigen::Quaternionf(R).normalized(), -(R * eye));
}

// `frames` poses looking at `centre`, moving away from 0.35 m to 0.5 m
// (half a cosine), turning 1 rad about the model's +y and rising from 26 to
// 34 degrees above its horizon and back.
inline std::vector<ZEBVision::SE3<float>> orbitPoses(const Eigen::Vector3f& centre, int frames) {
  std::vector<ZEBVision::SE3<float>> poses;
  for (int k = 0; k < frames; ++k) {
    const float s = frames > 1 ? float(k) / float(frames - 1) : 0.0f;
    const float pi = 3.14159265f;
    const float distance = 0.425f - 0.075f * std::cos(pi * s);
    const float azimuth = 0.2f + 1.0f * s, elevation = 0.45f + 0.15f * std::sin(pi * s);
    const Eigen::Vector3f eye =
        centre + distance * Eigen::Vector3f(std::cos(elevation) * std::sin(azimuth),
                                            std::sin(elevation),
                                            std::cos(elevation) * std::cos(azimuth));
    poses.push_back(lookAt(eye, centre));
  }
  return poses;
}

}  // namespace zebtest
