#pragma once
// Image sources, calibration files and recording.
//
// No call throws; failures return false and log one message (see Log.h).
// Call them from the thread that drives TrackingFramework::process.

#include <string>

#include "Export.h"
#include "Records.h"

namespace QUORVIX {
namespace TOOLS {

// Reads a calibration file (keys "Resolution", "FocalLength",
// "PrincipalPoint", "Distortion" at the top level or inside "Intrinsic", as
// a recording writes it) and checks it as setCameraCalibration does.
// `calibration` is written only on success. Needs no framework.
QUORVIX_API bool readCalibrationFile(const std::string& path, CameraCalibration& calibration);

}  // namespace TOOLS
}  // namespace QUORVIX
