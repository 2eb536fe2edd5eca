#pragma once
// The one process-wide state behind every QUORVIX::TrackingFramework.
//
// Made with its defaults on the first exported call and never destroyed, so
// that a facade destroyed at any point of the process exit (one owned by a
// namespace-scope object made in main, say) still finds it and the library
// logger. It reads the one object-tracker framework through its owner,
// ZEBSDK::frameworkHolder(), and owns the settings, the configuration table
// that framework reads, the camera model, the active image source and the
// last processed image.
// Only lastImage is guarded (by lastImageMutex), so that the last image may be
// read from another thread; everything else belongs to the one thread that
// drives the library.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ZEBAPI/Private/SettingsValidation.h"
#include "ZEBVision/Image/Image.h"
#include "capture/ImageSource.h"
#include "config/FrameworkConfiguration.h"

namespace ZEBSDK {
class ObjectTrackerFramework;
}  // namespace ZEBSDK

namespace ZEBAPI {

class FrameworkSettings : public FacadeSettings {
 public:
  using CameraModel = QUORVIX::ImageSource::CameraModel;

  static FrameworkSettings& instance();

  // The gate of the exported calls: logs why and gives false unless a
  // framework exists and is initialised.
  bool checkReady() const;
  // The framework the holder owns once an initialize() got past the
  // settings check (until a reset destroys it), else null.
  ZEBSDK::ObjectTrackerFramework* framework() const;
  // Initialised framework, or null.
  ZEBSDK::ObjectTrackerFramework* readyFramework() const;
  // Back to the defaults: destroys an initialised framework (a recording
  // still on is stopped first, as stopRecordingAndReport does), drops the
  // image source, the camera model and the last image; configuration to
  // defaults.
  void reset();
  // Switches the framework's recording off, which writes it out, and logs
  // "Recording stopped", or which files could not be written (then false).
  // Needs an initialised framework that is recording.
  bool stopRecordingAndReport();
  // False (logged once) after stop(): the stopped nodes never run again.
  // Needs an initialised framework.
  bool acceptsFrames() const;
  // One frame through the framework; false (logged) for an image without
  // pixels or whose aspect ratio differs from the calibration's. A frame of
  // the calibration's aspect ratio but another size is scaled to it (said
  // once per size). Needs an initialised framework.
  bool processImage(const ZEBVision::RGBImage& image);
  // The same for the caller's rows of RGB or RGBA pixels (P), `stride`
  // bytes apart when the rows are padded (see rowStep), of which `bytes`
  // must hold width x height (else refused as empty); alpha is dropped
  // after scaling.
  template <typename P>
  bool processBytes(const std::vector<std::uint8_t>& bytes, std::int32_t width, std::int32_t height,
                    std::int32_t stride);

  // Set by an initialize() past the settings check, cleared when a reset
  // destroys the framework; the pointer itself is only ever the holder's.
  bool frameworkAdopted = false;
  FrameworkConfiguration configuration;
  std::shared_ptr<CameraModel> cameraModel;
  std::shared_ptr<QUORVIX::ImageSource> imageSource;
  std::int64_t lastFrameId = -1;
  std::unique_ptr<ZEBVision::RGBImage> lastImage;
  mutable std::mutex lastImageMutex;

 private:
  FrameworkSettings();
  enum class Fit { Refused, AsIs, Scaled };
  // How a frame of `size` reaches the camera model's size; logs a refusal,
  // and a scaling the first time its size comes.
  Fit fitFor(ZEBVision::ImageSize size);
  ZEBVision::ImageSize cameraSize() const;
  // Hands a frame of the camera model's size to the framework and keeps it
  // as the last image.
  bool track(const ZEBVision::RGBImage& frame);
  // track() of `given` scaled to the camera model's size.
  bool trackScaled(const ZEBVision::RGBImage& given);

  // The size whose scaling was reported last.
  std::int32_t mScaledWidth = 0;
  std::int32_t mScaledHeight = 0;
  // Caller frames that are converted or scaled are first copied here, into
  // buffers kept from frame to frame: large buffers allocated and freed per
  // frame go back to the system, which faults them in again on the next
  // frame (tens of milliseconds for a 1280x960 frame). Driving thread only.
  ZEBVision::RGBImage mCallerRGB;
  ZEBVision::RGBAImage mCallerRGBA;
  ZEBVision::RGBAImage mScaledRGBA;
};

}  // namespace ZEBAPI
