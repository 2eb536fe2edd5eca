#pragma once
// The one process-wide state behind every QUORVIX::TrackingFramework.
//
// Made with its defaults on the first exported call, destroyed at process
// exit. It points to the one object-tracker framework (owned by
// ZEBSDK::frameworkHolder(), which is made later and so destroyed earlier)
// and owns the settings, the configuration table that framework reads, the
// camera model, the active image source and the last processed image.
// Only lastImage is guarded (by lastImageMutex), so that the last image may be
// read from another thread; everything else belongs to the one thread that
// drives the library.

#include <cstdint>
#include <memory>
#include <mutex>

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
  // Initialised framework, or null.
  ZEBSDK::ObjectTrackerFramework* readyFramework() const;
  // Back to the defaults: destroys an initialised framework, drops the image
  // source, the camera model and the last image; configuration to defaults.
  void reset();
  // One frame through the framework; false (logged) for an image without
  // pixels. Needs an initialised framework.
  bool processImage(const ZEBVision::RGBImage& image);

  ZEBSDK::ObjectTrackerFramework* framework = nullptr;
  FrameworkConfiguration configuration;
  std::shared_ptr<CameraModel> cameraModel;
  std::shared_ptr<QUORVIX::ImageSource> imageSource;
  std::int64_t lastFrameId = -1;
  std::unique_ptr<ZEBVision::RGBImage> lastImage;
  mutable std::mutex lastImageMutex;

 private:
  FrameworkSettings();
};

}  // namespace ZEBAPI
