#include "ZEBAPI/Private/SettingsValidation.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
// GCC 12 reports false maybe-uninitialized warnings inside <regex>.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include <fmt/format.h>

#include "ZEBAPI/Private/Logger.h"
#include "ZEBVision/Geometry/CameraIntrinsics.h"
#include "targets/TargetFileNames.h"
#include "config/FileSystem.h"
#include "config/FrameworkConfiguration.h"

namespace ZEBAPI {
namespace {

bool isExistingDirectory(const std::filesystem::path& path) {
  try {
    return ZEBVision::isDirectory(path);
  } catch (...) {
    return false;  // a folder we may not look into is as good as missing
  }
}

// Distortion as a real lens has it, over the image, in normalised
// coordinates: the map from ideal to distorted points is one-to-one (along
// each ray from the centre the distorted radius grows with the ideal one up to
// the farthest image corner, and the Jacobian of the full map, tangential
// terms included, stays positive: past a fold one pixel sees two directions),
// and it moves no point to more than kMaxDistortionScale times, or less than
// its inverse, its distance from the centre (k1 = 1e30 squeezes the whole
// image into a speck). Neither tracks. Empty for a real lens, else the reason.
std::string distortionFault(const QUORVIX::CameraCalibration& c) {
  const double* d = c.distortion;
  const double k1 = d[0], k2 = d[1], p1 = d[2], p2 = d[3], k3 = d[4];
  const std::string values = fmt::format(
      "Lens distortion k1 = {}, k2 = {}, p1 = {}, p2 = {}, k3 = {}", k1, k2, p1, p2, k3);
  for (int i = 0; i < 5; ++i)
    if (!std::isfinite(d[i])) return values + ": the coefficients must be finite numbers";
  const double maxScale = kMaxDistortionScale;
  auto scaleFault = [&](double r, double scale) {
    return fmt::format(
        "{}: it moves the point {:.3g} from the centre (normalised) to {:.3g} times that distance; "
        "a real lens keeps every point of the image within 1/{} to {} times",
        values, r, scale, maxScale, maxScale);
  };
  // The farthest image corner from the principal point, normalised.
  double corner = 0.0;
  for (const double u : {0.0, double(c.width)})
    for (const double v : {0.0, double(c.height)})
      corner = std::max(corner, std::hypot((u - c.cx) / c.fx, (v - c.cy) / c.fy));
  if (!(corner > 0.0) || !std::isfinite(corner)) return {};  // the focal check says why

  // Radial part, r growing in steps of corner / kRadialSteps until the
  // distorted radius reaches the corner: a scale within the bounds ends the
  // walk by r = corner * maxScale.
  constexpr int kRadialSteps = 1024;
  const double step = corner / kRadialSteps;
  double reach = 0.0;  // the ideal radius seen at the corner
  for (int i = 1; reach == 0.0; ++i) {
    const double r = step * i, s = r * r;
    const double rho = 1.0 + s * (k1 + s * (k2 + s * k3));
    const double slope = 1.0 + s * (3.0 * k1 + s * (5.0 * k2 + s * 7.0 * k3));
    if (!(rho <= maxScale && rho >= 1.0 / maxScale)) return scaleFault(r, rho);
    if (!(slope > 0.0))
      return fmt::format(
          "{}: the image folds: the distorted radius stops growing at {:.3g} (normalised), inside "
          "the image, whose farthest corner is at {:.3g}",
          values, r * rho, corner);
    if (r * rho >= corner) reach = r;
  }

  // The full map, tangential terms included, over the disk seen in the image.
  constexpr int kRings = 64, kAngles = 64;
  for (int i = 1; i <= kRings; ++i) {
    const double r = reach * i / kRings;
    for (int j = 0; j < kAngles; ++j) {
      const double angle = 2.0 * std::numbers::pi * j / kAngles;
      const double x = r * std::cos(angle), y = r * std::sin(angle), s = r * r;
      const double rho = 1.0 + s * (k1 + s * (k2 + s * k3));
      const double drho = 2.0 * k1 + s * (4.0 * k2 + s * 6.0 * k3);
      const double xd = x * rho + 2.0 * p1 * x * y + p2 * (s + 2.0 * x * x);
      const double yd = y * rho + p1 * (s + 2.0 * y * y) + 2.0 * p2 * x * y;
      const double scale = std::hypot(xd, yd) / r;
      if (!(scale <= maxScale && scale >= 1.0 / maxScale)) return scaleFault(r, scale);
      const double jxx = rho + x * x * drho + 2.0 * p1 * y + 6.0 * p2 * x;
      const double jxy = x * y * drho + 2.0 * p1 * x + 2.0 * p2 * y;
      const double jyy = rho + y * y * drho + 6.0 * p1 * y + 2.0 * p2 * x;
      if (!(jxx * jyy - jxy * jxy > 0.0))
        return fmt::format(
            "{}: the image folds at the ideal point ({:.3g}, {:.3g}) (normalised): the tangential "
            "terms turn the map over",
            values, x, y);
    }
  }
  return {};
}

}  // namespace

bool validateCameraCalibration(const QUORVIX::CameraCalibration& c) {
  auto& logger = Logger::instance();
  bool supported = false;
  for (const auto& [w, h] : SUPPORTED_RESOLUTIONS) supported |= (w == c.width && h == c.height);
  if (!supported) {
    std::string list;
    for (const auto& [w, h] : SUPPORTED_RESOLUTIONS)
      list += "[" + std::to_string(w) + "x" + std::to_string(h) + "] ";
    logger.log(MSG_UNSUPPORTED_RESOLUTION, c.width, c.height, list);
    return false;
  }
  // Written as "inside" tests so that NaN fails them too.
  const bool insideX = c.cx > 0.0 && c.cx < static_cast<double>(c.width);
  const bool insideY = c.cy > 0.0 && c.cy < static_cast<double>(c.height);
  if (!insideX || !insideY) {
    logger.log(MSG_PRINCIPAL_POINT_OUTSIDE, c.cx, c.cy);
    return false;
  }
  // The bounds of real lenses; templates are held to the same.
  if (!ZEBVision::plausibleFocalLengths(static_cast<double>(c.width), c.fx, c.fy)) {
    logger.log(MSG_INVALID_FOCAL_LENGTH, c.fx, c.fy);
    return false;
  }
  const std::string fault = distortionFault(c);
  if (!fault.empty()) {
    logger.log(MSG_REFUSAL_REASON, fault);
    logger.log(MSG_INVALID_DISTORTION);
    return false;
  }
  return true;
}

bool isValidTargetName(const std::string& name) {
  if (name.empty() || name.size() > kMaxTargetNameLength) return false;
  return std::regex_match(name, std::regex(TARGET_NAME_PATTERN, std::regex::ECMAScript));
}

bool validateAndApplySettings(const FacadeSettings& s, FrameworkConfiguration& config) {
  auto& logger = Logger::instance();
  const std::filesystem::path dataPath(s.targetDataPath);
  if (!isExistingDirectory(dataPath)) {
    logger.log(MSG_INVALID_TARGET_DATA_PATH, dataPath);
    return false;
  }
  if (s.targetNames.empty()) {
    logger.log(MSG_NO_TARGET_NAMES);
    return false;
  }
  if (s.targetNames.size() > static_cast<std::size_t>(kMaxTargets)) {
    logger.log(MSG_TOO_MANY_TARGETS, kMaxTargets);
    return false;
  }

  bool hasImage = false, hasQRCode = false, hasCAD = false, hasMap = false;
  for (const auto& name : s.targetNames) {
    switch (ZEBSDK::getTargetType(dataPath, name)) {
      case ZEBSDK::TARGET_TYPE_IMAGE:
        hasImage = true;
        break;
      case ZEBSDK::TARGET_TYPE_QRCODE:
        hasQRCode = true;
        break;
      case ZEBSDK::TARGET_TYPE_CAD:
        hasCAD = true;
        break;
      case ZEBSDK::TARGET_TYPE_MAP:
        hasMap = true;
        break;
      default:
        // A folder that is there but incomplete: which file is missing.
        if (const std::string missing = ZEBSDK::missingTargetFiles(dataPath, name);
            !missing.empty())
          logger.log(MSG_REFUSAL_REASON, missing);
        logger.log(MSG_TARGET_NOT_FOUND, name, dataPath);
        return false;
    }
  }
  if (hasCAD && s.targetNames.size() != 1) {
    logger.log(MessageRecord{3, 12005, "CAD only supports one target"});
    return false;
  }

  const bool is640x480 = s.calibration.width == 640 && s.calibration.height == 480;
  bool mapMode = false;
  if (s.mapTargetGenerationEnabled) {
    if (!is640x480) {
      logger.log(MSG_MAP_TARGET_RESOLUTION);
      return false;
    }
    if (s.targetNames.size() != 1 || !hasImage) {
      logger.log(MSG_MAP_RECORDING_ONE_IMAGE_TARGET);
      return false;
    }
    if (!isValidTargetName(s.mapTargetName)) {
      logger.log(MSG_INVALID_MAP_TARGET_NAME);
      return false;
    }
    config.configMapTargetRecorderTargetName.current = s.mapTargetName;
    if (!isExistingDirectory(s.mapTargetPath)) {
      logger.log(MSG_MAP_TARGET_FOLDER_MISSING);
      return false;
    }
    const ZEBSDK::TargetType existing = ZEBSDK::getTargetType(s.mapTargetPath, s.mapTargetName);
    if (existing != ZEBSDK::TARGET_TYPE_NONE && existing != ZEBSDK::TARGET_TYPE_MAP) {
      logger.log(MSG_MAP_TARGET_NAME_TAKEN, s.mapTargetName,
                 std::filesystem::path(s.mapTargetPath));
      return false;
    }
    config.configMapTargetRecorderOutputPath.current = s.mapTargetPath;
    config.configMapTargetRecorderEnabled.current = true;
    mapMode = true;
  } else if (hasMap) {
    if (!is640x480) {
      logger.log(MSG_MAP_TARGET_RESOLUTION);
      return false;
    }
    mapMode = true;
  }
  if (mapMode && s.targetNames.size() > static_cast<std::size_t>(kMaxTargetsWithMap)) {
    logger.log(MSG_TOO_MANY_MAP_TARGETS, kMaxTargetsWithMap);
    return false;
  }

  config.configTargetPath.current = s.targetDataPath;
  config.configTargetNames.current = s.targetNames;
  config.calibrationPath.current = "";
  config.configSequencePlayMode.current = "";
  config.configSequenceImagePath.current = "";
  config.configSequenceImageResolution.current = "";
  config.configSequenceLoopEnabled.current = true;
  config.configDebugEnabled.current = false;
  config.detectThreadedMode.current = true;
  config.detectSinkNodeEnabled.current = false;
  config.trackerSinkNodeEnabled.current = false;
  config.detectImageTargetEnabled.current = hasImage;
  config.trackerImageTargetEnabled.current = hasImage;
  config.detectQRCodeEnabled.current = hasQRCode;
  config.trackerQRCodeTargetEnabled.current = hasQRCode;
  config.detectCADTargetEnabled.current = hasCAD;
  config.trackerCADTargetEnabled.current = hasCAD;
  config.configExtendedTrackerEnabled.current = mapMode;
  config.configMapTargetTrackerEnabled.current = hasMap;
  config.trackerPoseSmootherEnabled.current = !mapMode && !hasCAD;
  return true;
}

}  // namespace ZEBAPI
