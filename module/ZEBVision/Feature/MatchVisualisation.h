#pragma once
// Debug tools for binary features: brute-force matching with an inlier mask,
// and match pictures of two equal-size grey images (an overlay on the second
// image, or both side by side), drawn in cyan. Reentrant; nothing throws.

#include <cstdint>
#include <vector>

#include "ZEBVision/Feature/OrientedDescriptor.h"
#include "ZEBVision/Image/Image.h"

namespace ZEBVision {

struct IndexPair {
  std::int32_t first = 0;
  std::int32_t second = 0;
  friend bool operator==(const IndexPair&, const IndexPair&) = default;
};

// pairs[i] = {i, nearest j in b} (first on ties); mask bit i cleared when that
// distance exceeds `threshold`. False, outputs untouched, when a or b is empty.
bool matchBruteForce(std::vector<IndexPair>& pairs, const std::vector<BinaryDescriptor>& a,
                     const std::vector<BinaryDescriptor>& b, std::vector<bool>& inlierMask,
                     std::uint32_t threshold);

// Overlay on an RGB copy of image 2: for every inlier pair whose points lie
// more than one pixel inside both images, a circle of radius 2 around the
// second point and a line from the first. False for images of different size.
// Pairs indexing past the point lists are skipped.
bool drawMatches(const std::vector<IndexPair>& pairs, const GrayImage& image1,
                 const GrayImage& image2, const std::vector<ImagePoint>& points1,
                 const std::vector<ImagePoint>& points2, const std::vector<bool>& inlierMask,
                 RGBImage& canvas);
// Image 1 left, image 2 right; circles around both points.
bool drawMatchesSideBySide(const std::vector<IndexPair>& pairs, const GrayImage& image1,
                           const GrayImage& image2, const std::vector<ImagePoint>& points1,
                           const std::vector<ImagePoint>& points2,
                           const std::vector<bool>& inlierMask, RGBImage& canvas);

// Grey image of twice the width with image 1 left and image 2 right, as RGB.
RGBImage sideBySideCanvas(const GrayImage& image1, const GrayImage& image2);

}  // namespace ZEBVision
