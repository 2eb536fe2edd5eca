/*
 * Aligns a template with a camera image by repeatedly correcting a homography until the remaining
 * grey-value difference stops improving. Setting a template stores its gradients and sizes the
 * warp buffers, so it has to come before a run. Each pass finds the visible part of every template
 * row, samples the image there, erodes the rows and measures the error over what is left. The
 * solver then reads the same eroded rows, so the warped image, its gradients, the rows and the
 * homography must belong to one pass. The error and update lists grow across runs until they are
 * reset.
 */
#include "ZEBSDK/ObjectTracker/Tracker/ESMAligner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <Eigen/Cholesky>
#include <unsupported/Eigen/MatrixFunctions>

#include "ZEBVision/Image/Drawing.h"
#include "ZEBVision/Image/ImageOP.h"

namespace ZEBSDK {
namespace {

using ZEBVision::GrayImage;

// Sobel gradient at an interior pixel, shifted right by 2 (twice the derivative).
inline void sobel(const GrayImage& img, std::int32_t x, std::int32_t y, std::int32_t& gx,
                  std::int32_t& gy) {
  auto I = [&](std::int32_t u, std::int32_t v) -> std::int32_t { return img(u, v)[0]; };
  // The weights on each side add up to 4, so results stay within -255 to 255 after the shift and
  // cannot collide with kInvalid.
  gx = (I(x + 1, y - 1) + 2 * I(x + 1, y) + I(x + 1, y + 1) - I(x - 1, y - 1) - 2 * I(x - 1, y) -
        I(x - 1, y + 1)) >>
       2;
  gy = (I(x - 1, y + 1) + 2 * I(x, y + 1) + I(x + 1, y + 1) - I(x - 1, y - 1) - 2 * I(x, y - 1) -
        I(x + 1, y - 1)) >>
       2;
}

// Each entry is the image gradient times the motion of point (x, y) under the generator() of the
// same index, so both orders must match. Entry 5, for example, moves the point by (-x, -2y) once
// the change of the third coordinate is divided out.
template <int N>
void jacobianRow(double x, double y, double gx, double gy, Eigen::Matrix<double, N, 1>& J) {
  J(0) = gx;
  J(1) = gy;
  if constexpr (N >= 5) {
    J(2) = y * gx;
    J(3) = x * gy;
    J(4) = x * gx - y * gy;
  }
  if constexpr (N == 8) {
    J(5) = -x * gx - 2.0 * y * gy;
    const double s = x * gx + y * gy;
    J(6) = -x * s;
    J(7) = -y * s;
  }
}

// Every generator has trace zero, so the exponential of any combination has determinant 1.
// Generators 0 to 4 have an empty last row, which keeps a step of the smaller models free of
// perspective.
Eigen::Matrix3d generator(int i) {
  Eigen::Matrix3d G = Eigen::Matrix3d::Zero();
  switch (i) {
    case 0:
      G(0, 2) = 1;
      break;
    case 1:
      G(1, 2) = 1;
      break;
    case 2:
      G(0, 1) = 1;
      break;
    case 3:
      G(1, 0) = 1;
      break;
    case 4:
      G(0, 0) = 1;
      G(1, 1) = -1;
      break;
    case 5:
      G(1, 1) = -1;
      G(2, 2) = 1;
      break;
    case 6:
      G(2, 0) = 1;
      break;
    default:
      G(2, 1) = 1;
      break;
  }
  return G;
}

}  // namespace

// Without this call a second run would append to the old lists, and shouldContinue() would compare
// its first error with the last one of the previous run.
void ESMAligner::resetRun() {
  iteration = 0;
  errors.clear();
  updateNorms.clear();
  homography.setIdentity();
}

void ESMAligner::setTemplate(const GrayImage& region) {
  if (region.empty()) {
    // An empty template image is enough to disable alignment: runESMIterations() returns before it
    // touches the warp buffers, which keep their old size.
    templateImage = GrayImage();
    templateGradient = GradientImage();
    return;
  }
  templateImage = region.clone();
  const std::int32_t w = templateImage.width(), h = templateImage.height();
  templateGradient = GradientImage(w, h);
  // The border has no full 3 x 3 neighbourhood and is left out; erode() keeps the error and the
  // solver away from it.
  for (std::int32_t y = 1; y + 1 < h; ++y)
    for (std::int32_t x = 1; x + 1 < w; ++x) {
      auto& g = templateGradient(x, y);
      sobel(templateImage, x, y, g[0], g[1]);
    }
  warpedImage.resize(w, h);
  warpedGradient.resize(w, h);
}

void ESMAligner::setMaskedTemplate(const GrayImage& image, const std::vector<RowSpan>& spans) {
  if (image.empty()) {
    setTemplate(image);
    return;
  }
  templateImage = image.clone();
  const std::int32_t w = templateImage.width(), h = templateImage.height();
  templateGradient = GradientImage(w, h);
  // Everything starts invalid, and the loop below overwrites only pixels inside the spans. Later
  // steps test component 0 alone.
  for (std::int32_t y = 0; y < h; ++y)
    for (std::int32_t x = 0; x < w; ++x) templateGradient(x, y) = {{kInvalid, kInvalid}};
  const std::int32_t rows = std::min<std::int32_t>(h, static_cast<std::int32_t>(spans.size()));
  for (std::int32_t y = 1; y + 1 < rows; ++y) {
    // Columns kept inside the image so the 3 x 3 stencil never leaves it.
    const std::int32_t x0 = std::max(spans[static_cast<std::size_t>(y)].start, 1);
    // The end is exclusive: a span (0, 20) in an image 20 wide becomes columns 1 to 18, and column
    // 18 still has a right neighbour.
    const std::int32_t x1 = std::min(spans[static_cast<std::size_t>(y)].end, w - 1);
    for (std::int32_t x = x0; x < x1; ++x) {
      auto& g = templateGradient(x, y);
      sobel(templateImage, x, y, g[0], g[1]);
    }
  }
  warpedImage.resize(w, h);
  warpedGradient.resize(w, h);
}

// Clips each row, taken as a segment from column 0 to w - 1, against the four image borders. The
// conditions are linear along the segment in homogeneous coordinates, so no division by z is
// needed.
std::vector<RowSpan> ESMAligner::rowSpans(const Eigen::Matrix3d& H, std::int32_t w, std::int32_t n,
                                          std::int32_t W, std::int32_t Hc) {
  std::vector<RowSpan> spans(static_cast<std::size_t>(std::max(n, 0)));
  for (std::int32_t y = 0; y < n; ++y) {
    const Eigen::Vector3d P0 = H * Eigen::Vector3d(0.0, y, 1.0);
    const Eigen::Vector3d P1 = H * Eigen::Vector3d(w - 1.0, y, 1.0);
    auto cond = [&](const Eigen::Vector3d& P, int k) {
      switch (k) {
        case 0:
          return P.x();
        case 1:
          return (W - 1.0) * P.z() - P.x();
        case 2:
          return P.y();
        default:
          return (Hc - 1.0) * P.z() - P.y();
      }
    };
    double lo = 0.0, hi = 1.0;
    bool visible = P0.allFinite() && P1.allFinite();
    for (int k = 0; k < 4 && visible; ++k) {
      const double d0 = cond(P0, k), d1 = cond(P1, k);
      if (d0 <= 0.0 && d1 <= 0.0) {
        visible = false;
      } else if (d0 * d1 < 0.0) {
        // Share of the row at which the condition crosses zero. With w = 11, W = 11 and a shift of
        // 5, d0 = 5 and d1 = -5 give 0.5, hence columns 0 to 5 and the span (0, 6).
        const double s = d0 / (d0 - d1);
        if (d0 < 0.0)
          lo = std::max(lo, s);
        else
          hi = std::min(hi, s);
      }
    }
    // An invisible row becomes (0, 1), not an empty span. warp() still checks its single pixel,
    // and erode() removes it.
    if (!visible || hi < lo || !(lo >= 0.0 && hi <= 1.0)) lo = hi = 0.0;
    spans[static_cast<std::size_t>(y)] = {static_cast<std::int32_t>(std::ceil(lo * (w - 1))),
                                          static_cast<std::int32_t>(std::floor(hi * (w - 1))) + 1};
  }
  return spans;
}

// Leaves pixels whose left, right, upper and lower neighbours also lie in the spans, since the
// Sobel stencil reads around them. For (0, 10), (2, 10), (0, 6) the middle row becomes (3, 6): its
// own start plus one, and the end of the row below.
std::vector<RowSpan> ESMAligner::erode(const std::vector<RowSpan>& s) {
  const std::size_t n = s.size();
  std::vector<RowSpan> out(n);
  for (std::size_t c = 1; c + 1 < n; ++c) {
    const std::int32_t start = std::max({s[c].start + 1, s[c - 1].start, s[c + 1].start});
    const std::int32_t end = std::min({s[c].end - 1, s[c - 1].end, s[c + 1].end});
    if (end >= start) out[c] = {start, end};
  }
  return out;
}

void ESMAligner::warp(const GrayImage& current, const std::vector<RowSpan>& spans) {
  const std::int32_t w = warpedImage.width(), h = warpedImage.height();
  // Pixels skipped below must read 0 rather than keep a value from the previous iteration.
  for (std::int32_t y = 0; y < h; ++y) std::fill_n(warpedImage.rowChannels(y), w, 0);
  const double W = current.width(), Hc = current.height();
  const std::int64_t stride = current.rowPixels();
  const std::uint8_t* img = current.bytes();
  const Eigen::Matrix3d& H = homography;
  const int model = parameters.motionModel;
  for (std::int32_t y = 0; y < h; ++y) {
    const RowSpan s = spans[static_cast<std::size_t>(y)];
    for (std::int32_t x = std::max(s.start, 0); x < std::min(s.end, w); ++x) {
      if (templateGradient(x, y)[0] == kInvalid) continue;
      double u, v;
      // The model decides which entries of H count: 5 ignores the last row, and 2 uses only the
      // translation column.
      if (model == 8) {
        const double Z = H(2, 0) * x + H(2, 1) * y + H(2, 2);
        u = (H(0, 0) * x + H(0, 1) * y + H(0, 2)) / Z;
        v = (H(1, 0) * x + H(1, 1) * y + H(1, 2)) / Z;
      } else if (model == 5) {
        u = H(0, 0) * x + H(0, 1) * y + H(0, 2);
        v = H(1, 0) * x + H(1, 1) * y + H(1, 2);
      } else {
        u = x + H(0, 2);
        v = y + H(1, 2);
      }
      // Checked in double: trunc(u) < W - 1 exactly when u < W - 1 for u >= 0;
      // NaN and infinities fail.
      if (!(u >= 0.0 && v >= 0.0 && u < W - 1.0 && v < Hc - 1.0)) continue;
      const std::int64_t xi = static_cast<std::int64_t>(u), yi = static_cast<std::int64_t>(v);
      // The fraction in 15 bits: u = 10.25 gives column 10 and fx = 8192, a quarter of 32768.
      const std::uint32_t fx =
          static_cast<std::uint32_t>(static_cast<std::int64_t>(u * 32768.0) & 0x7fff);
      const std::uint32_t fy =
          static_cast<std::uint32_t>(static_cast<std::int64_t>(v * 32768.0) & 0x7fff);
      const std::uint8_t* p = img + xi + yi * stride;
      // Each weight product is at most 2^30 and fits 32 bits. The shifted weights add up to at
      // most 32768, so the result never exceeds 255.
      const std::uint32_t value =
          (p[0] * (((32768u - fx) * (32768u - fy)) >> 15) + p[1] * ((fx * (32768u - fy)) >> 15) +
           p[stride] * (((32768u - fx) * fy) >> 15) + p[stride + 1] * ((fx * fy) >> 15)) >>
          15;
      warpedImage(x, y)[0] = static_cast<std::uint8_t>(value);
    }
  }
}

double ESMAligner::computeError(const std::vector<RowSpan>& eroded) const {
  std::uint64_t sum = 0, count = 0;
  const std::size_t n = eroded.size();
  for (std::size_t y = 1; y + 1 < n; ++y) {
    const std::int32_t yy = static_cast<std::int32_t>(y);
    for (std::int32_t x = eroded[y].start; x < eroded[y].end; ++x) {
      if (templateGradient(x, yy)[0] == kInvalid) continue;
      const std::int64_t d =
          std::int64_t(warpedImage(x, yy)[0]) - std::int64_t(templateImage(x, yy)[0]);
      sum += static_cast<std::uint64_t>(d * d);
      ++count;
    }
  }
  // Root mean square difference. Without a valid pixel this is 0 / 0, a NaN, which the callers
  // rely on being tolerated.
  return std::sqrt(static_cast<double>(sum) / static_cast<double>(count));
}

bool ESMAligner::shouldContinue() const {
  // The test comes before the next update, so a limit of 20 allows 21 updates.
  if (iteration > parameters.maxIterations) return false;
  if (!errors.empty() && parameters.errorThreshold > errors.back()) return false;
  if (!updateNorms.empty() && parameters.updateThreshold > updateNorms.back()) return false;
  // A first error of NaN passes the comparisons above and gets here; the solver then ends the run
  // for lack of pixels. A later NaN fails the last comparison and stops the run.
  if (errors.size() < 2) return true;
  const double last = errors.back(), previous = errors[errors.size() - 2];
  if (last > previous) return false;
  return std::abs(last - previous) >= parameters.minErrorDecrease;
}

void ESMAligner::runESMIterations(const GrayImage& current, const Eigen::Matrix3d& start) {
  homography = start;
  const int model = parameters.motionModel;
  if (model != 8 && model != 5 && model != 2) return;
  if (templateImage.empty() || current.empty()) return;
  const std::int32_t w = templateImage.width(), h = templateImage.height();

  auto warpAndErode = [&]() {
    const auto spans = rowSpans(homography, w, h, current.width(), current.height());
    warp(current, spans);
    return erode(spans);
  };
  std::vector<RowSpan> eroded = warpAndErode();
  errors.push_back(computeError(eroded));
  if (parameters.writeDebugImages) writeIterationImages(current, false, 0);

  while (shouldContinue()) {
    // Only the eroded spans are refreshed; elsewhere the buffer holds old values, so the solver
    // must use the same spans.
    for (std::int32_t y = 1; y + 1 < h; ++y) {
      const RowSpan s = eroded[static_cast<std::size_t>(y)];
      for (std::int32_t x = s.start; x < s.end; ++x) {
        auto& g = warpedGradient(x, y);
        sobel(warpedImage, x, y, g[0], g[1]);
      }
    }
    std::uint64_t count = 0;
    Eigen::VectorXd p;
    auto solve = [&]<int N>() -> bool {
      Eigen::Matrix<double, N, N> A = Eigen::Matrix<double, N, N>::Zero();
      Eigen::Matrix<double, N, 1> b = Eigen::Matrix<double, N, 1>::Zero();
      Eigen::Matrix<double, N, 1> J;
      for (std::int32_t y = 0; y < h; ++y) {
        const RowSpan s = eroded[static_cast<std::size_t>(y)];
        for (std::int32_t x = s.start; x < s.end; ++x) {
          const auto& tg = templateGradient(x, y);
          if (tg[0] == kInvalid) continue;
          const auto& wg = warpedGradient(x, y);
          // Both gradients are twice the derivative, so a quarter of their sum is the mean
          // derivative: 40 and 20 give 15.
          const double gx = (tg[0] + wg[0]) * 0.25, gy = (tg[1] + wg[1]) * 0.25;
          const double e = double(warpedImage(x, y)[0]) - double(templateImage(x, y)[0]);
          jacobianRow<N>(x, y, gx, gy, J);
          A.template selfadjointView<Eigen::Lower>().rankUpdate(J);
          b += J * e;
          ++count;
        }
      }
      if (count < static_cast<std::uint64_t>(N)) return false;
      // Only the lower triangle was accumulated, hence the view. Images without gradient give a
      // zero matrix, and the factorisation fails.
      const Eigen::LLT<Eigen::Matrix<double, N, N>> llt(A.template selfadjointView<Eigen::Lower>());
      if (llt.info() != Eigen::Success) return false;
      p = llt.solve(b);
      return p.allFinite();
    };
    const bool solved = model == 8   ? solve.template operator()<8>()
                        : model == 5 ? solve.template operator()<5>()
                                     : solve.template operator()<2>();
    // Leaves before anything is changed, so H still belongs to the last error in the list.
    if (!solved) break;
    updateNorms.push_back(p.squaredNorm());
    Eigen::Matrix3d A = Eigen::Matrix3d::Zero();
    // The solution explains warped minus template, so the step takes the opposite sign.
    // Multiplying on the right applies it in template coordinates, before H.
    for (int i = 0; i < p.size(); ++i) A -= p(i) * generator(i);
    homography = homography * A.exp();
    eroded = warpAndErode();
    errors.push_back(computeError(eroded));
    ++iteration;
    if (parameters.writeDebugImages) writeIterationImages(current, true, count);
  }
}

void ESMAligner::writeIterationImages(const GrayImage& current, bool withTexts,
                                      std::uint64_t pixels) {
  debugImage = ZEBVision::convertGrayToRGB(current);
  const double w = templateImage.width(), h = templateImage.height();
  const Eigen::Vector3d corners[4] = {{0, 0, 1}, {w, 0, 1}, {w, h, 1}, {0, h, 1}};
  ZEBVision::ImagePoint pts[4];
  for (int i = 0; i < 4; ++i) {
    const Eigen::Vector3d q = homography * corners[i];
    const double u = q.x() / q.z() + 0.5, v = q.y() / q.z() + 0.5;
    // Also rejects NaN from a zero divisor and values too large for the integer conversion; in
    // that case neither file is written.
    if (!(std::abs(u) < 1e9 && std::abs(v) < 1e9)) return;
    pts[i] = {static_cast<std::int32_t>(u), static_cast<std::int32_t>(v)};
  }
  for (int i = 0; i < 4; ++i)
    ZEBVision::drawLine(debugImage, pts[i], pts[(i + 1) % 4], {{255, 0, 0}}, 1);
  if (withTexts) {
    char text[64];
    std::snprintf(text, sizeof text, "Error : %3.3f", errors.back());
    ZEBVision::drawText(debugImage, {10, 10}, {{0, 255, 0}}, text);
    std::snprintf(text, sizeof text, "pixels : %d", static_cast<int>(pixels));
    ZEBVision::drawText(debugImage, {10, 20}, {{0, 255, 0}}, text);
  }
  char name[64];
  std::snprintf(name, sizeof name, "esm_iteration_%05u.png", iteration);
  ZEBVision::writeImageByExtension(debugImage, parameters.debugFolder / name, false, 80);
  std::snprintf(name, sizeof name, "esm_iteration_warped_%05u.png", iteration);
  ZEBVision::writeImageByExtension(warpedImage, parameters.debugFolder / name, false, 80);
}

}  // namespace ZEBSDK
