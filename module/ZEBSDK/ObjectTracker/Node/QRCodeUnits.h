#pragma once
// The QR-code detector and tracker work in code widths (the printed code's
// width is 1); the pipeline's records carry metres. A target without a
// positive printed width has no pose in code widths.

#include "ZEBVision/Geometry/SE3.h"

namespace ZEBSDK {

// False, and `out` untouched, unless `width` (metres) is positive.
inline bool toCodeWidths(const ZEBVision::SE3<double>& metres, double width,
                         ZEBVision::SE3<double>& out) {
  if (!(width > 0.0)) return false;
  out = metres;
  out.translation /= width;
  return true;
}

inline ZEBVision::SE3<double> toMetres(ZEBVision::SE3<double> inWidths, double width) {
  inWidths.translation *= width;
  return inWidths;
}

}  // namespace ZEBSDK
