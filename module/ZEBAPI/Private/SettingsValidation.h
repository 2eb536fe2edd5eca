#pragma once
// Checks of the start-up settings before the tracking framework is built.
//
// validateCameraCalibration: supported resolution, principal point strictly
// inside the image, focal lengths a real lens has (fx from a quarter of the
// image width to 6 widths, fx / fy from 1/2 to 2), the distortion of a real
// lens (finite; over the points of the image within half its short side of
// the principal point one-to-one and moving no point to more than 4 times, or
// less than a quarter of, its distance from the centre); the first
// failing check logs its record (a refused distortion first its reason, with
// the values) and gives false.
// isValidTargetName: may a string name a new map target (1..26 characters of
// a-z, A-Z, 0-9 and '_')? Logs nothing.
// validateAndApplySettings: probes the kind of every target name, enforces the
// limits on target counts and combinations and, only when every check passed,
// writes the target list and the per-kind switches into the configuration
// (the new map target's name is the one value written before the last check).
// Every failure logs one record at error level and gives false. File-status
// errors on the checked folders count as missing folders. Caller's thread only.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ZEBAPI/Public/Records.h"

class FrameworkConfiguration;

namespace ZEBAPI {

inline const std::vector<std::pair<std::int32_t, std::int32_t>> SUPPORTED_RESOLUTIONS = {
    {640, 360}, {1280, 720}, {640, 480}, {1280, 960}};
inline const std::string TARGET_NAME_PATTERN = "^[a-zA-Z0-9_]+$";

// A lens of 150 degrees across the diagonal draws its corners at about 0.4
// times their distance from the centre in a pinhole's picture; real lenses
// stay well within 4 times either way.
inline constexpr double kMaxDistortionScale = 4.0;

inline constexpr std::size_t kMaxTargetNameLength = 26;
inline constexpr int kMaxTargets = 100;
inline constexpr int kMaxTargetsWithMap = 3;

// The settings the caller gives through the facade, with their defaults.
struct FacadeSettings {
  QUORVIX::CameraCalibration calibration;
  std::string targetDataPath;
  std::vector<std::string> targetNames;
  bool useAutomaticUSBCameraSetting = true;
  bool mapTargetGenerationEnabled = false;
  std::string mapTargetName;
  std::string mapTargetPath;
  std::int32_t mapPointStep = 10;
};

bool validateCameraCalibration(const QUORVIX::CameraCalibration& calibration);
bool isValidTargetName(const std::string& name);
bool validateAndApplySettings(const FacadeSettings& settings,
                              FrameworkConfiguration& configuration);

}  // namespace ZEBAPI
