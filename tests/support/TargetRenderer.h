#pragma once
// Test support: renders a planar image target into a camera frame for a
// known pose (target coordinates to camera), bilinear and 2 x 2 supersampled,
// through the camera's lens model. Picture pixel p of the target image (pixel
// centres at integers) lies at leftTop + (p + 1/2) * factor on the plane z = 0.
// Outside the target the background image (stretched over the frame) or a
// constant grey shows.

#include <cmath>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "ZEBVision/Geometry/Camera.h"
#include "ZEBVision/Geometry/SE3.h"
#include "ZEBVision/Image/Image.h"

namespace zebtest {

struct PlanarTarget {
  ZEBVision::GrayImage image;
  Eigen::Vector2d leftTop = Eigen::Vector2d::Zero();
  Eigen::Vector2d factor = Eigen::Vector2d::Ones();  // metres per picture pixel
};

inline double sampleBilinear(const ZEBVision::GrayImage& img, double x, double y, bool& inside) {
  inside = x >= 0.0 && y >= 0.0 && x < img.width() - 1 && y < img.height() - 1;
  if (!inside) return 0.0;
  const int xi = int(x), yi = int(y);
  const double fx = x - xi, fy = y - yi;
  return (1 - fx) * (1 - fy) * img(xi, yi)[0] + fx * (1 - fy) * img(xi + 1, yi)[0] +
         (1 - fx) * fy * img(xi, yi + 1)[0] + fx * fy * img(xi + 1, yi + 1)[0];
}

// Undistorted viewing rays (x, y, 1) of the 2 x 2 subsamples of every pixel;
// made once per camera so that frames only intersect them with the plane.
struct CameraRays {
  int width = 0, height = 0;
  std::vector<Eigen::Vector2d> rays;  // 4 per pixel, row-major
};

inline CameraRays makeCameraRays(const ZEBVision::CameraRadTan& camera) {
  CameraRays r;
  r.width = camera.width;
  r.height = camera.height;
  r.rays.reserve(std::size_t(camera.width) * camera.height * 4);
  for (int v = 0; v < camera.height; ++v)
    for (int u = 0; u < camera.width; ++u)
      for (int s = 0; s < 4; ++s)
        r.rays.push_back(camera.undistort(u + ((s & 1) ? 0.25 : -0.25), v + ((s & 2) ? 0.25 : -0.25)));
  return r;
}

inline ZEBVision::GrayImage renderTarget(const PlanarTarget& target, const CameraRays& rays,
                                         const ZEBVision::SE3<double>& pose,
                                         const ZEBVision::GrayImage& background = {},
                                         std::uint8_t backgroundGrey = 110) {
  ZEBVision::GrayImage out(rays.width, rays.height);
  const Eigen::Matrix3d Rt = pose.rotationMatrix().transpose();
  const Eigen::Vector3d centre = -(Rt * pose.translation);
  const Eigen::Vector2d* ray = rays.rays.data();
  for (int v = 0; v < rays.height; ++v)
    for (int u = 0; u < rays.width; ++u) {
      double sum = 0.0;
      for (int s = 0; s < 4; ++s, ++ray) {
        // Plain doubles: this loop dominates the tests that render sequences.
        const double rx = ray->x(), ry = ray->y();
        const double dx = Rt(0, 0) * rx + Rt(0, 1) * ry + Rt(0, 2);
        const double dy = Rt(1, 0) * rx + Rt(1, 1) * ry + Rt(1, 2);
        const double dz = Rt(2, 0) * rx + Rt(2, 1) * ry + Rt(2, 2);
        const double lambda = -centre.z() / dz;
        bool inside = false;
        double value = 0.0;
        if (lambda > 0.0) {
          const double x = (centre.x() + lambda * dx - target.leftTop.x()) / target.factor.x() - 0.5;
          const double y = (centre.y() + lambda * dy - target.leftTop.y()) / target.factor.y() - 0.5;
          value = sampleBilinear(target.image, x, y, inside);
        }
        if (!inside) {
          if (background.empty()) {
            value = backgroundGrey;
          } else {
            const double pu = u + ((s & 1) ? 0.25 : -0.25), pv = v + ((s & 2) ? 0.25 : -0.25);
            bool in = false;
            value = sampleBilinear(background, pu * (background.width() - 1.0) / rays.width,
                                   pv * (background.height() - 1.0) / rays.height, in);
          }
        }
        sum += value;
      }
      out(u, v)[0] = static_cast<std::uint8_t>(std::lround(sum / 4.0));
    }
  return out;
}

inline ZEBVision::GrayImage renderTarget(const PlanarTarget& target,
                                         const ZEBVision::CameraRadTan& camera,
                                         const ZEBVision::SE3<double>& pose,
                                         const ZEBVision::GrayImage& background = {},
                                         std::uint8_t backgroundGrey = 110) {
  return renderTarget(target, makeCameraRays(camera), pose, background, backgroundGrey);
}

}  // namespace zebtest
