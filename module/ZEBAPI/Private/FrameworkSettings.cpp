#include "ZEBAPI/Private/FrameworkSettings.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ZEBAPI/Private/Logger.h"
#include "ZEBSDK/ObjectTracker/Framework/FrameworkHolder.h"
#include "ZEBSDK/ObjectTracker/Framework/ObjectTrackerFramework.h"
#include "ZEBSDK/ObjectTracker/Node/CameraNode.h"
#include "ZEBVision/Image/ImageOP.h"

namespace ZEBAPI {

namespace {

// Image sources report events; the library logs the matching records.
void logImageSourceEvent(QUORVIX::ImageSourceEvent event, const std::string& detail) {
  auto& logger = Logger::instance();
  switch (event) {
    case QUORVIX::ImageSourceEvent::FileSequenceNotInitialized:
      logger.log(MSG_FILE_SEQUENCE_NOT_INITIALIZED);
      return;
    case QUORVIX::ImageSourceEvent::FileSequenceEnd:
      logger.log(MSG_FILE_SEQUENCE_END);
      return;
    case QUORVIX::ImageSourceEvent::ImageLoadFailed:
      logger.log(MSG_IMAGE_LOAD_FAILED, detail);
      return;
    case QUORVIX::ImageSourceEvent::USBCameraRetrieveFailed:
      logger.log(MSG_USB_CAMERA_RETRIEVE_FAILED);
      return;
  }
}

}  // namespace

FrameworkSettings& FrameworkSettings::instance() {
  // Never destroyed: facades may be destroyed by exit handlers that run
  // after every function-local static made here would be gone.
  static FrameworkSettings* const settings = new FrameworkSettings;
  return *settings;
}

FrameworkSettings::FrameworkSettings() { QUORVIX::setImageSourceReporter(&logImageSourceEvent); }

ZEBSDK::ObjectTrackerFramework* FrameworkSettings::framework() const {
  return frameworkAdopted ? ZEBSDK::frameworkHolder().get() : nullptr;
}

bool FrameworkSettings::checkReady() const {
  const ZEBSDK::ObjectTrackerFramework* held = framework();
  if (held == nullptr) {
    Logger::instance().log(MSG_FRAMEWORK_NOT_INSTANTIATED);
    return false;
  }
  if (!held->isInitialized()) {
    Logger::instance().log(MSG_FRAMEWORK_NOT_INITIALIZED);
    return false;
  }
  return true;
}

ZEBSDK::ObjectTrackerFramework* FrameworkSettings::readyFramework() const {
  ZEBSDK::ObjectTrackerFramework* held = framework();
  return held != nullptr && held->isInitialized() ? held : nullptr;
}

void FrameworkSettings::reset() {
  auto& logger = Logger::instance();
  logger.log(MSG_DESTRUCTING_FRAMEWORK);
  // A framework that never initialised stays, so the next initialize reuses it.
  if (readyFramework() != nullptr) {
    // Written out here rather than by the destruction, so that a loss is told.
    if (readyFramework()->isRecording()) stopRecordingAndReport();
    ZEBSDK::frameworkHolder().reset(nullptr);
    frameworkAdopted = false;
  }
  {
    std::lock_guard<std::mutex> lock(lastImageMutex);
    lastImage.reset();
  }
  static_cast<FacadeSettings&>(*this) = FacadeSettings{};
  configuration.resetFrom(FrameworkConfiguration{});
  cameraModel.reset();
  lastFrameId = -1;
  mScaledWidth = mScaledHeight = 0;
  logger.log(MSG_DESTRUCTING_IMAGE_SOURCE);
  imageSource.reset();
}

namespace {

// "3 of 75 frames and calibration.json": what a recording lost.
std::string unwrittenFiles(const ZEBSDK::RecordingOutcome& outcome) {
  std::vector<std::string> parts;
  if (outcome.framesNotWritten > 0)
    parts.push_back(fmt::format("{} of {} frames", outcome.framesNotWritten, outcome.frames));
  if (!outcome.listWritten) parts.emplace_back("data.csv");
  if (!outcome.calibrationWritten) parts.emplace_back("calibration.json");
  return fmt::format("{}", fmt::join(parts, " and "));
}

}  // namespace

bool FrameworkSettings::stopRecordingAndReport() {
  ZEBSDK::ObjectTrackerFramework& f = *framework();
  f.toggleRecording();
  const ZEBSDK::RecordingOutcome outcome = f.lastRecordingOutcome();
  if (!outcome.complete()) {
    Logger::instance().log(
        MSG_RECORDING_INCOMPLETE, unwrittenFiles(outcome), outcome.folder.string(),
        outcome.reason.empty() ? "the data did not reach the files" : outcome.reason);
    return false;
  }
  Logger::instance().log(MSG_RECORDING_STOPPED);
  return true;
}

bool FrameworkSettings::acceptsFrames() const {
  if (!framework()->nodesStopped()) return true;
  Logger::instance().log(MSG_PROCESS_AFTER_STOP);
  return false;
}

bool FrameworkSettings::fitToCamera(ZEBVision::RGBImage& image) {
  if (!cameraModel) return true;
  const std::int32_t width = cameraModel->width, height = cameraModel->height;
  if (image.width() == width && image.height() == height) return true;
  // A frame of another shape would be stretched and every pose would be
  // wrong; within 1 % it is the same view at another resolution.
  const double given = static_cast<double>(image.width()) * height;
  const double calibrated = static_cast<double>(image.height()) * width;
  if (std::abs(given - calibrated) > 0.01 * calibrated) {
    Logger::instance().log(MSG_IMAGE_SIZE_MISMATCH, image.width(), image.height(), width, height);
    return false;
  }
  if (image.width() != mScaledWidth || image.height() != mScaledHeight) {
    mScaledWidth = image.width();
    mScaledHeight = image.height();
    Logger::instance().log(MSG_IMAGE_SCALED, image.width(), image.height(), width, height);
  }
  ZEBVision::RGBImage scaled(width, height);
  ZEBVision::resizeBilinear(image, scaled);
  image = std::move(scaled);
  return true;
}

bool FrameworkSettings::processImage(const ZEBVision::RGBImage& given) {
  const std::int64_t area = static_cast<std::int64_t>(given.width()) * given.height();
  if (!given.buffer() || given.width() <= 0 || given.height() <= 0 || area == 0) {
    Logger::instance().log(MSG_EMPTY_IMAGE_GIVEN);
    return false;
  }
  ZEBVision::RGBImage image = given;
  if (!fitToCamera(image)) return false;
  {
    std::lock_guard<std::mutex> lock(lastImageMutex);
    lastImage = std::make_unique<ZEBVision::RGBImage>(image);
  }
  ZEBSDK::ObjectTrackerFramework* held = framework();
  if (held->getState() != 1) {
    held->setState(1);
    Logger::instance().log(MSG_FRAMEWORK_STARTED);
  }
  ZEBSDK::FrameData frame;
  frame.grayImage = ZEBVision::rgbToGray(image);
  frame.colorImage = image;
  lastFrameId = held->pushFrame(frame);
  held->run();
  return true;
}

}  // namespace ZEBAPI
