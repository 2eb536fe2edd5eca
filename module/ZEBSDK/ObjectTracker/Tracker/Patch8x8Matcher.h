#pragma once
// Warped 8x8 template patches and their search by zero-mean normalised
// cross-correlation (ZNCC) over a disc of candidate centres.
//
// extractWarpedPatch8x8 samples an 8x8 template from a reference image
// through an affine warp (15-bit fixed-point bilinear); it writes nothing and
// returns false for an empty image, a non-finite warp or a warp whose corners
// do not lie strictly inside the image (one pixel margin).
//
// Patch8x8Matcher::run correlates a template with every centre of the disc
// of radius r around a prediction; each candidate's sum and sum of squares
// come from the same pass as its product with the template. It fails
// (x = y = -1, score = -1) when the prediction is not finite, the window
// leaves the image, the template is flat (zero variance term) or no
// candidate has a positive covariance and a variance term of at least
// `minVariance` and above 0. Ties keep
// the first candidate (rows from the top, columns from the left).
// Images are addressed with their width as row stride (compact images).
//
// A matcher is set up once with setSearchRadius and then allocates nothing;
// it serves one thread at a time (run overwrites its window buffer). It may
// carry its owner's camera for searches that project points before they
// match (run itself never reads it).

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ZEBVision/Geometry/Camera.h"
#include "ZEBVision/Image/Image.h"

namespace ZEBSDK {

// Reference-image displacement for one pixel step right (stepX) and down
// (stepY) in the current image, and the reference position of the centre.
struct PatchWarp {
  std::array<double, 2> stepX{1.0, 0.0};
  std::array<double, 2> stepY{0.0, 1.0};
  std::array<double, 2> centre{0.0, 0.0};
};

struct PatchMatch {
  std::int32_t x = -1;
  std::int32_t y = -1;
  double score = -1.0;
};

// Column offsets of a disc of radius r, one pair per row dy = -r .. r.
struct SearchDisc {
  explicit SearchDisc(std::uint8_t r);
  std::vector<std::pair<std::int32_t, std::int32_t>> rows;
  std::int8_t radius = 0;
};

using Patch8x8 = std::array<std::uint8_t, 64>;

bool extractWarpedPatch8x8(std::uint8_t* out, const ZEBVision::GrayImage& reference,
                           const PatchWarp& warp);

// Pyramid level to cut a template from, given the determinant of the warp
// from the reference to the current image and the levels' squared scales:
// 0 above the first, the last below the last, else the nearest of the
// others (the first on ties); 0 for an empty list.
std::size_t referenceLevelForDeterminant(double determinant,
                                         const std::vector<double>& squaredScales);

// Sum over the 64 pixels of template byte x image byte, the image patch
// starting at `image` with `stride` bytes per row; 16-bit multiply-adds,
// two rows per step.
std::uint32_t patchProduct8x8(const std::uint8_t* patch, const std::uint8_t* image,
                              std::int32_t stride);

class Patch8x8Matcher {
 public:
  Patch8x8Matcher() = default;
  Patch8x8Matcher(const Patch8x8Matcher&) = delete;
  Patch8x8Matcher& operator=(const Patch8x8Matcher&) = delete;
  Patch8x8Matcher(Patch8x8Matcher&&) noexcept = default;
  Patch8x8Matcher& operator=(Patch8x8Matcher&&) noexcept = default;

  // r at most 127. Must be called before run.
  void setSearchRadius(std::uint8_t r);
  PatchMatch run(const std::uint8_t* patch, const ZEBVision::GrayImage& image,
                 const std::pair<double, double>& predicted, std::int64_t minVariance);

  std::int32_t radius() const { return radiusX; }
  void setCamera(std::shared_ptr<const ZEBVision::CameraRadTan> c) { mCamera = std::move(c); }
  // Null until setCamera.
  const ZEBVision::CameraRadTan* camera() const { return mCamera.get(); }
  const SearchDisc* searchDisc() const { return disc.get(); }

 private:
  // The (2r + 9)-square search window widened to 16 bits, rewritten by run.
  std::vector<std::int16_t> mWindow;
  std::int32_t mWindowSize = 0;
  std::int32_t radiusX = 0;
  std::int32_t radiusY = 0;
  std::int32_t patchExtentX = 7;
  std::int32_t patchExtentY = 7;
  std::unique_ptr<SearchDisc> disc;
  std::shared_ptr<const ZEBVision::CameraRadTan> mCamera;
};

}  // namespace ZEBSDK
