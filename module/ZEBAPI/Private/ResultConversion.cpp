/*
 * Builds public records by value from internal ones, keeping no state and checking no input. A
 * pose goes from quaternion to matrix, then takes its axis flips element by element.
 */
#include "ZEBAPI/Private/ResultConversion.h"

#include "ZEBSDK/ObjectTracker/Framework/TargetResult.h"
#include "targets/TargetType.h"

namespace ZEBAPI {

QUORVIX::ObjectTrackResult toPublicResult(const std::string& name, const ZEBSDK::TargetResult& r) {
  QUORVIX::ObjectTrackResult out;
  out.targetName = name;
  out.targetType = r.targetType;
  out.status = r.status != 0 ? 1 : 0;
  out.frameId = r.frameId.value;
  const auto& q = r.pose.rotation;
  const double x = q.x(), y = q.y(), z = q.z(), w = q.w();
  const double m[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                          {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                          {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
  // Scaling row i by f[i] and column j by f[j] equals multiplying by the diagonal matrix on the
  // left and right. Element [1][2] therefore keeps its sign for an image target (-1 * -1) but is
  // negated for a CAD target, which skips the column factor.
  const double f[3] = {1.0, -1.0, -1.0};
  const bool cad = r.targetType == ZEBSDK::TARGET_TYPE_CAD;
  for (int i = 0; i < 3; ++i) {
    out.translation[i] = f[i] * r.pose.translation[i];
    for (int j = 0; j < 3; ++j) out.rotation[i][j] = f[i] * m[i][j] * (cad ? 1.0 : f[j]);
  }
  return out;
}

QUORVIX::CameraCalibration calibrationOf(const QUORVIX::ImageSource::CameraModel& camera) {
  QUORVIX::CameraCalibration c;
  c.width = camera.width;
  c.height = camera.height;
  c.fx = camera.focal.x();
  c.fy = camera.focal.y();
  c.cx = camera.principalPoint.x();
  c.cy = camera.principalPoint.y();
  for (int i = 0; i < 5; ++i) c.distortion[i] = camera.distortion.coefficients[i];
  return c;
}

}  // namespace ZEBAPI
