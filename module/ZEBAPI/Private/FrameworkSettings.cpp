#include "ZEBAPI/Private/FrameworkSettings.h"

#include "ZEBAPI/Private/Logger.h"
#include "ZEBSDK/ObjectTracker/Framework/FrameworkHolder.h"
#include "ZEBSDK/ObjectTracker/Framework/ObjectTrackerFramework.h"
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
  static FrameworkSettings settings;
  return settings;
}

// The logger is made first so that it outlives this state at exit (an image
// source may still report while it is dropped).
FrameworkSettings::FrameworkSettings() {
  Logger::instance();
  QUORVIX::setImageSourceReporter(&logImageSourceEvent);
}

bool FrameworkSettings::checkReady() const {
  if (framework == nullptr) {
    Logger::instance().log(MSG_FRAMEWORK_NOT_INSTANTIATED);
    return false;
  }
  if (!framework->isInitialized()) {
    Logger::instance().log(MSG_FRAMEWORK_NOT_INITIALIZED);
    return false;
  }
  return true;
}

ZEBSDK::ObjectTrackerFramework* FrameworkSettings::readyFramework() const {
  return framework != nullptr && framework->isInitialized() ? framework : nullptr;
}

void FrameworkSettings::reset() {
  auto& logger = Logger::instance();
  logger.log(MSG_DESTRUCTING_FRAMEWORK);
  // A framework that never initialised stays, so the next initialize reuses it.
  if (readyFramework() != nullptr) {
    ZEBSDK::frameworkHolder().reset(nullptr);
    framework = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(lastImageMutex);
    lastImage.reset();
  }
  static_cast<FacadeSettings&>(*this) = FacadeSettings{};
  configuration.resetFrom(FrameworkConfiguration{});
  cameraModel.reset();
  lastFrameId = -1;
  logger.log(MSG_DESTRUCTING_IMAGE_SOURCE);
  imageSource.reset();
}

bool FrameworkSettings::processImage(const ZEBVision::RGBImage& image) {
  const std::int64_t area = static_cast<std::int64_t>(image.width()) * image.height();
  if (!image.buffer() || image.width() <= 0 || image.height() <= 0 || area == 0) {
    Logger::instance().log(MSG_EMPTY_IMAGE_GIVEN);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(lastImageMutex);
    lastImage = std::make_unique<ZEBVision::RGBImage>(image);
  }
  if (framework->getState() != 1) {
    framework->setState(1);
    Logger::instance().log(MSG_FRAMEWORK_STARTED);
  }
  ZEBSDK::FrameData frame;
  frame.grayImage = ZEBVision::rgbToGray(image);
  frame.colorImage = image;
  lastFrameId = framework->pushFrame(frame);
  framework->run();
  return true;
}

}  // namespace ZEBAPI
