#pragma once
// What a real camera does to a rendered frame: Gaussian blur, sensor noise,
// a brightness gain and JPEG compression (a round trip through a file of
// the caller's folder, with the library's own writer and reader).

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <vector>

#include "ZEBVision/Image/ImageOP.h"

namespace zebtest {

struct Degradation {
  double blurSigma = 0.8;   // pixels; 0: none
  double noiseSigma = 3.0;  // grey levels
  double gain = 1.0;        // brightness factor
  int jpegQuality = 75;     // 0: no compression
};

// `scratch` names a file the round trip may write and removes again.
inline ZEBVision::GrayImage degradeFrame(const ZEBVision::GrayImage& in, const Degradation& d,
                                         std::mt19937& rng, const std::filesystem::path& scratch) {
  const int w = in.width(), h = in.height();
  ZEBVision::GrayImage out(w, h);
  // Separable Gaussian over 7 taps, borders clamped.
  double taps[7];
  double total = 0.0;
  for (int k = -3; k <= 3; ++k)
    total += taps[k + 3] = std::exp(-0.5 * k * k / (d.blurSigma * d.blurSigma));
  if (!(d.blurSigma > 0.0)) {
    for (double& t : taps) t = 0.0;
    taps[3] = total = 1.0;
  }
  std::vector<double> row(std::size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double s = 0.0;
      for (int k = -3; k <= 3; ++k) s += taps[k + 3] * in(std::clamp(x + k, 0, w - 1), y)[0];
      row[std::size_t(y) * w + x] = s / total;
    }
  std::normal_distribution<double> noise(0.0, d.noiseSigma);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double s = 0.0;
      for (int k = -3; k <= 3; ++k)
        s += taps[k + 3] * row[std::size_t(std::clamp(y + k, 0, h - 1)) * w + x];
      out(x, y)[0] = static_cast<std::uint8_t>(
          std::clamp(std::lround(d.gain * s / total + noise(rng)), 0L, 255L));
    }
  if (d.jpegQuality <= 0) return out;
  if (!ZEBVision::saveImageFile(out, scratch, false, d.jpegQuality)) return ZEBVision::GrayImage();
  ZEBVision::GrayImage back = ZEBVision::readImageFile(scratch, false);
  std::filesystem::remove(scratch);
  return back;
}

}  // namespace zebtest
