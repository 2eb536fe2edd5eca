#pragma once
// Circles for the debug pictures of the vision code, drawn with the square
// brushes of Image/Drawing.h (drawPoint): size 1 one pixel, 2 and 3 small
// squares away from the border, other sizes drawSquare. Points outside the
// canvas are skipped; an empty canvas is never drawn on. Lines and squares
// are Image/Drawing.h's drawLine and drawSquare.

#include <cstdint>

#include "ZEBVision/Image/Image.h"

namespace ZEBVision {

// Midpoint circle of `radius` around `centre`; radius 0 or less stamps only
// the four axis points (the centre for 0).
void drawCircle(RGBImage& image, ImagePoint centre, RGBPixel color, int radius, std::int8_t brush);

}  // namespace ZEBVision
