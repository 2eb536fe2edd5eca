#pragma once
// Where process() without an argument takes its frames from.
//
// getNextImage returns the next RGB frame (a pixel buffer and a non-zero
// area). At the end of the source, and on any failure, it logs one message
// through the library logger and returns an empty image; it does not throw
// for these conditions. Sources are held by std::shared_ptr and called on the
// caller's thread only.

#include <memory>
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

}  // namespace QUORVIX
