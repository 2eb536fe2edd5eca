#pragma once
// Internal values as public records: the framework's per-target result,
// and a camera model as its calibration.
//
// The public camera frame is the tracker's with y and z reversed
// (F = diag(1, -1, -1)): translation F t; rotation F R F for image, QR-code
// and map targets, F R for CAD targets, whose model axes stay as they are.
// R is the matrix of the result's quaternion as stored (not renormalised).
// Status becomes 1 for any non-zero status.

#include <string>

#include "ZEBAPI/Public/Records.h"
#include "capture/ImageSource.h"

namespace ZEBSDK {
struct TargetResult;
}  // namespace ZEBSDK

namespace ZEBAPI {

QUORVIX::ObjectTrackResult toPublicResult(const std::string& name,
                                          const ZEBSDK::TargetResult& result);
QUORVIX::CameraCalibration calibrationOf(const QUORVIX::ImageSource::CameraModel& camera);

}  // namespace ZEBAPI
