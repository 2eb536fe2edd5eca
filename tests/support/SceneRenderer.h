#pragma once
// Synthetic camera frames of a flat picture for the image-target tests: the
// picture seen from a known pose over a background photograph.
//
// The picture lies in the plane z = 0 of its own frame: pixel p (centres at
// integers) at leftTop + (p + 1/2) · factor, x right, y down, z into the
// picture. renderTargetView draws it through an undistorted pinhole camera
// (the camera's distortion is ignored) with `pose` taking picture-plane
// points into the camera frame, sampling 2 x 2 points per frame pixel with
// bilinear interpolation; where a sample misses the picture (or the plane is
// behind the camera) it takes the background pixel, the photograph stretched
// over the whole frame (fitBackground). Frame pixel centres are at integers, as the corner extractor
// reads them. renderTargetViewThroughLens draws the same through the lens model.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include "ZEBVision/Geometry/Camera.h"
#include "ZEBVision/Geometry/SE3.h"
#include "ZEBVision/Image/Image.h"
#include "ZEBVision/Image/ImageOP.h"

namespace zebtest {

struct PlanarPicture {
  ZEBVision::GrayImage image;
  Eigen::Vector2d leftTop = Eigen::Vector2d::Zero();
  Eigen::Vector2d factor = Eigen::Vector2d::Ones();  // plane units per pixel
};

// Bilinear read at (x, y), clamped to the image.
inline double sampleBilinear(const ZEBVision::GrayImage& image, double x, double y) {
  const double mx = double(image.width() - 1), my = double(image.height() - 1);
  x = std::clamp(x, 0.0, mx);
  y = std::clamp(y, 0.0, my);
  const auto x0 = static_cast<std::int32_t>(x), y0 = static_cast<std::int32_t>(y);
  const std::int32_t x1 = std::min(x0 + 1, image.width() - 1);
  const std::int32_t y1 = std::min(y0 + 1, image.height() - 1);
  const double fx = x - x0, fy = y - y0;
  const double a = image(x0, y0)[0] + (image(x1, y0)[0] - image(x0, y0)[0]) * fx;
  const double b = image(x0, y1)[0] + (image(x1, y1)[0] - image(x0, y1)[0]) * fx;
  return a + (b - a) * fy;
}

// The background photograph resized to the frame.
inline ZEBVision::GrayImage fitBackground(const ZEBVision::GrayImage& photo, std::int32_t width,
                                          std::int32_t height) {
  ZEBVision::GrayImage out(width, height);
  ZEBVision::resizeBilinear(photo, out);
  return out;
}

// `background` must have the camera's size.
inline ZEBVision::GrayImage renderTargetView(const ZEBVision::CameraRadTan& camera,
                                             const ZEBVision::SE3d& pose,
                                             const PlanarPicture& picture,
                                             const ZEBVision::GrayImage& background) {
  const std::int32_t W = camera.width, H = camera.height;
  ZEBVision::GrayImage frame(W, H);
  // Frame pixel -> picture pixel is one homography: K [r1 r2 t] maps the
  // plane to pixels, the picture rule maps picture pixels to the plane.
  const Eigen::Matrix3d R = pose.rotationMatrix();
  Eigen::Matrix3d planeToPixel;
  planeToPixel.col(0) = R.col(0);
  planeToPixel.col(1) = R.col(1);
  planeToPixel.col(2) = pose.translation;
  planeToPixel = camera.K * planeToPixel;
  Eigen::Matrix3d pictureToPlane;
  pictureToPlane << picture.factor.x(), 0.0, picture.leftTop.x() + 0.5 * picture.factor.x(), 0.0,
      picture.factor.y(), picture.leftTop.y() + 0.5 * picture.factor.y(), 0.0, 0.0, 1.0;
  const Eigen::Matrix3d G = (planeToPixel * pictureToPlane).inverse();
  // w is 1 / depth of the plane point a pixel sees: positive in front.
  const double pw = picture.image.width(), ph = picture.image.height();
  // Pixels away from the picture's projected outline only copy the background
  // (all of them when a corner is not in front of the camera).
  std::int32_t bx0 = 0, by0 = 0, bx1 = W - 1, by1 = H - 1;
  {
    const Eigen::Matrix3d M = planeToPixel * pictureToPlane;
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    bool allInFront = true;
    for (const Eigen::Vector2d& c : {Eigen::Vector2d(-0.5, -0.5), Eigen::Vector2d(pw - 0.5, -0.5),
                                     Eigen::Vector2d(pw - 0.5, ph - 0.5),
                                     Eigen::Vector2d(-0.5, ph - 0.5)}) {
      const Eigen::Vector3d q = M * c.homogeneous();
      if (!(q.z() > 0)) allInFront = false;
      x0 = std::min(x0, q.x() / q.z()), x1 = std::max(x1, q.x() / q.z());
      y0 = std::min(y0, q.y() / q.z()), y1 = std::max(y1, q.y() / q.z());
    }
    if (allInFront) {
      bx0 = std::int32_t(std::clamp(std::floor(x0) - 1, 0.0, double(W)));
      by0 = std::int32_t(std::clamp(std::floor(y0) - 1, 0.0, double(H)));
      bx1 = std::int32_t(std::clamp(std::ceil(x1) + 1, -1.0, double(W - 1)));
      by1 = std::int32_t(std::clamp(std::ceil(y1) + 1, -1.0, double(H - 1)));
    }
  }
  static constexpr double kOffsets[2] = {-0.25, 0.25};
  for (std::int32_t v = 0; v < H; ++v) {
    std::uint8_t* row = reinterpret_cast<std::uint8_t*>(frame.row(v));
    for (std::int32_t u = 0; u < W; ++u) {
      if (v < by0 || v > by1 || u < bx0 || u > bx1) {
        row[u] = background(u, v)[0];
        continue;
      }
      double sum = 0.0;
      for (const double dy : kOffsets)
        for (const double dx : kOffsets) {
          const double su = u + dx, sv = v + dy;
          const double w = G(2, 0) * su + G(2, 1) * sv + G(2, 2);
          const double x = (G(0, 0) * su + G(0, 1) * sv + G(0, 2)) / w;
          const double y = (G(1, 0) * su + G(1, 1) * sv + G(1, 2)) / w;
          if (w > 0 && x >= -0.5 && y >= -0.5 && x <= pw - 0.5 && y <= ph - 0.5)
            sum += sampleBilinear(picture.image, x, y);
          else
            sum += background(u, v)[0];  // the stretched photograph is smooth at this scale
        }
      row[u] = static_cast<std::uint8_t>(std::clamp(sum / 4.0 + 0.5, 0.0, 255.0));
    }
  }
  return frame;
}

// The same view through the camera's lens model: the undistorted viewing
// rays of the 2 x 2 samples of every pixel are made once per camera
// (makeCameraRays) and intersected with the plane per frame.
struct CameraRays {
  std::int32_t width = 0, height = 0;
  std::vector<Eigen::Vector2d> rays;  // 4 per pixel, row-major
};

inline CameraRays makeCameraRays(const ZEBVision::CameraRadTan& camera) {
  CameraRays r;
  r.width = camera.width;
  r.height = camera.height;
  r.rays.reserve(std::size_t(camera.width) * std::size_t(camera.height) * 4);
  for (std::int32_t v = 0; v < camera.height; ++v)
    for (std::int32_t u = 0; u < camera.width; ++u)
      for (const double dy : {-0.25, 0.25})
        for (const double dx : {-0.25, 0.25}) r.rays.push_back(camera.undistort(u + dx, v + dy));
  return r;
}

// `background` must have the camera's size.
inline ZEBVision::GrayImage renderTargetViewThroughLens(const CameraRays& rays,
                                                        const ZEBVision::SE3d& pose,
                                                        const PlanarPicture& picture,
                                                        const ZEBVision::GrayImage& background) {
  ZEBVision::GrayImage frame(rays.width, rays.height);
  const Eigen::Matrix3d Rt = pose.rotationMatrix().transpose();
  const Eigen::Vector3d c = -(Rt * pose.translation);  // camera centre on the picture's frame
  const double pw = picture.image.width(), ph = picture.image.height();
  const Eigen::Vector2d* ray = rays.rays.data();
  for (std::int32_t v = 0; v < rays.height; ++v) {
    std::uint8_t* row = reinterpret_cast<std::uint8_t*>(frame.row(v));
    for (std::int32_t u = 0; u < rays.width; ++u) {
      double sum = 0.0;
      for (int s = 0; s < 4; ++s, ++ray) {
        const double rx = ray->x(), ry = ray->y();
        const double dx = Rt(0, 0) * rx + Rt(0, 1) * ry + Rt(0, 2);
        const double dy = Rt(1, 0) * rx + Rt(1, 1) * ry + Rt(1, 2);
        const double dz = Rt(2, 0) * rx + Rt(2, 1) * ry + Rt(2, 2);
        const double lambda = -c.z() / dz;
        const double x = (c.x() + lambda * dx - picture.leftTop.x()) / picture.factor.x() - 0.5;
        const double y = (c.y() + lambda * dy - picture.leftTop.y()) / picture.factor.y() - 0.5;
        if (lambda > 0 && x >= -0.5 && y >= -0.5 && x <= pw - 0.5 && y <= ph - 0.5)
          sum += sampleBilinear(picture.image, x, y);
        else
          sum += background(u, v)[0];
      }
      row[u] = static_cast<std::uint8_t>(std::clamp(sum / 4.0 + 0.5, 0.0, 255.0));
    }
  }
  return frame;
}

// A view of a target centred near the optical axis: distance in [dMin, dMax],
// the target tilted by up to maxTilt (radians) about a random axis in its
// plane, any roll, the centre moved sideways by up to `shift` of the distance.
inline ZEBVision::SE3d randomTargetPose(std::mt19937& rng, double dMin, double dMax,
                                        double maxTilt, double shift) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double kPi = 3.14159265358979323846;
  const double distance = dMin + (dMax - dMin) * unit(rng);
  const double tilt = maxTilt * unit(rng);
  const double axisAngle = 2 * kPi * unit(rng);
  const double roll = 2 * kPi * unit(rng);
  const Eigen::Vector3d axis(std::cos(axisAngle), std::sin(axisAngle), 0.0);
  const Eigen::Quaterniond q = Eigen::Quaterniond(Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ())) *
                               Eigen::Quaterniond(Eigen::AngleAxisd(tilt, axis));
  const Eigen::Vector3d t(shift * distance * (2 * unit(rng) - 1),
                          shift * distance * (2 * unit(rng) - 1), distance);
  return ZEBVision::SE3d(q.normalized(), t);
}

// Rotation error (radians) and translation error as a share of the distance.
inline std::pair<double, double> poseError(const ZEBVision::SE3d& estimate,
                                           const ZEBVision::SE3d& truth) {
  const double angle = estimate.rotation.normalized().angularDistance(truth.rotation.normalized());
  const double share = (estimate.translation - truth.translation).norm() / truth.translation.norm();
  return {angle, share};
}

}  // namespace zebtest
