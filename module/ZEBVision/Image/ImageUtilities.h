#pragma once
// Small image operations shared by the debug views of the template detector,
// the trainer and the edge tracker: side-by-side joining, the weighted blend
// of two RGBA images and float-to-grey conversion. (Compact deep copies are
// Image::clone.) They never change their inputs and never throw.
//
// concatenateImagesHorizontally: the images left to right in list order, top
// aligned, on black (alpha 0 for RGBA); out becomes (sum of widths) x (largest
// height), keeping its buffer when it already has that size. Images without
// pixels only take their width. Views are read and written row by row.
// concatenateImagesVertically: the images top to bottom in list order, left
// aligned, on black; out becomes (largest width) x (sum of heights), keeping
// its buffer when it already has that size. An image without width is not
// copied but its height still counts.
// blendImages: out = trunc(b (1 - alpha) + a alpha) per byte, in double.
// An out without pixels is made with a's size; a, b and out must be compact
// and of one size, otherwise nothing is written.
// convertFloatToGray: a new grey image of trunc(|v|), 255 where |v| > 255;
// NaN gives 0. The source must be compact.
// The blend and the conversion are vectorised with the scalar rule's results.

#include <vector>

#include "ZEBVision/Image/Image.h"

namespace ZEBVision {

void concatenateImagesHorizontally(const std::vector<RGBImage>& images, RGBImage& out);
void concatenateImagesHorizontally(const std::vector<RGBAImage>& images, RGBAImage& out);

void concatenateImagesVertically(const std::vector<RGBImage>& images, RGBImage& out);

void blendImages(const RGBAImage& a, const RGBAImage& b, RGBAImage& out, double alpha);

GrayImage convertFloatToGray(const FloatImage& source);

}  // namespace ZEBVision
