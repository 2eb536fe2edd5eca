#pragma once
// Image source that feeds the framework from a USB camera.
//
// open(device, automatic) enumerates the cameras, picks the first listed
// capture format whose size equals the camera model's image size, opens a
// capture stream on it and sets up the camera controls: automatic focus,
// exposure and gain on, and with `automatic` false switched off again with
// exposure and focus set to the configuration's defaults (gain has no value
// control). It fails, returning false with nothing logged, when the camera
// model is missing and no calibration file loads, when the device id is not
// below the camera count (noSuchCamera() tells the count and the devices
// that could not be opened), when the camera lists no format of that size
// (noFormatOfSize() tells the sizes it lists), when the stream does not open
// (streamFailure() tells why), or when the driver settles on another frame
// size than the one asked for (the stream is closed again; settledSize()
// tells the size it offered). A later open replaces the earlier camera.
//
// getNextImage copies the stream's newest frame (the same frame again when
// none arrived since; black before the first) into a fresh image of the camera
// model's size, which never shares pixels with the capture buffers. Without an
// open stream it reports USBCameraRetrieveFailed and returns an empty image.
// A camera that stops delivering keeps returning its last frame.
//
// Threading: the caller's thread only. The stream's capture thread writes its
// own buffer, copied out under the stream's lock; destruction closes the
// stream and joins that thread (up to one select wake-up, at most 5 s).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "capture/ImageSource.h"
#include "capture/USBCamera.h"

namespace QUORVIX {
namespace TOOLS {

struct USBCameraSettings {
  bool automatic = true;
  std::int32_t focus = 30;
  std::int32_t exposure = -7;
  std::int32_t gain = 0;
};

// The capture facade with what the image source keeps of one camera.
class USBCameraController : public ::USBCamera {
 public:
  USBCameraController(std::int32_t deviceId, std::shared_ptr<ImageSource::CameraModel> camera);
  // Closes the stream (joining its capture thread) before the buffers go.
  ~USBCameraController();

  bool openCamera(const USBCameraSettings& settings);
  // A copy of the stream's newest frame; empty when the stream is not open,
  // or when its capture stopped by itself and its last frame was taken.
  ZEBVision::RGBImage grabFrame();

  std::int32_t streamId() const { return mStreamId; }
  std::int32_t formatIndex() const { return mFormatIndex; }
  // The size the driver agreed to when it was not the size asked for.
  bool settledSize(std::uint32_t& width, std::uint32_t& height) const;
  // The number of cameras found when the device id was not below it, and
  // the video devices that could not be opened (maybe the one meant), as
  // "path (reason)" joined by ", ".
  bool noSuchCamera(std::uint32_t& cameras, std::string& unopened) const;
  // Why the stream did not open (device, system's reason, step), when known.
  bool streamFailure(std::string& why) const;
  // When the camera listed no format of the camera model's size: the
  // distinct sizes it lists, in its order (maybe none).
  bool noFormatOfSize(std::vector<std::pair<std::uint32_t, std::uint32_t>>& offered) const;

 private:
  std::filesystem::path mCalibrationPath;  // read only without a camera model
  std::int32_t mFormatIndex = 0;
  std::int32_t mDeviceId;
  std::int32_t mStreamId = 0;
  bool mStreamOpened = false;
  std::shared_ptr<ImageSource::CameraModel> mCamera;
  std::int32_t mRequestedWidth = 640;
  std::int32_t mRequestedHeight = 360;
  ZEBVision::RGBImage mFrameImage;
  std::int32_t mFrameBufferSize = 0;
  std::uint32_t mSettledWidth = 0;  // set when the driver gave another size
  std::uint32_t mSettledHeight = 0;
  bool mNoSuchCamera = false;
  std::uint32_t mCameraCount = 0;
  std::string mUnopenedDevices;
  std::string mStreamFailure;
  bool mNoFormatOfSize = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> mOfferedSizes;
};

class USBCamera : public ImageSource {
 public:
  explicit USBCamera(std::shared_ptr<CameraModel> camera) : ImageSource(std::move(camera)) {}
  ~USBCamera() override;

  bool open(std::int32_t deviceId, bool automatic);
  ZEBVision::RGBImage getNextImage() override;

  const USBCameraController* controller() const { return mController.get(); }
  // After a failed open: the frame size the driver settled on instead of
  // the camera model's, when that was the reason.
  bool settledSize(std::uint32_t& width, std::uint32_t& height) const {
    return mController && mController->settledSize(width, height);
  }
  // After a failed open: the camera count when the device id was not below
  // it, and the video devices that could not be opened ("" when none).
  bool noSuchCamera(std::uint32_t& cameras, std::string& unopened) const {
    return mController && mController->noSuchCamera(cameras, unopened);
  }
  // After a failed open: why the camera's stream did not open, when known.
  bool streamFailure(std::string& why) const {
    return mController && mController->streamFailure(why);
  }
  // After a failed open: the sizes the camera lists when none was the camera
  // model's.
  bool noFormatOfSize(std::vector<std::pair<std::uint32_t, std::uint32_t>>& offered) const {
    return mController && mController->noFormatOfSize(offered);
  }

 private:
  ZEBVision::RGBImage mLastImage;
  std::unique_ptr<USBCameraController> mController;
};

}  // namespace TOOLS
}  // namespace QUORVIX
