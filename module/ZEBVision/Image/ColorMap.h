#pragma once
// Colour maps for visualisation, and depth-to-distance conversion.
//
// A colour map takes x, normally in [0, 1], and returns red, green and blue
// in [0, 1]; values below 0 give the first colour, values above 1 (and NaN)
// the last. Seven maps interpolate published 256-entry tables, Heat, Jet and
// GreenScale interpolate a few control colours, Hot and Gray are formulas
// that give bytes directly. A channel becomes a byte as trunc(255 * c).
// Everything here is stateless and reads constant tables only: safe on any
// number of threads. Nothing reports errors.

#include <Eigen/Core>
#include <array>
#include <cstdint>

#include "ZEBVision/Geometry/Camera.h"
#include "ZEBVision/Image/Image.h"

namespace ZEBVision {

using Color = Eigen::Vector3d;

enum class ColorMapType : std::uint32_t {
  Parula = 0,
  Heat = 1,
  Jet = 2,
  Turbo = 3,
  Hot = 4,
  Gray = 5,
  Magma = 6,
  Inferno = 7,
  Plasma = 8,
  Viridis = 9,  // also every code above GreenScale
  Cividis = 10,
  GreenScale = 11,
};

Color colorMapParula(double x);
Color colorMapTurbo(double x);
Color colorMapMagma(double x);
Color colorMapInferno(double x);
Color colorMapPlasma(double x);
Color colorMapViridis(double x);
Color colorMapCividis(double x);

// Linear interpolation between five equally spaced colours.
Color colorMapFromControlPoints(const std::array<Color, 5>& points, double x);
Color colorMapHeat(double x);
Color colorMapJet(double x);
Color colorMapGreenScale(double x);

// The byte-valued maps: Hot runs black, red (0.4), yellow (0.8), white (1);
// Gray is the inverted ramp, white at 0 and black at 1.
RGBPixel colorMapHot(double x);
RGBPixel colorMapGray(double x);

// trunc(255 * c) per channel, for c in [0, 1].
RGBPixel colorToPixel(const Color& c);

// Bytes of `type` at x (codes above GreenScale paint with Viridis).
RGBPixel colorMapPixel(ColorMapType type, double x);

// Paints grey pixel v with the map at v / 255. An empty destination becomes
// a compact RGB image of the source's size; a destination holding pixels is
// taken as compact and used as it is, unless its buffer is too small for
// the source, in which case nothing is painted. `type` is read per pixel.
void applyColorMap(const GrayImage& source, RGBImage& destination, const ColorMapType& type);

// Distance from the camera centre of every depth (measured along the optical
// axis), using the camera's principal point and reciprocal focal lengths:
// sqrt(d^2 + X^2 + Y^2) with X = (x - cx) d / fx, Y = (y - cy) d / fy.
// Returns a compact image of the depth image's size (without pixels for an
// empty depth image).
Image<Pixel<float, 1>> depthToDistance(const Image<Pixel<float, 1>>& depth,
                                       const CameraRadTanF& camera);
Image<Pixel<double, 1>> depthToDistance(const Image<Pixel<double, 1>>& depth,
                                        const CameraRadTan& camera);

}  // namespace ZEBVision
