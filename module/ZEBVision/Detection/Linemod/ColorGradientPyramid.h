#pragma once
// One level at a time of an image pyramid of gradient orientations: the
// level's image (grey, or colour in a colour pyramid), an optional mask, the
// squared gradient magnitude and the quantised orientation of every pixel,
// and the work buffers that the processing reuses from level to level.
//
// quantizedOrientations(source) turns a level image (1 or 3 channels) into
// `magnitude` (dx^2 + dy^2 above weak_thresh^2, else 0) and `quantizedAngle`
// (one-hot orientation bytes 1 << label, 0 for none): Gaussian smoothing,
// Sobel derivatives per channel, the strongest channel per pixel (colour),
// a fast arctangent and the neighbourhood vote of OrientationHysteresis.h.
// pyrDown() smooths and halves the level (and the mask) and processes it;
// extractFeatures() picks well-spread strong-gradient features of the level.
//
// Images made here are compact; the work images are members resized in
// place, so their storage grows only when a larger level comes. A pyramid is
// used by one thread at a time; extractSobel may run its channels on
// std::async tasks and joins them before it returns, rethrowing the first
// failure in channel order. With display_gradient_image on, each processing
// writes "CAD_zebvision_sobel_dx.png" and "CAD_zebvision_sobel_dy.png" into
// the temporary directory (each written under a fresh name and renamed onto
// its own, so a link planted there is replaced, not followed), and the
// orientation filter shows its magnitude and orientations in the debug window
// "ColorGradientPyramid - hysteresisGradient" and blocks the processing
// thread until a key is pressed in a debug window.
// Failures are logged on the calling thread's "ZEBVision" logger; nothing
// is thrown but allocation failures.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ZEBVision/Detection/Linemod/ColorGradientPyramidParameter.h"
#include "ZEBVision/Detection/Linemod/Sobel.h"
#include "ZEBVision/Detection/Linemod/Template.h"
#include "ZEBVision/Image/Image.h"

namespace ZEBVision::Linemod {

class ColorGradientPyramid {
 public:
  ColorGradientPyramid() = default;
  explicit ColorGradientPyramid(const ColorGradientPyramidParameter& parameter)
      : parameter(parameter) {}

  // N = 1 (grey) or 3 (colour). `source` is not modified.
  template <unsigned char N>
  void quantizedOrientations(const Image<Pixel<unsigned char, N>>& source);

  // Per channel: Sobel derivatives and L2Squared magnitudes thresholded at
  // weak_thresh. derivatives and magnitudes hold N elements.
  template <unsigned char N>
  void extractSobel(const std::vector<GrayImage>& channels,
                    std::vector<DerivativePair>& derivatives, std::vector<FloatImage>& magnitudes);

  // Quantises and votes (OrientationHysteresis.h) into quantizedAngle.
  void hysteresisGradient(const FloatImage& magnitude, const FloatImage& phase);

  // The next coarser level: the mask halved (2x2 box average), the level
  // image smoothed (sigma 1.0) and halved, then processed. Without a level
  // image only the mask is halved.
  void pyrDown();

  // numFeatures scattered features among the pixels whose magnitude exceeds
  // strong_thresh^2 and that have an orientation (within the mask, or its
  // inner contour when extract_only_contour_features is set); empty when
  // there are fewer candidates than numFeatures, or numFeatures is 0. The
  // candidates are shuffled by the calling thread's engine, made by the first
  // call that needs it from `seed` or, without one, from a random device
  // (the drawn seed is logged); later seeds on that thread are ignored.
  std::vector<Feature> extractFeatures(std::size_t numFeatures, std::optional<std::uint32_t> seed,
                                       float shrinkFactor) const;

  GrayImage image;
  RGBImage colorImage;
  std::optional<GrayImage> mask;
  GrayImage quantizedAngle;
  FloatImage magnitude;
  Image<Pixel<double, 1>> blurBufferDouble;
  Image<Pixel<int, 1>> blurBufferInt;
  std::vector<SobelScratch> sobelBuffers;
  ColorGradientPyramidParameter parameter;

 private:
  // In-place fixed-point Gaussian of the kernel size in `parameter`, with
  // this pyramid's work images.
  void blur(GrayImage& channel, double sigma);
};

// Sigma of the per-image smoothing for kernel size k (0.8, 1.1 and 1.4 for
// 3, 5 and 7).
inline double blurSigma(int k) { return ((k - 1) * 0.5 - 1) * 0.3 + 0.8; }

// Channel c of every pixel into channels[c]; channels is made to hold three
// images, and those without pixels (or of another size) get new ones of the
// source's size.
void splitChannels(const RGBImage& source, std::vector<GrayImage>& channels);
// The three channel images interleaved into destination, which is made with
// the size of channels[0] when it has no pixels. A channel of another size
// (or fewer than three) logs "[mergeChannels] Input image size doesn't
// match." and writes nothing.
void mergeChannels(const std::vector<GrayImage>& channels, RGBImage& destination);

// Per pixel the channel of largest magnitude (ties to the lower channel)
// into magnitudes[0] and derivatives[0], in place.
void collectMaximumMagnitude(std::vector<DerivativePair>& derivatives,
                             std::vector<FloatImage>& magnitudes);

// Angle of (gx, gy) in radians in [-pi, pi], within about 2e-4 of atan2;
// 0 for (0, 0).
float fastAtan2(float gy, float gx);
// phase[i] = fastAtan2(dy[i], dx[i]) over dx's pixels; all three compact
// and of one size, otherwise nothing is written.
void calculatePhase(const FloatImage& dx, const FloatImage& dy, FloatImage& phase);

}  // namespace ZEBVision::Linemod
