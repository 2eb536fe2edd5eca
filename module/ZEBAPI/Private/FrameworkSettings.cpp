#include "ZEBAPI/Private/FrameworkSettings.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ZEBAPI/Private/ImageConversion.h"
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
  mCallerRGB = {};
  mCallerRGBA = {};
  mScaledRGBA = {};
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

ZEBVision::ImageSize FrameworkSettings::cameraSize() const {
  return {cameraModel->width, cameraModel->height};
}

FrameworkSettings::Fit FrameworkSettings::fitFor(ZEBVision::ImageSize size) {
  if (!cameraModel) return Fit::AsIs;
  const std::int32_t width = cameraModel->width, height = cameraModel->height;
  if (size.width == width && size.height == height) return Fit::AsIs;
  // A frame of another shape would be stretched and every pose would be
  // wrong; within 1 % it is the same view at another resolution.
  const double given = static_cast<double>(size.width) * height;
  const double calibrated = static_cast<double>(size.height) * width;
  if (std::abs(given - calibrated) > 0.01 * calibrated) {
    Logger::instance().log(MSG_IMAGE_SIZE_MISMATCH, size.width, size.height, width, height);
    return Fit::Refused;
  }
  if (size.width != mScaledWidth || size.height != mScaledHeight) {
    mScaledWidth = size.width;
    mScaledHeight = size.height;
    Logger::instance().log(MSG_IMAGE_SCALED, size.width, size.height, width, height);
  }
  return Fit::Scaled;
}

bool FrameworkSettings::processImage(const ZEBVision::RGBImage& given) {
  const std::int64_t area = static_cast<std::int64_t>(given.width()) * given.height();
  if (!given.buffer() || given.width() <= 0 || given.height() <= 0 || area == 0) {
    Logger::instance().log(MSG_REFUSAL_REASON,
                           fmt::format("The image source gave a {} x {} frame without pixels",
                                       given.width(), given.height()));
    Logger::instance().log(MSG_EMPTY_IMAGE_GIVEN);
    return false;
  }
  switch (fitFor(given.size())) {
    case Fit::Refused:
      return false;
    case Fit::AsIs:
      return track(given);
    case Fit::Scaled:
      break;
  }
  return trackScaled(given);
}

bool FrameworkSettings::trackScaled(const ZEBVision::RGBImage& given) {
  auto frame = ZEBVision::RGBImage::uninitialized(cameraSize());
  ZEBVision::resizeBilinear(given, frame);
  return track(frame);
}

template <typename P>
bool FrameworkSettings::processBytes(const std::vector<std::uint8_t>& bytes, std::int32_t width,
                                     std::int32_t height, std::int32_t stride) {
  if (!holdsPixels(bytes, width, height, P::kChannels)) {
    Logger::instance().log(MSG_REFUSAL_REASON,
                           refusedPixels(bytes.size(), width, height, P::kChannels, stride));
    Logger::instance().log(MSG_EMPTY_IMAGE_GIVEN);
    return false;
  }
  const Fit fit = fitFor({width, height});
  if (fit == Fit::Refused) return false;
  if constexpr (P::kChannels == 3) {
    // The frame outlives the call (last image, background nodes): a frame
    // taken as it is gets a buffer of its own.
    if (fit == Fit::AsIs) {
      ZEBVision::RGBImage frame;
      copyFromBytes(bytes, width, height, frame, stride);
      return track(frame);
    }
    copyFromBytes(bytes, width, height, mCallerRGB, stride);
    return trackScaled(mCallerRGB);
  } else {
    // Scaled before alpha is dropped: scaling works per channel, so the
    // frame is the one an RGB image of the same colours gives.
    copyFromBytes(bytes, width, height, mCallerRGBA, stride);
    const ZEBVision::RGBAImage* rgba = &mCallerRGBA;
    if (fit == Fit::Scaled) {
      prepareOutput(mScaledRGBA, cameraSize());
      ZEBVision::resizeBilinear(mCallerRGBA, mScaledRGBA);
      rgba = &mScaledRGBA;
    }
    auto frame = ZEBVision::RGBImage::uninitialized(rgba->size());
    ZEBVision::rgbaToRGB(*rgba, frame);
    return track(frame);
  }
}

template bool FrameworkSettings::processBytes<ZEBVision::RGBPixel>(const std::vector<std::uint8_t>&,
                                                                   std::int32_t, std::int32_t,
                                                                   std::int32_t);
template bool FrameworkSettings::processBytes<ZEBVision::RGBAPixel>(
    const std::vector<std::uint8_t>&, std::int32_t, std::int32_t, std::int32_t);

bool FrameworkSettings::track(const ZEBVision::RGBImage& frame) {
  // Checked again here: a log callback of this call may have stopped tracking.
  if (!acceptsFrames()) return false;
  // Made and dropped outside the lock, which a reader of the last image holds.
  auto kept = std::make_unique<ZEBVision::RGBImage>(frame);
  {
    std::lock_guard<std::mutex> lock(lastImageMutex);
    lastImage.swap(kept);
  }
  kept.reset();
  ZEBSDK::ObjectTrackerFramework* held = framework();
  if (held->getState() != 1) {
    held->setState(1);
    Logger::instance().log(MSG_FRAMEWORK_STARTED);
  }
  ZEBSDK::FrameData data;
  data.grayImage = ZEBVision::rgbToGray(frame);
  data.colorImage = frame;
  lastFrameId = held->pushFrame(data);
  held->run();
  return true;
}

}  // namespace ZEBAPI
