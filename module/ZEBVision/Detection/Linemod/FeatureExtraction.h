#pragma once
// Selection of well-spread feature points, and the grey erosion that finds
// a mask's contour for it. ColorGradientPyramid::extractFeatures gathers the
// candidates and calls these.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ZEBVision/Detection/Linemod/Template.h"
#include "ZEBVision/Image/Image.h"

namespace ZEBVision::Linemod {

struct FeatureCandidate {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint8_t label = 0;
};

// Starts with the farthest pair of candidates (first found on ties), then
// takes, pass by pass in candidate order, every candidate at a squared
// distance of at least T from all taken ones, T = 0.49 d^2(pair) shrunk by
// shrinkFactor after each pass (below 1 every candidate is taken). Returns
// once numFeatures are taken, so with 1 it still holds the pair, and a single
// candidate twice. numFeatures 0 gives nothing; so does an empty list. When
// a pass takes nothing and shrinkFactor would not shrink T (1 or more, NaN),
// the next pass takes the rest; when no candidate is left, what was taken.
std::vector<Feature> selectScatteredFeatures(const std::vector<FeatureCandidate>& candidates,
                                             std::size_t numFeatures, float shrinkFactor);

// Grey erosion: the minimum over a window of (s (kw - 1) + 1) x (s (kh - 1) + 1)
// pixels centred on each pixel (start offset half the window, rounded
// down), pixels outside the image counting as `border`. The destination is
// made with the source's size when it has no pixels or another size; a
// window side below 1 counts as 1. Constant work per pixel whatever the size.
void erodeImage(const GrayImage& source, GrayImage& destination, std::int32_t kw, std::int32_t kh,
                std::uint8_t s, std::uint8_t border);

}  // namespace ZEBVision::Linemod
