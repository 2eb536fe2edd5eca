/*
 * Turns a scalar, meant to lie in 0 to 1, into a colour by blending neighbours in a 256 entry
 * table or a short list of control points, or by direct formulas for Hot and Gray. colorMapPixel
 * selects the map and yields bytes, and applyColorMap runs it once per grey code to build a lookup
 * table for a whole image. Separately, depthToDistance converts a depth image into distances from
 * the camera centre.
 */
#include "ZEBVision/Image/ColorMap.h"

#include <cmath>
#include <cstddef>

#include "ZEBVision/Image/ColorMapTables.h"

namespace ZEBVision {
namespace {

// Blends the two entries around 255 * x: x = 0.5 gives 127.5, the mean of entries 127 and 128.
Color tableLookup(const double (&table)[256][3], double x) {
  if (x < 0.0) return Color(table[0][0], table[0][1], table[0][2]);
  // Written so that NaN lands on the last entry as well.
  if (!(x <= 1.0)) return Color(table[255][0], table[255][1], table[255][2]);
  const double s = 255.0 * x;
  const double lo = std::floor(s);
  // At x = 1 both floor and ceil give 255 and u is 0. Using lo + 1 instead would read past the
  // table.
  const double hi = std::ceil(s);
  const double u = s - lo;
  const double* a = table[static_cast<int>(lo)];
  const double* b = table[static_cast<int>(hi)];
  return Color((1.0 - u) * a[0] + u * b[0], (1.0 - u) * a[1] + u * b[1],
               (1.0 - u) * a[2] + u * b[2]);
}

// The same blend over N evenly spaced points. With five points x = 0.3 gives s = 1.2, so heat
// mixes 0.8 of cyan with 0.2 of green into (0, 1, 0.8). NaN fails the second test and ends on the
// last point.
template <std::size_t N>
Color controlPoints(const std::array<Color, N>& p, double x) {
  if (x < 0.0) return p[0];
  if (!(x <= 1.0)) return p[N - 1];
  const double s = static_cast<double>(N - 1) * x;
  const double lo = std::floor(s);
  const double hi = std::ceil(s);
  const double u = s - lo;
  const Color& a = p[static_cast<std::size_t>(lo)];
  const Color& b = p[static_cast<std::size_t>(hi)];
  return Color(u * b[0] + (1.0 - u) * a[0], u * b[1] + (1.0 - u) * a[1],
               u * b[2] + (1.0 - u) * a[2]);
}

const std::array<Color, 5> kHeatPoints = {Color(0, 0, 1), Color(0, 1, 1), Color(0, 1, 0),
                                          Color(1, 1, 0), Color(1, 0, 0)};

const std::array<Color, 9> kJetPoints = {Color(0, 0, 0.5), Color(0, 0, 1),     Color(0, 0.5, 1),
                                         Color(0, 1, 1),   Color(0.5, 1, 0.5), Color(1, 1, 0),
                                         Color(1, 0.5, 0), Color(1, 0, 0),     Color(0.5, 0, 0)};

const std::array<Color, 5> kGreenScalePoints = {
    Color(0.933333, 0.933333, 0.933333), Color(0.77647, 0.894117, 0.545098),
    Color(0.482352, 0.788235, 0.435294), Color(0.137254, 0.603921, 0.231372),
    Color(0.098039, 0.380392, 0.152941)};

// Truncates, so 0.5 becomes 127, and does not clamp: 1.1 gives 280, which wraps to 24. Callers
// must pass 0 to 1.
unsigned char toByte(double c) { return static_cast<unsigned char>(static_cast<int>(255.0 * c)); }

}  // namespace

Color colorMapParula(double x) { return tableLookup(detail::kParulaTable, x); }
Color colorMapTurbo(double x) { return tableLookup(detail::kTurboTable, x); }
Color colorMapMagma(double x) { return tableLookup(detail::kMagmaTable, x); }
Color colorMapInferno(double x) { return tableLookup(detail::kInfernoTable, x); }
Color colorMapPlasma(double x) { return tableLookup(detail::kPlasmaTable, x); }
Color colorMapViridis(double x) { return tableLookup(detail::kViridisTable, x); }
Color colorMapCividis(double x) { return tableLookup(detail::kCividisTable, x); }

Color colorMapFromControlPoints(const std::array<Color, 5>& points, double x) {
  return controlPoints(points, x);
}
Color colorMapHeat(double x) { return controlPoints(kHeatPoints, x); }
Color colorMapJet(double x) { return controlPoints(kJetPoints, x); }
Color colorMapGreenScale(double x) { return controlPoints(kGreenScalePoints, x); }

// Three ramps in turn: red up to 0.4, green up to 0.8, then blue. At x = 0.6 red is full and green
// half way, giving (255, 127, 0).
RGBPixel colorMapHot(double x) {
  if (x > 1.0) return RGBPixel{{255, 255, 255}};
  // Below the range (and NaN) is the black end, not a wrapped byte.
  if (!(x >= 0.0)) x = 0.0;
  if (x < 0.4) return RGBPixel{{toByte(x / 0.4), 0, 0}};
  if (x < 0.8) return RGBPixel{{255, toByte((x - 0.4) / 0.4), 0}};
  // Computed in the same way as the numerator at x = 1, so the quotient is exactly 1 and blue
  // reaches 255. The literal 0.2 is slightly larger in double, and truncation would then give 254.
  const double d = 1.0 - 0.8;
  return RGBPixel{{255, 255, toByte((x - 0.8) / d)}};
}

// Runs from white at 0 to black at 1. Negative values and NaN become white, unlike in colorMapHot
// where they become black.
RGBPixel colorMapGray(double x) {
  if (x > 1.0) return RGBPixel{{0, 0, 0}};
  if (!(x >= 0.0)) x = 0.0;
  const unsigned char v = toByte(1.0 - x);
  return RGBPixel{{v, v, v}};
}

RGBPixel colorToPixel(const Color& c) {
  return RGBPixel{{toByte(c[0]), toByte(c[1]), toByte(c[2])}};
}

// Hot and Gray already return bytes; the others pass through colorToPixel. A value outside the
// listed types falls back to Viridis.
RGBPixel colorMapPixel(ColorMapType type, double x) {
  switch (type) {
    case ColorMapType::Parula:
      return colorToPixel(colorMapParula(x));
    case ColorMapType::Heat:
      return colorToPixel(colorMapHeat(x));
    case ColorMapType::Jet:
      return colorToPixel(colorMapJet(x));
    case ColorMapType::Turbo:
      return colorToPixel(colorMapTurbo(x));
    case ColorMapType::Hot:
      return colorMapHot(x);
    case ColorMapType::Gray:
      return colorMapGray(x);
    case ColorMapType::Magma:
      return colorToPixel(colorMapMagma(x));
    case ColorMapType::Inferno:
      return colorToPixel(colorMapInferno(x));
    case ColorMapType::Plasma:
      return colorToPixel(colorMapPlasma(x));
    case ColorMapType::Cividis:
      return colorToPixel(colorMapCividis(x));
    case ColorMapType::GreenScale:
      return colorToPixel(colorMapGreenScale(x));
    case ColorMapType::Viridis:
    default:
      return colorToPixel(colorMapViridis(x));
  }
}

void applyColorMap(const GrayImage& source, RGBImage& destination, const ColorMapType& type) {
  // Done before the source check, so an empty destination takes the source's shape even when there
  // is nothing to colour.
  if (destination.empty()) destination = RGBImage(source.width(), source.height());
  if (source.empty()) return;
  const std::size_t width = static_cast<std::size_t>(source.width());
  const std::size_t height = static_cast<std::size_t>(source.height());
  // The destination is addressed as compact from its first pixel; refuse one
  // whose buffer cannot hold the source rather than write past it.
  const RGBPixel* bufferBegin = destination.buffer()->data();
  // A destination that is a view may begin inside its buffer, so just the pixels from there on
  // count. One starting at index 2 of 18 has 16 available.
  const std::size_t available =
      destination.buffer()->size() - static_cast<std::size_t>(destination.data() - bufferBegin);
  if (available < width * height) return;

  // A grey byte has 256 values: colour them once per code instead of per
  // pixel. The code is still read for every pixel and the table rebuilt when
  // it changes.
  RGBPixel lut[256];
  ColorMapType lutType = type;
  auto fill = [&] {
    // Dividing by 255.0 keeps fractions, and code 255 gives exactly 1, the end of the map.
    for (int v = 0; v < 256; ++v) lut[v] = colorMapPixel(lutType, v / 255.0);
  };
  fill();
  const unsigned char* srcRow = source.bytes();
  RGBPixel* dstRow = destination.data();
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      if (type != lutType) {
        lutType = type;
        fill();
      }
      dstRow[x] = lut[srcRow[x]];
    }
    // The source advances by its own stride because it may be a view, while the destination
    // advances by the source width.
    srcRow += source.rowBytes();
    dstRow += width;
  }
}

