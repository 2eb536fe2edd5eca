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

// Distortion as a real lens has it, in the part of the picture every
// calibration covers: the points of the image within half its short side of
// the principal point (a calibration is fitted where its pattern was seen,
// and its polynomial often turns over in the corners, where nothing is asked
// of it). Clipped to the image, that part keeps at least a quarter of its disc
// however near a border the principal point lies; with the principal point in
// the middle it is the circle inscribed in the image, and a lens accepted
// there is accepted at any principal point, which only clips the part.
// Along each ray from the centre, over the ideal points whose picture lies in
// that part, the map from ideal to distorted points must not fold (its
// Jacobian, tangential terms included, stays positive: past a fold one pixel
// sees two directions) and must move no point to more than
// kMaxDistortionScale times, or less than its inverse, its distance from the
// centre (k1 = 1e30 squeezes the picture into a speck). Empty for a real
// lens, else the reason.
std::string distortionFault(const QUORVIX::CameraCalibration& c) {
  const double* d = c.distortion;
  const double k1 = d[0], k2 = d[1], p1 = d[2], p2 = d[3], k3 = d[4];
  const std::string values = fmt::format(
      "Lens distortion k1 = {}, k2 = {}, p1 = {}, p2 = {}, k3 = {}", k1, k2, p1, p2, k3);
  for (int i = 0; i < 5; ++i)
    if (!std::isfinite(d[i])) return values + ": the coefficients must be finite numbers";
  // The part's radius in pixels; the earlier checks hold the principal point
  // inside the image and the focal lengths finite and positive.
  const double width = c.width, height = c.height;
  const double radius = 0.5 * std::min(width, height);
  const double maxScale = kMaxDistortionScale;
  auto judged = [&](double dx, double dy) {
    const double x = c.cx + dx, y = c.cy + dy;
    return std::hypot(dx, dy) < radius && x > 0.0 && x < width && y > 0.0 && y < height;
  };

  enum class Event { None, Leaves, Scale, Fold };
  struct Probe {
    Event event;
    double scale, pixels;  // distance ratio; distance of the picture from the principal point
  };
  // The ideal point r (cos a, sin a), normalised, through the lens.
  auto probe = [&](double r, double cosA, double sinA) {
    const double x = r * cosA, y = r * sinA, s = r * r;
    const double rho = 1.0 + s * (k1 + s * (k2 + s * k3));
    const double drho = 2.0 * k1 + s * (4.0 * k2 + s * 6.0 * k3);
    const double xd = x * rho + 2.0 * p1 * x * y + p2 * (s + 2.0 * x * x);
    const double yd = y * rho + p1 * (s + 2.0 * y * y) + 2.0 * p2 * x * y;
    Probe p{Event::None, std::hypot(xd, yd) / r, std::hypot(xd * c.fx, yd * c.fy)};
    const bool inside = judged(xd * c.fx, yd * c.fy);
    const double jxx = rho + x * x * drho + 2.0 * p1 * y + 6.0 * p2 * x;
    const double jxy = x * y * drho + 2.0 * p1 * x + 2.0 * p2 * y;
    const double jyy = rho + y * y * drho + 6.0 * p1 * y + 2.0 * p2 * x;
    if (!inside)
      p.event = Event::Leaves;
    else if (!(p.scale <= maxScale && p.scale >= 1.0 / maxScale))
      p.event = Event::Scale;
    else if (!(jxx * jyy - jxy * jxy > 0.0))
      p.event = Event::Fold;
    return p;
  };

  // A point that keeps its scale within the bounds leaves the part by
  // r = maxScale * radius / min(fx, fy): each ray is walked up to there in
  // kSteps even steps, after halvings of the first step that reach down to
  // 2^-kHalvings of it (huge coefficients act that near the centre), and the
  // first step that meets an event is bisected down to where the event starts
  // (k1 = 1e30 passes the bound 1e-15 from the centre).
  constexpr int kRays = 128, kSteps = 1024, kHalvings = 50, kBisections = 60;
  const double last = maxScale * radius / std::min(c.fx, c.fy);
  for (int j = 0; j < kRays; ++j) {
    const double angle = 2.0 * std::numbers::pi * j / kRays;
    const double cosA = std::cos(angle), sinA = std::sin(angle);
    double inside = 0.0;  // the farthest radius known to meet no event
    for (int i = -kHalvings; i <= kSteps; ++i) {
      if (i == 0) continue;
      double r = i > 0 ? last * i / kSteps : std::ldexp(last / kSteps, i);
      Probe p = probe(r, cosA, sinA);
      if (p.event == Event::None) {
        inside = r;
        continue;
      }
      for (int b = 0; b < kBisections; ++b) {
        const double mid = 0.5 * (inside + r);
        const Probe m = probe(mid, cosA, sinA);
        if (m.event == Event::None)
          inside = mid;
        else
          r = mid, p = m;
      }
      if (p.event == Event::Scale)
        return fmt::format(
            "{}: it moves the point {:.3g} from the centre (normalised) to {:.3g} times that "
            "distance, {:.3g} pixels from the principal point; a real lens keeps every point of "
            "the image within {:.4g} pixels (half its short side) of the principal point within "
            "1/{} to {} times",
            values, r, p.scale, p.pixels, radius, maxScale, maxScale);
      if (p.event == Event::Fold)
        return fmt::format(
            "{}: the image folds {:.3g} pixels from the principal point, within {:.4g} pixels "
            "(half the image's short side) of it; past a fold one pixel sees two directions",
            values, p.pixels, radius);
      break;  // this ray leaves the part judged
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
