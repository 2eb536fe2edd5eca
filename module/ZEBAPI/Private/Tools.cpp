#include "ZEBAPI/Public/Tools.h"

#include "ZEBAPI/Private/Logger.h"
#include "ZEBAPI/Private/SettingsValidation.h"
#include "capture/CalibrationFile.h"
#include "config/FileSystem.h"

namespace QUORVIX {
namespace TOOLS {
namespace {

using ZEBAPI::Logger;

bool isRegularFileNoThrow(const std::string& path) {
  try {
    return ZEBVision::isRegularFile(path);
  } catch (...) {
    return false;  // a path that may not be looked at is no readable file
  }
}

}  // namespace

bool readCalibrationFile(const std::string& path, CameraCalibration& calibration) {
  try {
    auto& logger = Logger::instance();
    logger.log(ZEBAPI::MSG_LOADING_CALIBRATION_FILE, path);
    if (!isRegularFileNoThrow(path)) {
      logger.log(ZEBAPI::MSG_CALIBRATION_FILE_MISSING, path);
      return false;
    }
    ImageSource::CameraModel camera;
    bool loaded = false;
    try {
      loaded = loadCameraFromCalibrationFile(path, camera);
    } catch (...) {
      loaded = false;
    }
    if (!loaded) {
      logger.log(ZEBAPI::MSG_CALIBRATION_FILE_UNREADABLE, path);
      return false;
    }
    CameraCalibration read;
    read.width = camera.width;
    read.height = camera.height;
    read.fx = camera.focal.x();
    read.fy = camera.focal.y();
    read.cx = camera.principalPoint.x();
    read.cy = camera.principalPoint.y();
    for (int i = 0; i < 5; ++i) read.distortion[i] = camera.distortion.coefficients[i];
    if (!ZEBAPI::validateCameraCalibration(read)) return false;
    calibration = read;
    return true;
  } catch (...) {
    try {
      Logger::instance().log(ZEBAPI::MSG_CALIBRATION_FILE_UNREADABLE, path);
    } catch (...) {
    }
    return false;
  }
}

}  // namespace TOOLS
}  // namespace QUORVIX
