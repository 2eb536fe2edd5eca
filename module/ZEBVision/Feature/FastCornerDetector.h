#pragma once
// FAST-9 corners on 8-bit grey images: the segment test on the 16-pixel
// Bresenham circle of radius 3 (9 or more contiguous pixels all brighter than
// v + t or all darker than v - t), the corner score and strict 3x3 non-maximum
// suppression.
//
// Score s of a pixel: the largest, over the 16 arcs of 9 circle pixels, of the
// arc's smallest margin (v - p for dark arcs, p - v for bright ones). The pixel
// passes the test at threshold t exactly when t < s.
//
// The scan kernels test 32 columns at a time with AVX2 and give exactly the
// corners of a plain per-pixel test. Rows 3..h-4 and columns 3..w-4 are tested,
// so images smaller than 7 x 7 yield nothing. Everything here is reentrant and
// only reads the pixels.

#include <cstdint>
#include <vector>

#include "ZEBVision/Image/Image.h"

namespace ZEBVision {

class MultiScaleCornerExtractor;
struct GridCell;

// One candidate: position in the scanned image and a score (see the callers).
struct FastCorner {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t score = 0;
  friend bool operator==(const FastCorner&, const FastCorner&) = default;
};
static_assert(sizeof(FastCorner) == 12);

// Circle offsets in the fixed order (pixel 0 below the centre, then
// counter-clockwise on screen: right, up, left).
inline constexpr int kFastCircleX[16] = {0, 1, 2, 3, 3, 3, 2, 1, 0, -1, -2, -3, -3, -3, -2, -1};
inline constexpr int kFastCircleY[16] = {3, 3, 2, 1, 0, -1, -2, -3, -3, -3, -2, -1, 0, 1, 2, 3};

// The 16 circle offsets in bytes for a row stride.
void fastCircleOffsets(std::int32_t rowBytes, int (&offsets)[16]);

// Appends the corners of the w x h image at `pixels` (rows `rowBytes` apart)
// that survive suppression, as {x, y, s}, in row-major order. Does not clear
// `out`.
void fastDetect(const std::uint8_t* pixels, std::int32_t w, std::int32_t h, std::int32_t rowBytes,
                std::uint8_t threshold, std::vector<FastCorner>& out);
// Every pixel passing the segment test, as {x, y, 0}, row-major; no score,
// no suppression.
void fastDetectAll(const std::uint8_t* pixels, std::int32_t w, std::int32_t h,
                   std::int32_t rowBytes, std::uint8_t threshold, std::vector<FastCorner>& out);

// max(threshold, s - 1) of the pixel at `centre`: the largest threshold at
// which it still passes the segment test, never below `threshold`.
int fastCornerScore(const std::uint8_t* centre, const int (&offsets)[16], int threshold);
// Writes fastCornerScore into every record. No bounds test: positions must lie
// at least 3 pixels inside the image.
void scoreFastCorners(const GrayImage& image, std::vector<FastCorner>& corners, int threshold);

// Corners of one grid cell's view, in view coordinates, highest score first
// (equal scores in row order), with the threshold lowered (adaptive threshold
// settings of the extractor) while the cell yields fewer than its share.
// Empty for an empty view.
std::vector<FastCorner> runAVX2(const MultiScaleCornerExtractor& extractor, const GridCell& cell);
// Runs runAVX2 over all cells on the extractor's threads, each thread a
// contiguous block of cells, filling extractor.cellCorners.
void cellDetectionBody(MultiScaleCornerExtractor& extractor);

}  // namespace ZEBVision
