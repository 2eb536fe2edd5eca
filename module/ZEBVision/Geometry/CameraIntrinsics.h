#pragma once
// A pinhole camera in single precision, as the CAD detector, the template
// trainer and the off-screen renderers take it: image size, focal lengths
// with their inverses, principal point and K (fx 0 cx / 0 fy cy / 0 0 1,
// Eigen's column-major storage). Plain value; fromPinhole computes the
// derived members in float.
//
// plausibleFocalLengths: focal lengths a real lens has in an image `width`
// pixels wide, the one rule for calibrations and training cameras: fx from
// a quarter of the width (a fisheye of more than 180 degrees calibrated as a
// pinhole) to 6 widths (a lens of about 10 degrees across), fx / fy from 1/2
// to 2. False for NaN.

#include <cstdint>

#include <Eigen/Core>

namespace ZEBVision {

struct CameraIntrinsics {
  std::int32_t width = 0;
  std::int32_t height = 0;
  float fx = 0.0f;
  float fy = 0.0f;
  float invFx = 0.0f;
  float invFy = 0.0f;
  float cx = 0.0f;
  float cy = 0.0f;
  Eigen::Matrix3f K = Eigen::Matrix3f::Zero();

  static CameraIntrinsics fromPinhole(std::int32_t width, std::int32_t height, float fx, float fy,
                                      float cx, float cy) {
    CameraIntrinsics c;
    c.width = width;
    c.height = height;
    c.fx = fx;
    c.fy = fy;
    c.invFx = 1.0f / fx;
    c.invFy = 1.0f / fy;
    c.cx = cx;
    c.cy = cy;
    c.K << fx, 0.0f, cx, 0.0f, fy, cy, 0.0f, 0.0f, 1.0f;
    return c;
  }
};

inline constexpr double kMinFocalPerWidth = 0.25;
inline constexpr double kMaxFocalPerWidth = 6.0;
inline constexpr double kMaxFocalAspect = 2.0;  // fx / fy and fy / fx

// Written as "inside" tests so that NaN fails them.
inline bool plausibleFocalLengths(double width, double fx, double fy) {
  return fx >= kMinFocalPerWidth * width && fx <= kMaxFocalPerWidth * width && fy > 0.0 &&
         fx / fy >= 1.0 / kMaxFocalAspect && fx / fy <= kMaxFocalAspect;
}

}  // namespace ZEBVision
