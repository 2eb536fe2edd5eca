#pragma once
// Test support: renders a planar image target into a camera frame for a
// known pose (target coordinates to camera), bilinear and 2 x 2 supersampled,
// through the camera's lens model. Picture pixel p of the target image (pixel
// centres at integers) lies at leftTop + (p + 1/2) * factor on the plane z = 0.
// Outside the target the background image (stretched over the frame) or a
// constant grey shows.

#include <cmath>
#include <cstdint>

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

inline ZEBVision::GrayImage renderTarget(const PlanarTarget& target,
                                         const ZEBVision::CameraRadTan& camera,
                                         const ZEBVision::SE3<double>& pose,
                                         const ZEBVision::GrayImage& background = {},
                                         std::uint8_t backgroundGrey = 110) {
  ZEBVision::GrayImage out(camera.width, camera.height);
  const Eigen::Matrix3d Rt = pose.rotationMatrix().transpose();
  const Eigen::Vector3d centre = -(Rt * pose.translation);
  for (int v = 0; v < camera.height; ++v)
    for (int u = 0; u < camera.width; ++u) {
      double sum = 0.0;
      for (int s = 0; s < 4; ++s) {
        const double pu = u + ((s & 1) ? 0.25 : -0.25), pv = v + ((s & 2) ? 0.25 : -0.25);
        const Eigen::Vector2d n = camera.undistort(pu, pv);
        const Eigen::Vector3d d = Rt * Eigen::Vector3d(n.x(), n.y(), 1.0);
        const double lambda = -centre.z() / d.z();
        bool inside = false;
        double value = 0.0;
        if (lambda > 0.0) {
          const Eigen::Vector3d p = centre + lambda * d;
          const double x = (p.x() - target.leftTop.x()) / target.factor.x() - 0.5;
          const double y = (p.y() - target.leftTop.y()) / target.factor.y() - 0.5;
          value = sampleBilinear(target.image, x, y, inside);
        }
        if (!inside) {
          if (background.empty()) {
            value = backgroundGrey;
          } else {
            bool in = false;
            value = sampleBilinear(background, pu * (background.width() - 1.0) / camera.width,
                                   pv * (background.height() - 1.0) / camera.height, in);
          }
        }
        sum += value;
      }
      out(u, v)[0] = static_cast<std::uint8_t>(std::lround(sum / 4.0));
    }
  return out;
}

}  // namespace zebtest
