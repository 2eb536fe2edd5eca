/*
 * Opens one USB camera at exactly the calibrated image size and hands out its frames as
 * independent images. USBCamera::open builds a controller, which checks the device id, looks for a
 * format of that size, opens the stream, checks the size again and then sets the controls. A step
 * that fails leaves its reason in the controller, which is kept so that the getters can report it.
 * getNextImage then pulls frames through grabFrame and reports an event when none comes.
 */
#include "capture/USBCameraSource.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "capture/CalibrationFile.h"
#include "config/FrameworkConfiguration.h"

namespace QUORVIX {
namespace TOOLS {

namespace {

constexpr std::uint32_t kExposure = 1;
constexpr std::uint32_t kFocus = 2;
constexpr std::uint32_t kGain = 5;

}  // namespace

USBCameraController::USBCameraController(std::int32_t deviceId,
                                         std::shared_ptr<ImageSource::CameraModel> camera)
    : mDeviceId(deviceId), mCamera(std::move(camera)) {}

// The flag decides, not the id: mStreamId starts at 0, which is also the id of a facade's first
// stream.
USBCameraController::~USBCameraController() {
  if (mStreamOpened) closeStream(mStreamId);
}

bool USBCameraController::openCamera(const USBCameraSettings& settings) {
  if (!mCamera) {
    auto camera = std::make_shared<ImageSource::CameraModel>();
    mCamera = camera;
    if (!loadCameraFromCalibrationFile(mCalibrationPath, *camera)) return false;
  }
  mRequestedWidth = mCamera->width;
  mRequestedHeight = mCamera->height;
  // The product is taken in 64 bits because it may exceed an int32_t: 30000 x 30000 x 3 is
  // 2,700,000,000. Passing this test is what lets mFrameBufferSize be computed in plain int
  // further down.
  if (mRequestedWidth <= 0 || mRequestedHeight <= 0 ||
      static_cast<std::int64_t>(mRequestedWidth) * mRequestedHeight * 3 > INT32_MAX) {
    return false;
  }

  const std::uint32_t devices = getDeviceCount();
  if (mDeviceId < 0 || static_cast<std::uint32_t>(mDeviceId) >= devices) {
    mNoSuchCamera = true;
    mCameraCount = devices;
    // Copies the text into the controller's own string, a different member from the facade's
    // private one of the same name.
    mUnopenedDevices = getUnopenedDevices();
    return false;
  }

  // Frames of another size than the calibration would be copied garbled, so
  // a camera without the size does not open.
  bool found = false;
  // A result of -1 runs the loop zero times and ends as "no format of this size" with an empty
  // list.
  const std::int32_t formats = getNumFormats(static_cast<std::uint32_t>(mDeviceId));
  for (std::int32_t i = 0; i < formats && !found; ++i) {
    CapFormatInfo info{};
    if (getFormatInfo(static_cast<std::uint32_t>(mDeviceId), static_cast<std::uint32_t>(i),
                      &info) != 0) {
      continue;
    }
    if (static_cast<std::int64_t>(info.width) == mRequestedWidth &&
        static_cast<std::int64_t>(info.height) == mRequestedHeight) {
      mFormatIndex = i;
      found = true;
    }
    // Sizes are gathered without repeats and in listing order, for the message after a failed
    // search; a size listed under two pixel formats appears once.
    const std::pair<std::uint32_t, std::uint32_t> size{info.width, info.height};
    if (std::find(mOfferedSizes.begin(), mOfferedSizes.end(), size) == mOfferedSizes.end())
      mOfferedSizes.push_back(size);
  }
  if (!found) {
    mNoFormatOfSize = true;
    return false;
  }
  mOfferedSizes.clear();

  mStreamId =
      openStream(static_cast<std::uint32_t>(mDeviceId), static_cast<std::uint32_t>(mFormatIndex));
  if (mStreamId == -1) {
    mStreamFailure = getLastOpenFailure();
    return false;
  }
  mStreamOpened = true;
  // A driver may settle on another size than the one it listed; its frames
  // would not fit the calibration.
  std::uint32_t width = 0, height = 0;
  if (getStreamSize(mStreamId, &width, &height) != 0 ||
      static_cast<std::int64_t>(width) != mRequestedWidth ||
      static_cast<std::int64_t>(height) != mRequestedHeight) {
    mSettledWidth = width;
    mSettledHeight = height;
    // The flag is cleared with the close, or the destructor would close the same id again.
    closeStream(mStreamId);
    mStreamOpened = false;
    return false;
  }

  // The results are ignored on purpose of the flow: a camera that lacks one of these controls
  // still opens.
  setAutoProperty(mStreamId, kFocus, 1);
  setAutoProperty(mStreamId, kExposure, 1);
  setAutoProperty(mStreamId, kGain, 1);
  if (!settings.automatic) {
    const std::pair<std::uint32_t, std::int32_t> controls[] = {
        {kExposure, settings.exposure}, {kFocus, settings.focus}, {kGain, settings.gain}};
    for (const auto& [property, value] : controls) {
      setAutoProperty(mStreamId, property, 0);
      std::int32_t minimum = 0, maximum = 0, defaultValue = 0;
      // The limits only show whether the property has a value control. Gain has none, so the query
      // fails and its value is not written.
      if (getPropertyLimits(mStreamId, property, &minimum, &maximum, &defaultValue) == 0) {
        setProperty(mStreamId, property, value);
      }
    }
  }

  mFrameBufferSize = mRequestedWidth * mRequestedHeight * 3;
  if (mFrameImage.width() != mRequestedWidth || mFrameImage.height() != mRequestedHeight ||
      mFrameImage.empty()) {
    mFrameImage = ZEBVision::RGBImage(mRequestedWidth, mRequestedHeight);
  }
  return true;
}

bool USBCameraController::noSuchCamera(std::uint32_t& cameras, std::string& unopened) const {
  if (!mNoSuchCamera) return false;
  cameras = mCameraCount;
  unopened = mUnopenedDevices;
  return true;
}

// An open that failed without a text counts as unknown here and returns false.
bool USBCameraController::streamFailure(std::string& why) const {
  if (mStreamFailure.empty()) return false;
  why = mStreamFailure;
  return true;
}

bool USBCameraController::noFormatOfSize(
    std::vector<std::pair<std::uint32_t, std::uint32_t>>& offered) const {
  if (!mNoFormatOfSize) return false;
  offered = mOfferedSizes;
  return true;
}

bool USBCameraController::settledSize(std::uint32_t& width, std::uint32_t& height) const {
  if (mSettledWidth == 0 && mSettledHeight == 0) return false;
  width = mSettledWidth;
  height = mSettledHeight;
  return true;
}

// An empty mFrameImage means that openCamera did not succeed, since the image is allocated as its
// last step. The end of capture is asked for before the new-frame mark: in the other order a last
// frame could arrive between the two questions and be lost.
ZEBVision::RGBImage USBCameraController::grabFrame() {
  if (mFrameImage.empty()) return {};
  // A capture that stopped by itself (camera unplugged, driver error, no
  // frame for seconds) sends nothing more: once its last frame is taken,
  // handing that frame out again would pass a dead camera off as live.
  if (hasCaptureEnded(mStreamId) == 1 && hasNewFrame(mStreamId) == 0) return {};
  if (captureFrame(mStreamId, mFrameImage.data(), static_cast<std::uint32_t>(mFrameBufferSize)) !=
      0) {
    return {};
  }
  // A fresh buffer: a returned image never shares pixels with the next capture.
  return mFrameImage.clone();
}

USBCamera::~USBCamera() {
  mController.reset();
  mLastImage = ZEBVision::RGBImage();
}

// The new controller is constructed while the earlier stream may still run; the move assignment
// then destroys the old one, and only after that does openCamera claim the device. The controller
// stays in place when opening fails.
bool USBCamera::open(std::int32_t deviceId, bool automatic) {
  auto controller = std::make_unique<USBCameraController>(deviceId, mCamera);
  mController = std::move(controller);  // the earlier camera closes here

  const FrameworkConfiguration defaults;
  USBCameraSettings settings;
  settings.automatic = automatic;
  settings.focus = defaults.uSBCameraFocus.current;
  settings.exposure = defaults.uSBCameraExposure.current;
  settings.gain = 0;
  return mController->openCamera(settings);
}

ZEBVision::RGBImage USBCamera::getNextImage() {
  ZEBVision::RGBImage image;
  if (mController) image = mController->grabFrame();
  if (image.empty()) {
    reportImageSourceEvent(ImageSourceEvent::USBCameraRetrieveFailed);
    return {};
  }
  mLastImage = image;
  return mLastImage;
}

}  // namespace TOOLS
}  // namespace QUORVIX