namespace {
// Back-projects each pixel to X and Y at its depth and takes the length of (X, Y, d). Three pixels
// right of the principal point on its row, with depth 4 and inverse focal 0.25, X is 3 and the
// distance 5. Just the focal and principal point values are used, with no lens distortion applied.
template <typename T, typename CameraT>
Image<Pixel<T, 1>> depthToDistanceImpl(const Image<Pixel<T, 1>>& depth, const CameraT& camera) {
  Image<Pixel<T, 1>> out(depth.width(), depth.height());
  if (depth.empty()) return out;
  const T ifx = camera.inverseFocal.x(), ify = camera.inverseFocal.y();
  const T cx = camera.principalPoint.x(), cy = camera.principalPoint.y();
  for (std::int32_t y = 0; y < depth.height(); ++y) {
    const Pixel<T, 1>* in = depth.row(y);
    Pixel<T, 1>* dst = out.row(y);
    for (std::int32_t x = 0; x < depth.width(); ++x) {
      const T d = in[x][0];
      const T X = ((T(x) - cx) * d) * ifx;
      const T Y = ((T(y) - cy) * d) * ify;
      dst[x][0] = std::sqrt((d * d + X * X) + Y * Y);
    }
  }
  return out;
}
}  // namespace

Image<Pixel<float, 1>> depthToDistance(const Image<Pixel<float, 1>>& depth,
                                       const CameraRadTanF& camera) {
  // T is given explicitly and the camera type deduced, so this overload computes in single
  // precision throughout.
  return depthToDistanceImpl<float>(depth, camera);
}

Image<Pixel<double, 1>> depthToDistance(const Image<Pixel<double, 1>>& depth,
                                        const CameraRadTan& camera) {
  return depthToDistanceImpl<double>(depth, camera);
}

}  // namespace ZEBVision
