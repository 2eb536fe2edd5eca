#pragma once
// Quantised gradient orientations kept where their neighbourhood agrees.
//
// Labels 0..7 stand for edge directions modulo 180 degrees in steps of 22.5
// degrees, 8 for none; orientation images store label L as the one-hot byte
// 1 << L and none as 0. quantizePhase turns phases into labels (8 where the
// magnitude is not above 0 and on the image border); voteOrientations gives
// every labelled interior pixel the label that wins its 3x3 neighbourhood
// when that label holds at least 3 of the 9 votes (the pixel's own label
// wins ties, then the lowest label), else 0.
// Images are compact and of one size; outputs are made with the input's
// size. Stateless and reentrant.

#include <array>
#include <cstdint>

#include "ZEBVision/Image/Image.h"

namespace ZEBVision::Linemod {

inline constexpr std::uint8_t kNoOrientation = 8;

// Colour table of the orientation colouring, (red, green, blue) fractions.
inline constexpr std::array<std::array<double, 3>, 9> kOrientationColors{{{0.0, 0.0, 0.5},
                                                                          {0.0, 0.0, 1.0},
                                                                          {0.0, 0.5, 1.0},
                                                                          {0.0, 1.0, 1.0},
                                                                          {0.5, 1.0, 0.5},
                                                                          {1.0, 1.0, 0.0},
                                                                          {1.0, 0.5, 0.0},
                                                                          {1.0, 0.0, 0.0},
                                                                          {0.5, 0.0, 0.0}}};

// label = ((int)((phase + pi) * 8/pi + 0.5)) & 7 in single precision
// (a NaN phase gives label 0), then 8 where !(magnitude > 0) and on the
// outermost rows and columns. Vectorised with the scalar formula's results.
void quantizePhase(const FloatImage& phase, const FloatImage& magnitude, GrayImage& labels);

// The vote over the interior of a label image into one-hot bytes; the border
// and pixels labelled 8 become 0. Labels above 8 count as 8. Vectorised with
// the scalar vote's results.
void voteOrientations(const GrayImage& labels, GrayImage& out);

// Colour coding of an orientation image (one-hot bytes, or labels 0..8) for
// debug views: none black, label 0 dark blue through label 7 dark red, and a
// label above 8 (only in label images) (127, 0, 0). An invalid one-hot byte
// is logged and drawn black.
RGBImage colorizeOrientations(const GrayImage& source, bool oneHot);

// 1 -> 0, 2 -> 1, ... 128 -> 7; any other byte logs "Invalid value of
// quantized orientation bit" and gives 8.
std::uint8_t quantizedOrientationLabel(std::uint8_t bit);
// 1 << label for 0..7, 0 for 8.
inline std::uint8_t orientationBit(std::uint8_t label) {
  return label < 8 ? static_cast<std::uint8_t>(1u << label) : 0;
}

// The three debug panels "Magnitude", "Orientations" and "Orientations after
// filter", titled in red, side by side.
RGBImage hysteresisDebugView(const FloatImage& magnitude, const GrayImage& labels,
                             const GrayImage& quantizedAngle);

}  // namespace ZEBVision::Linemod
