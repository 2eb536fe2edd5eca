#pragma once
// Where process() without an argument takes its frames from.
//
// getNextImage returns the next RGB frame (a pixel buffer and a non-zero
// area). At the end of the source, and on any failure, it reports one event
// through reportImageSourceEvent and returns an empty image; it does not throw
// for these conditions. Sources are held by std::shared_ptr and called on the
// caller's thread only.
//
// Sources sit below the library logger, so they report events instead of
// messages: the facade installs a reporter that logs the matching record of
// its catalogue. Without a reporter, events are dropped.

#include <memory>
#include <string>
#include <utility>

#include "ZEBVision/Geometry/Camera.h"
#include "ZEBVision/Image/Image.h"

namespace QUORVIX {

class ImageSource {
 public:
  using CameraModel = ZEBVision::Camera<ZEBVision::RadTanModel<5, double>, double>;

  explicit ImageSource(std::shared_ptr<CameraModel> camera) : mCamera(std::move(camera)) {}
  virtual ~ImageSource() = default;
  virtual ZEBVision::RGBImage getNextImage() = 0;

  ImageSource(const ImageSource&) = delete;
  ImageSource& operator=(const ImageSource&) = delete;

 protected:
  std::shared_ptr<CameraModel> mCamera;  // the running framework's camera model
};

enum class ImageSourceEvent {
  FileSequenceNotInitialized,
  FileSequenceEnd,
  ImageLoadFailed,  // detail: the image file's path
  USBCameraRetrieveFailed,
};

using ImageSourceReporter = void (*)(ImageSourceEvent event, const std::string& detail);

// Process-wide; null switches reports off. Safe to call from any thread.
void setImageSourceReporter(ImageSourceReporter reporter);
void reportImageSourceEvent(ImageSourceEvent event, const std::string& detail = {});

}  // namespace QUORVIX
