/*
 * Matches binary descriptors by exhaustive search and draws the accepted pairs on a colour
 * picture. The pairs and the mask that matchBruteForce fills are what the two draw functions take,
 * entry k of the mask judging pair k. Both send their pairs through drawInlierPairs, which filters
 * them and hands the two points to the caller's draw step. Each picture is built in a local image
 * and assigned to the canvas last, so a refused call leaves the canvas as it was.
 */
#include "ZEBVision/Feature/MatchVisualisation.h"

#include <cstring>

#include "ZEBVision/Image/Drawing.h"
#include "ZEBVision/Image/ImageOP.h"

namespace ZEBVision {
namespace {

bool sameSize(const GrayImage& a, const GrayImage& b) {
  return a.width() == b.width() && a.height() == b.height();
}

// Accepts x from 2 to w - 3, so that a circle of radius 2 still fits: at w = 40 the limits 2 and
// 37 reach columns 0 and 39.
bool wellInside(ImagePoint p, std::int32_t w, std::int32_t h) {
  return 1 < p.x && p.x < w - 2 && 1 < p.y && p.y < h - 2;
}

template <typename Draw>
void drawInlierPairs(const std::vector<IndexPair>& pairs, const GrayImage& image1,
                     const std::vector<ImagePoint>& points1, const std::vector<ImagePoint>& points2,
                     const std::vector<bool>& inlierMask, Draw&& draw) {
  // The size of image 1 bounds both points, so callers must first check that the images are equal
  // in size. Pairs beyond the end of a shorter mask count as outliers.
  const std::int32_t w = image1.width(), h = image1.height();
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const IndexPair& pr = pairs[k];
    if (k >= inlierMask.size() || !inlierMask[k]) continue;
    if (pr.first < 0 || pr.second < 0 || static_cast<std::size_t>(pr.first) >= points1.size() ||
        static_cast<std::size_t>(pr.second) >= points2.size())
      continue;
    const ImagePoint p = points1[static_cast<std::size_t>(pr.first)];
    const ImagePoint q = points2[static_cast<std::size_t>(pr.second)];
    if (wellInside(p, w, h) && wellInside(q, w, h)) draw(p, q);
  }
}

}  // namespace

bool matchBruteForce(std::vector<IndexPair>& pairs, const std::vector<BinaryDescriptor>& a,
                     const std::vector<BinaryDescriptor>& b, std::vector<bool>& inlierMask,
                     std::uint32_t threshold) {
  if (a.empty() || b.empty()) return false;
  inlierMask.assign(a.size(), true);
  pairs.assign(a.size(), IndexPair{});
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::uint64_t best = ~std::uint64_t{0};
    std::size_t bestJ = 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
      const std::uint64_t d = hammingDistance256(a[i], b[j]);
      // The strict comparison keeps the first of equally near descriptors. The start value exceeds
      // any 256-bit distance, so b[0] is always taken first.
      if (d < best) {
        best = d;
        bestJ = j;
      }
    }
    pairs[i] = {static_cast<std::int32_t>(i), static_cast<std::int32_t>(bestJ)};
    if (best > threshold) inlierMask[i] = false;
  }
  return true;
}

// Copies as many rows from both images as image 1 has, so image 2 needs at least that many rows
// and must be no wider than image 1.
RGBImage sideBySideCanvas(const GrayImage& image1, const GrayImage& image2) {
  GrayImage both(image1.width() * 2, image1.height());
  for (std::int32_t y = 0; y < image1.height(); ++y) {
    std::memcpy(both.rowChannels(y), image1.rowChannels(y),
                static_cast<std::size_t>(image1.width()));
    std::memcpy(both.rowChannels(y) + image1.width(), image2.rowChannels(y),
                static_cast<std::size_t>(image2.width()));
  }
  return convertGrayToRGB(both);
}

bool drawMatches(const std::vector<IndexPair>& pairs, const GrayImage& image1,
                 const GrayImage& image2, const std::vector<ImagePoint>& points1,
                 const std::vector<ImagePoint>& points2, const std::vector<bool>& inlierMask,
                 RGBImage& canvas) {
  if (!sameSize(image1, image2)) return false;
  RGBImage out = convertGrayToRGB(image2);
  drawInlierPairs(pairs, image1, points1, points2, inlierMask, [&](ImagePoint p, ImagePoint q) {
    drawCircle(out, q, Colors::Cyan, 2, 1);
    drawLine(out, p, q, Colors::Cyan, 1, false);
  });
  canvas = out;
  return true;
}

bool drawMatchesSideBySide(const std::vector<IndexPair>& pairs, const GrayImage& image1,
                           const GrayImage& image2, const std::vector<ImagePoint>& points1,
                           const std::vector<ImagePoint>& points2,
                           const std::vector<bool>& inlierMask, RGBImage& canvas) {
  if (!sameSize(image1, image2)) return false;
  RGBImage out = sideBySideCanvas(image1, image2);
  const std::int32_t w = image1.width();
  drawInlierPairs(pairs, image1, points1, points2, inlierMask, [&](ImagePoint p, ImagePoint q) {
    const ImagePoint q2{w + q.x, q.y};
    drawCircle(out, p, Colors::Cyan, 2, 1);
    drawCircle(out, q2, Colors::Cyan, 2, 1);
    drawLine(out, p, q2, Colors::Cyan, 1, false);
  });
  canvas = out;
  return true;
}

}  // namespace ZEBVision
