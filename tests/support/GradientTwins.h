#pragma once
// Plain scalar twins of the gradient-orientation kernels, written from their
// per-pixel formulas, for checking the vectorised kernels and the pipeline
// built from them. Inputs are compact unless a twin says otherwise.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ZEBVision/Image/Image.h"

namespace zebtest {

using ZEBVision::FloatImage;
using ZEBVision::GrayImage;
using ZEBVision::ImageSize;

// Row pass into a W x H float image (columns 1..W-2), then column pass into
// `out` (rows and columns 1..size-2); out keeps its other pixels.
inline void separableTwin(const float row[3], const float column[3], const GrayImage& s,
                          FloatImage& out) {
  const int w = s.width(), h = s.height();
  if (out.width() != w || out.height() != h) out = FloatImage(s.size());
  FloatImage t(s.size());
  for (int y = 0; y < h; ++y)
    for (int x = 1; x + 1 < w; ++x)
      t(x, y)[0] = float(s(x - 1, y)[0]) * row[0] + float(s(x, y)[0]) * row[1] +
                   float(s(x + 1, y)[0]) * row[2];
  for (int y = 1; y + 1 < h; ++y)
    for (int x = 1; x + 1 < w; ++x)
      out(x, y)[0] =
          t(x, y - 1)[0] * column[0] + t(x, y)[0] * column[1] + t(x, y + 1)[0] * column[2];
}

// dx and dy of a source that may be a view, Sobel (type 0) or Scharr.
inline std::array<FloatImage, 2> sobelTwin(const GrayImage& s, int kernelType) {
  const float smooth[3] = {kernelType == 0 ? 1.0f : 3.0f, kernelType == 0 ? 2.0f : 10.0f,
                           kernelType == 0 ? 1.0f : 3.0f};
  const float deriv[3] = {-1.0f, 0.0f, 1.0f};
  std::array<FloatImage, 2> d{FloatImage(s.size()), FloatImage(s.size())};
  separableTwin(deriv, smooth, s, d[0]);
  separableTwin(smooth, deriv, s, d[1]);
  return d;
}

// Squared magnitude kept where it exceeds threshold^2 (compared in double).
inline FloatImage squaredMagnitudeTwin(const FloatImage& dx, const FloatImage& dy,
                                       float threshold) {
  FloatImage out(dx.size());
  const double t2 = double(threshold) * double(threshold);
  for (int y = 0; y < dx.height(); ++y)
    for (int x = 0; x < dx.width(); ++x) {
      const float a = dx(x, y)[0], b = dy(x, y)[0];
      const float v = a * a + b * b;
      out(x, y)[0] = t2 < double(v) ? v : 0.0f;
    }
  return out;
}

inline float atanTwin(float gy, float gx) {
  if (gx == 0.0f && gy == 0.0f) return 0.0f;
  const float ax = std::fabs(gx), ay = std::fabs(gy), m = std::min(ax, ay);
  auto poly = [](float t) {
    const float s = t * t;
    return ((s * -0.046496473f + 0.15931422f) * s - 0.32762277f) * s * t + t;
  };
  float a = ay > ax ? 1.5707964f - poly(m / ay) : poly(m / ax);
  if (gx < 0.0f) a = 3.1415927f - a;
  if (gy < 0.0f) a = -a;
  return a;
}

// Labels 0..7 from phases, 8 for weak pixels and the border.
inline GrayImage labelTwin(const FloatImage& phase, const FloatImage& magnitude) {
  GrayImage labels(phase.size());
  const int w = phase.width(), h = phase.height();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float scaled = (phase(x, y)[0] + 3.1415927f) * 2.546479f + 0.5f;
      unsigned char label =
          scaled == scaled ? static_cast<unsigned char>(static_cast<int>(scaled) & 7) : 0;
      if (!(magnitude(x, y)[0] > 0.0f)) label = 8;
      if (x == 0 || y == 0 || x == w - 1 || y == h - 1) label = 8;
      labels(x, y)[0] = label;
    }
  return labels;
}

// The 3x3 vote with nine counters.
inline GrayImage voteTwin(const GrayImage& labels) {
  GrayImage out(labels.size());
  for (int y = 1; y + 1 < labels.height(); ++y)
    for (int x = 1; x + 1 < labels.width(); ++x) {
      const int c = labels(x, y)[0];
      if (c == 8) continue;
      int votes[9] = {};
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) ++votes[labels(x + dx, y + dy)[0]];
      int winner = c;
      if (votes[0] > votes[c]) winner = 0;
      for (int l = 1; l < 8; ++l)
        if (votes[l] > votes[winner]) winner = l;
      if (votes[winner] >= 3) out(x, y)[0] = static_cast<unsigned char>(1 << winner);
    }
  return out;
}

// Gradient stage of one level from its (already smoothed) channel images:
// strongest channel per pixel (ties to the lower one), then phase, labels and
// vote. Returns magnitude and orientation bytes.
struct GradientLevel {
  FloatImage magnitude;
  GrayImage quantized;
};

inline GradientLevel gradientLevelTwin(const std::vector<GrayImage>& channels,
                                       float weakThreshold) {
  std::vector<std::array<FloatImage, 2>> d;
  std::vector<FloatImage> m;
  for (const GrayImage& c : channels) {
    d.push_back(sobelTwin(c, 0));
    m.push_back(squaredMagnitudeTwin(d.back()[0], d.back()[1], weakThreshold));
  }
  const ImageSize size = channels[0].size();
  FloatImage magnitude(size), dx(size), dy(size), phase(size);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) {
      std::size_t best = 0;
      for (std::size_t k = 1; k < m.size(); ++k)
        if (m[k](x, y)[0] > m[best](x, y)[0]) best = k;
      magnitude(x, y)[0] = m[best](x, y)[0];
      dx(x, y)[0] = d[best][0](x, y)[0];
      dy(x, y)[0] = d[best][1](x, y)[0];
      phase(x, y)[0] = atanTwin(dy(x, y)[0], dx(x, y)[0]);
    }
  return {magnitude, voteTwin(labelTwin(phase, magnitude))};
}

// OR over the (2 (T >> 1) + 1)^2 window, clipped, one offset at a time.
inline GrayImage spreadTwin(const GrayImage& q, int T) {
  GrayImage out(q.size());
  const int h = T >> 1;
  for (int dy = -h; dy <= h; ++dy)
    for (int dx = -h; dx <= h; ++dx)
      for (int y = 0; y < q.height(); ++y)
        for (int x = 0; x < q.width(); ++x) {
          const int sx = x + dx, sy = y + dy;
          if (sx >= 0 && sy >= 0 && sx < q.width() && sy < q.height()) out(x, y)[0] |= q(sx, sy)[0];
        }
  return out;
}

// Response of label o to a spread byte through the 256-byte table.
inline unsigned char responseTwin(const unsigned char* table, int o, unsigned char s) {
  return std::max(table[o * 32 + (s & 0x0F)], table[o * 32 + 16 + (s >> 4)]);
}

}  // namespace zebtest
