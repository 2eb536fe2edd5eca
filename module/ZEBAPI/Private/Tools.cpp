/*
 * Reads calibration files, activates a USB camera or an image folder as the source of frames, and
 * starts and stops recordings. The functions share the FrameworkSettings singleton: activation
 * builds a new source from its camera model and stores it there only on success, so a failed
 * attempt leaves the active source in place. Activation and recording need a ready framework,
 * while reading a calibration file and choosing the automatic camera setting do not. Refusals are
 * logged with their cause before the function returns false.
 */
#include "ZEBAPI/Public/Tools.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ZEBAPI/Private/FrameworkSettings.h"
#include "ZEBAPI/Private/Guarded.h"
#include "ZEBAPI/Private/Logger.h"
#include "ZEBAPI/Private/ResultConversion.h"
#include "ZEBAPI/Private/SettingsValidation.h"
#include "ZEBSDK/ObjectTracker/Framework/ObjectTrackerFramework.h"
#include "ZEBSDK/ObjectTracker/Node/CameraNode.h"
#include "capture/CalibrationFile.h"
#include "capture/FileSequenceLoader.h"
#include "capture/USBCameraSource.h"
#include "config/FileSystem.h"

namespace QUORVIX {
namespace TOOLS {
namespace {

using ZEBAPI::FrameworkSettings;
using ZEBAPI::guarded;
using ZEBAPI::Logger;

// A path that may not be looked at counts as missing.
bool isRegularFileNoThrow(const std::string& path) {
  try {
    return ZEBVision::isRegularFile(path);
  } catch (...) {
    return false;
  }
}

bool isDirectoryNoThrow(const std::string& path) {
  try {
    return ZEBVision::isDirectory(path);
  } catch (...) {
    return false;
  }
}

// The files of a played folder passed over for the letter case of their
// extension, as a line; empty when there are none.
std::string passedOverFiles(const RecordedSequence& player) {
  if (player.passedOver.empty()) return {};
  const std::filesystem::path& first = player.passedOver.front();
  std::string extension = first.extension().string();
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char can hold for bytes above 127.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::size_t count = player.passedOver.size();
  // For a single "000001.Png" this reads "1 file in ... is passed over" and ends with "000001.png"
  // as the spelling that would play.
  return fmt::format(
      "{} file{} in \"{}\" {} passed over, such as \"{}\": a frame's extension (.jpg, .jpeg, "
      ".png, .bmp or .pgm) is spelt all in lower or all in upper case (\"{}\" would play)",
      count, count == 1 ? "" : "s", player.directory.string(), count == 1 ? "is" : "are",
      first.filename().string(), first.stem().string() + extension);
}

}  // namespace

bool readCalibrationFile(const std::string& path, CameraCalibration& calibration) {
  return guarded(
      false,
      [&] {
        auto& logger = Logger::instance();
        logger.log(ZEBAPI::MSG_LOADING_CALIBRATION_FILE, path);
        if (!isRegularFileNoThrow(path)) {
          logger.log(ZEBAPI::MSG_CALIBRATION_FILE_MISSING, path);
          return false;
        }
        ImageSource::CameraModel camera;
        std::string reason;
        CalibrationFileNotes notes;
        bool loaded = false;
        try {
          loaded = loadCameraFromCalibrationFile(path, camera, reason, notes);
        } catch (...) {
          loaded = false;
        }
        // The loader's reason comes first when it gave one, then the general line with the path.
        // An exception in the loader ends here as well, then often with an empty reason.
        if (!loaded) {
          if (!reason.empty()) logger.log(ZEBAPI::MSG_REFUSAL_REASON, reason);
          logger.log(ZEBAPI::MSG_CALIBRATION_FILE_UNREADABLE, path);
          return false;
        }
        // A size, focal length or principal point not read stays zero, which
        // the checks refuse: the keys are why, in the line before the
        // check's. Distortion not read leaves a lens that may still pass.
        std::string missing;
        // Unread keys other than "Distortion" are joined into one line: the first is preceded by
        // the file's name, the later ones by "; ". Distortion is logged at once as a warning, so
        // it comes before that joined line.
        for (const auto& unread : notes.unread) {
          if (unread.key == "Distortion")
            logger.log(ZEBAPI::MSG_CALIBRATION_FILE_WARNING, notes.file + ": " + unread.what);
          else
            missing += (missing.empty() ? notes.file + ": " : "; ") + unread.what;
        }
        if (!notes.extraCoefficients.empty())
          logger.log(ZEBAPI::MSG_CALIBRATION_FILE_WARNING, notes.extraCoefficients);
        if (!missing.empty()) logger.log(ZEBAPI::MSG_REFUSAL_REASON, missing);
        const CameraCalibration read = ZEBAPI::calibrationOf(camera);
        if (!ZEBAPI::validateCameraCalibration(read)) return false;
        // The caller's record is written only after the check has passed, so a refused file leaves
        // it as it was.
        calibration = read;
        return true;
      },
      ZEBAPI::MSG_CALIBRATION_FILE_UNREADABLE, path);
}

bool activateImageSourceUSBCamera(int deviceId) {
  return guarded(
      false,
      [&] {
        auto& s = FrameworkSettings::instance();
        if (!s.checkReady()) return false;
        auto camera = std::make_shared<USBCamera>(s.cameraModel);
        // The setting is read at this moment, so it has to be chosen before the camera is
        // activated. The camera is still a local object here: if it does not open, it goes when
        // the function returns.
        if (!camera->open(deviceId, s.useAutomaticUSBCameraSetting)) {
          std::uint32_t width = 0, height = 0, cameras = 0;
          std::vector<std::pair<std::uint32_t, std::uint32_t>> offered;
          std::string why;
          auto& logger = Logger::instance();
          // The questions run from the most basic cause to the most specific: no such camera, a
          // stream that fails, no format of the wanted size, a size other than the one asked for.
          // The first that applies is logged alone. The last two also need a camera model, since
          // their messages read its width and height.
          if (camera->noSuchCamera(cameras, why)) {
            if (why.empty())
              logger.log(ZEBAPI::MSG_USB_CAMERA_NOT_FOUND, deviceId, cameras);
            else
              logger.log(ZEBAPI::MSG_USB_CAMERA_NOT_OPENED, deviceId, cameras, why);
          } else if (camera->streamFailure(why)) {
            logger.log(ZEBAPI::MSG_USB_CAMERA_STREAM_FAILED, deviceId, why);
          } else if (camera->noFormatOfSize(offered) && s.cameraModel) {
            std::string sizes;
            for (const auto& [w, h] : offered)
              sizes += fmt::format("{}{}x{}", sizes.empty() ? "" : ", ", w, h);
            logger.log(ZEBAPI::MSG_USB_CAMERA_NO_FORMAT, s.cameraModel->width,
                       s.cameraModel->height, sizes.empty() ? "none" : sizes);
          } else if (camera->settledSize(width, height) && s.cameraModel) {
            logger.log(ZEBAPI::MSG_USB_CAMERA_SIZE_MISMATCH, width, height, s.cameraModel->width,
                       s.cameraModel->height);
          } else {
            logger.log(ZEBAPI::MSG_USB_CAMERA_INIT_FAILED);
          }
          return false;
        }
        s.imageSource = std::move(camera);
        Logger::instance().log(ZEBAPI::MSG_USB_CAMERA_INITIALIZED);
        return true;
      },
      ZEBAPI::MSG_USB_CAMERA_INIT_FAILED);
}

bool activateImageSourceFileSequence(const std::string& folder, bool loop) {
  return guarded(
      false,
      [&] {
        auto& s = FrameworkSettings::instance();
        if (!s.checkReady()) return false;
        if (!isDirectoryNoThrow(folder)) {
          Logger::instance().log(ZEBAPI::MSG_FILE_SEQUENCE_DIRECTORY_MISSING, folder);
          return false;
        }
        auto loader = std::make_shared<FileSequenceLoader>(s.cameraModel);
        // The folder exists, so the loader fails only for want of image
        // files: say so, a recording's frames lie in a sub-folder. Files of
        // an image type whose extension mixes letter cases do not play: how
        // many and why, once, as the reason or as a warning.
        const bool playable = loader->initialize(folder, loop);
        // The player is asked even after a failed initialize, because the files passed over may be
        // the very reason that nothing plays.
        const std::string passedOver = passedOverFiles(*loader->player());
        if (!playable) {
          if (!passedOver.empty()) Logger::instance().log(ZEBAPI::MSG_REFUSAL_REASON, passedOver);
          Logger::instance().log(ZEBAPI::MSG_FILE_SEQUENCE_NO_IMAGES, folder);
          return false;
        }
        if (!passedOver.empty())
          Logger::instance().log(ZEBAPI::MSG_FILE_SEQUENCE_FILES_PASSED_OVER, passedOver);
        // The former source is replaced only here, after the last check that can refuse the
        // folder.
        s.imageSource = std::move(loader);
        Logger::instance().log(ZEBAPI::MSG_FILE_SEQUENCE_INITIALIZED);
        return true;
      },
      ZEBAPI::MSG_FILE_SEQUENCE_INIT_FAILED);
}

bool useAutomaticUSBCameraSetting(bool enable) {
  return guarded(
      false,
      [&] {
        auto& s = FrameworkSettings::instance();
        // A missing framework is no error here, unlike in the activation calls: the value is then
        // stored for a later camera. It is refused only when a ready framework already has a
        // source, whichever kind that is.
        if (s.readyFramework() != nullptr && s.imageSource) {
          Logger::instance().log(ZEBAPI::MSG_USB_CAMERA_AUTO_CONTROL_REJECTED);
          return false;
        }
        s.useAutomaticUSBCameraSetting = enable;
        return true;
      },
      ZEBAPI::MSG_USB_CAMERA_AUTO_CONTROL_REJECTED);
}

namespace RECORDER {

bool startRecording(const std::string& outputFolder, bool saveGrayImages) {
  return guarded(
      false,
      [&] {
        auto& s = FrameworkSettings::instance();
        if (!s.checkReady()) return false;
        auto& logger = Logger::instance();
        ZEBSDK::ObjectTrackerFramework& framework = *s.framework();
        // This check has to stay ahead of the writes to the configuration, or a refused second
        // start would change the folder and image format keys of the recording under way.
        if (framework.isRecording()) {
          logger.log(ZEBAPI::MSG_RECORDING_ALREADY_ACTIVE);
          return false;
        }
        // A missing folder is only a warning and the start goes on. A path that names a file is no
        // directory either, so it gets the same warning before the start fails.
        if (!isDirectoryNoThrow(outputFolder))
          logger.log(ZEBAPI::MSG_RECORDING_ROOT_CREATED, outputFolder);
        // The keys stay readable; the camera node gets the settings themselves.
        auto& c = s.configuration;
        c.recorderOutputFolderPath.current = outputFolder;
        c.recorderSaveGrayImage.current = saveGrayImages;
        c.recorderEnabled.current = true;
        c.recorderThreadedMode.current = true;
        c.recorderSaveCSV.current = false;
        // The settings are built from the keys just written, so the writes above must come first.
        // The keys are not put back when the start fails.
        const bool started = framework.startRecording(ZEBSDK::configuredRecorderSettings(c));
        logger.log(started ? ZEBAPI::MSG_RECORDING_STARTED : ZEBAPI::MSG_RECORDING_START_FAILED);
        return started;
      },
      ZEBAPI::MSG_RECORDING_START_FAILED);
}

bool stopRecording() {
  return guarded(
      false,
      [] {
        auto& s = FrameworkSettings::instance();
        if (!s.checkReady()) return false;
        if (!s.framework()->isRecording()) {
          Logger::instance().log(ZEBAPI::MSG_RECORDING_NOT_ACTIVE);
          return false;
        }
        return s.stopRecordingAndReport();
      },
      ZEBAPI::MSG_INTERNAL_ERROR, std::string("recording not stopped"));
}

bool isRecording() {
  return guarded(false, [] {
    auto& s = FrameworkSettings::instance();
    // checkReady comes first because framework() is dereferenced after it. Without a framework the
    // query returns false and also logs the error that checkReady gives.
    return s.checkReady() && s.framework()->isRecording();
  });
}

}  // namespace RECORDER
}  // namespace TOOLS
}  // namespace QUORVIX
