#pragma once
// Drawing on 3-channel debug images (points and plain lines also on
// 4-channel ones), in place: points, crosses, clipped
// plain and smoothed lines, text in the 8 x 15 font, and 3D geometry
// projected through the camera.
//
// Colours are written as given (the images are RGB). Nothing reports errors:
// an empty image makes every call a no-op; points and pasted images that do
// not fit are skipped whole, glyph pixels one by one, and lines are clipped.
// Projected lines are clipped at the near plane (depth kNearPlane): the part
// in front is drawn; a line whose clipped ends do not project to
// representable pixels is dropped.
// Only the smoothed line reads the image. The font is made once on first use
// (thread-safe); drawing into one image from several threads is not.

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "ZEBVision/Geometry/Camera.h"
#include "ZEBVision/Geometry/SE3.h"
#include "ZEBVision/Image/Image.h"
#include "ZEBVision/Image/RelocatorView.h"

namespace ZEBVision {

namespace Colors {
inline constexpr RGBPixel Silver{{192, 192, 192}};
inline constexpr RGBPixel Teal{{0, 128, 128}};
inline constexpr RGBPixel Olive{{128, 128, 0}};
inline constexpr RGBPixel Magenta{{255, 0, 255}};
inline constexpr RGBPixel Cyan{{0, 255, 255}};
inline constexpr RGBPixel Navy{{0, 0, 128}};
inline constexpr RGBPixel Purple{{128, 0, 128}};
inline constexpr RGBPixel Grey{{128, 128, 128}};
inline constexpr RGBPixel Yellow{{255, 255, 0}};
inline constexpr RGBPixel Black{{0, 0, 0}};
inline constexpr RGBPixel White{{255, 255, 255}};
inline constexpr RGBPixel Blue{{0, 0, 255}};
inline constexpr RGBPixel Green{{0, 255, 0}};
inline constexpr RGBPixel Red{{255, 0, 0}};
}  // namespace Colors

// Weights of the smoothed line: the normalised 3 x 3 Gaussian of sigma 0.5
// with its centre weight given to the line colour.
inline constexpr float kBlendCornerWeight = 0.0113437371f;
inline constexpr float kBlendEdgeWeight = 0.0838195011f;
inline constexpr float kBlendColorWeight = 0.619346976f;

// Size 1: one pixel. Sizes 2 and 3: a 2 x 2 (down-right of p) or 3 x 3 square,
// drawn only when p is not on the outermost rows or columns. Other sizes:
// drawSquare.
void drawPoint(RGBImage& image, ImagePoint p, RGBPixel color, std::int8_t size);
void drawPoint(RGBAImage& image, ImagePoint p, RGBAPixel color, std::int8_t size);
// Square of side 2 (size >> 1) + 1 centred on p, drawn only when it fits
// whole; a negative size draws nothing.
void drawSquare(RGBImage& image, ImagePoint p, RGBPixel color, std::int8_t size);
// Plus-shaped cross of points with arms of `arm` pixels, drawn only when it
// and a margin of one pixel fit.
void drawCross(RGBImage& image, ImagePoint p, RGBPixel color, std::uint32_t arm, std::int8_t size);

// Midpoint circle of `radius` around `centre` (radius 0 or less: the points
// at distance `radius` on the axes only), each point drawn with drawPoint
// when it lies inside the image.
void drawCircle(RGBImage& image, ImagePoint centre, RGBPixel color, std::int32_t radius,
                std::int8_t size);

// Cohen-Sutherland clipping of p0-p1 to the image rectangle: true with the
// part inside in q0, q1; false when nothing of it is inside.
bool clipLine(const RGBImage& image, ImagePoint p0, ImagePoint p1, ImagePoint& q0, ImagePoint& q1);
// The same against a rectangle of `area`'s size.
bool clipLine(ImageSize area, ImagePoint p0, ImagePoint p1, ImagePoint& q0, ImagePoint& q1);

// Bresenham line of points of `size` (both ends drawn), or with `smooth` two
// blended pixels per step along the major axis.
void drawLine(RGBImage& image, ImagePoint p0, ImagePoint p1, RGBPixel color, std::int8_t size,
              bool smooth = false);
// The plain line on an RGBA image.
void drawLine(RGBAImage& image, ImagePoint p0, ImagePoint p1, RGBAPixel color, std::int8_t size);
// One pixel of the smoothed line: the weighted 3 x 3 neighbourhood (as it is
// now) plus the colour's weight, drawn as a point of `size`.
void blendPoint(RGBImage& image, ImagePoint p, RGBPixel color, std::int8_t size);

// One glyph with its top-left corner at p; false (nothing drawn) for a
// character outside 32..127, which ends a text.
bool drawChar(RGBImage& image, ImagePoint p, RGBPixel color, char ch);
// Glyphs 8 pixels apart until the text ends or reaches a character without a
// glyph (a line feed, a byte of 128 or more); returns the cursor after the
// last glyph. No wrapping: callers put lines 15 pixels apart.
ImagePoint drawText(RGBImage& image, ImagePoint p, RGBPixel color, std::string_view text);

// 3D drawing. Poses take model points into the camera frame; image points are
// the projections rounded by adding 0.5 and truncating.
inline constexpr double kNearPlane = 1e-2;
void drawProjectedQuad(const CameraRadTan& camera, const SE3<double>& pose,
                       const std::array<Eigen::Vector3d, 4>& corners, RGBPixel color,
                       RGBImage& image, std::int8_t size);
// x red, y green, z blue, each from the origin to `length` along the axis.
void drawAxes(const CameraRadTan& camera, const SE3<double>& pose, RGBImage& image,
              std::int8_t size, double length);
// A chain of n + 1 lines through n points spaced evenly along start-end in the
// camera frame, so that lens distortion bends it as it bends the segment.
void drawProjectedSegment(RGBImage& image, const CameraRadTan& camera, const SE3<double>& pose,
                          const Eigen::Vector3d& start, const Eigen::Vector3d& end,
                          std::uint32_t subdivisions, RGBPixel color, std::int8_t size);
void drawSubdividedAxes(const CameraRadTan& camera, const SE3<double>& pose, RGBImage& image,
                        std::uint32_t subdivisions, std::int8_t size, double length);

// The status-4 points of a target's point table as 2 x 2 points, magenta
// above score 0.9 and cyan otherwise, with their ids in yellow when `ids`.
// `count` and `errorSum` receive how many were drawn and their summed error.
void drawTrackedPoints(RGBImage& image, std::span<const TrackedPointRecord> points,
                       std::int32_t& count, double& errorSum, bool ids);

// Copies `source` with its top-left corner at p, only when it fits whole.
void pasteImage(RGBImage& image, const RGBImage& source, ImagePoint p);

}  // namespace ZEBVision
