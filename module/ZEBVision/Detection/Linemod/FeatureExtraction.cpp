/*
 * Turns one level's gradient magnitudes and quantized orientations into a spread-out set of
 * labelled points. extractFeatures scans the level for strong, oriented pixels, limited to the
 * mask or its contour, shuffles them and hands them to selectScatteredFeatures, whose result
 * depends on their order. The contour is the mask minus its erosion by erodeImage, which filters
 * rows and then columns with one reused sliding minimum. Too few candidates give an empty result,
 * not a short one.
 */
#include "ZEBVision/Detection/Linemod/FeatureExtraction.h"

#include <algorithm>
#include <random>

#include "ZEBVision/Detection/Linemod/ColorGradientPyramid.h"
#include "ZEBVision/Detection/Linemod/OrientationHysteresis.h"
#include "ZEBVision/Geometry/ThreadEngine.h"
#include "config/Logger.h"
#include "config/Profiler.h"

namespace ZEBVision::Linemod {
namespace {

// The squares are summed as 32-bit integers before the conversion, so the sum is sure to fit while
// each coordinate difference stays within 32767.
float squaredDistance(std::int32_t ax, std::int32_t ay, std::int32_t bx, std::int32_t by) {
  const std::int32_t dx = ax - bx, dy = ay - by;
  return static_cast<float>(dx * dx + dy * dy);
}

// Sliding minimum over `size` values of a stream, by two stacks of
// (value, minimum so far): pushes go onto the input stack; when the output
// stack runs empty the input stack is moved over with its minima recomputed.
class SlidingMinimum {
 public:
  explicit SlidingMinimum(std::size_t capacity) {
    mIn.reserve(capacity);
    mOut.reserve(capacity);
  }
  void clear() {
    mIn.clear();
    mOut.clear();
  }
  // Each entry stores the minimum of itself and everything below it, so the top entry alone gives
  // the minimum of its stack.
  void push(std::uint8_t v) { mIn.push_back({v, mIn.empty() ? v : std::min(v, mIn.back().min)}); }
  void pop() {
    // Moving the entries reverses them and puts the oldest value on top, which gives first-in,
    // first-out order. A value is moved once at most, so the cost per value stays constant on
    // average.
    if (mOut.empty()) {
      while (!mIn.empty()) {
        const std::uint8_t v = mIn.back().value;
        mIn.pop_back();
        mOut.push_back({v, mOut.empty() ? v : std::min(v, mOut.back().min)});
      }
    }
    // Needs at least one value in the two stacks together.
    mOut.pop_back();
  }
  std::uint8_t min() const {
    if (mIn.empty()) return mOut.back().min;
    if (mOut.empty()) return mIn.back().min;
    return std::min(mIn.back().min, mOut.back().min);
  }

 private:
  struct Entry {
    std::uint8_t value;
    std::uint8_t min;
  };
  std::vector<Entry> mIn, mOut;
};

// out[i * outStep] = min of in[(i - half + k) * inStep], k = 0 .. window - 1,
// with `border` outside 0 .. count - 1.
void slidingMinimumLine(const unsigned char* in, std::ptrdiff_t inStep, unsigned char* out,
                        std::ptrdiff_t outStep, int count, int window, std::uint8_t border,
                        SlidingMinimum& queue) {
  // An even window reaches one pixel further back than forward: 4 gives half 2 and covers i - 2 to
  // i + 1.
  const int half = window >> 1;
  auto value = [&](int p) -> std::uint8_t { return p < 0 || p >= count ? border : in[p * inStep]; };
  queue.clear();
  for (int p = -half; p < -half + window; ++p) queue.push(value(p));
  for (int i = 0; i < count; ++i) {
    out[i * outStep] = queue.min();
    queue.pop();
    // The window for i + 1 drops its oldest value and gains the one just past its end. With window
    // 3 and i = 0 the queue holds positions -1, 0, 1 and then takes position 2.
    queue.push(value(i - half + window));
  }
}

// Empty tag that serves as the template argument of threadEngine below.
struct FeatureShuffling {};

void logDrawnSeed(std::uint32_t seed) { log(3, "CGP feature extraction seed set to {}.", seed); }

}  // namespace

std::vector<Feature> selectScatteredFeatures(const std::vector<FeatureCandidate>& candidates,
                                             std::size_t numFeatures, float shrinkFactor) {
  ZEB_PROFILE_BLOCK("selectScatteredFeatures");
  std::vector<Feature> result;
  const std::size_t n = candidates.size();
  if (numFeatures == 0 || n == 0) return result;
  result.reserve(numFeatures);
  auto d2 = [&](const FeatureCandidate& a, std::int32_t bx, std::int32_t by) {
    return squaredDistance(a.x, a.y, bx, by);
  };

  std::size_t first = 0, second = 0;
  float pairDistance = 0.0f;
  // Compares each candidate with the whole list, so the time grows with the square of the number
  // of candidates.
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t farthest = 0;
    float farthestDistance = d2(candidates[i], candidates[0].x, candidates[0].y);
    for (std::size_t k = 1; k < n; ++k) {
      const float d = d2(candidates[i], candidates[k].x, candidates[k].y);
      if (d > farthestDistance) {
        farthest = k;
        farthestDistance = d;
      }
    }
    // The strict comparison keeps the first pair on ties. If all candidates share one position,
    // first and second both stay 0 and that candidate is taken twice.
    if (farthestDistance > pairDistance) {
      first = i;
      second = farthest;
      pairDistance = farthestDistance;
    }
  }
  std::vector<bool> used(n, false);
  auto take = [&](std::size_t k) {
    used[k] = true;
    result.push_back(Feature{candidates[k].x, candidates[k].y, candidates[k].label});
  };
  take(first);
  take(second);
  std::size_t left = n - (first == second ? 1 : 2);

  // 0.49 is 0.7 squared: a pair 10 pixels apart has a squared distance of 100, so T starts at 49,
  // which is a distance of 7.
  float threshold = 0.49f * pairDistance;
  while (result.size() < numFeatures && left > 0) {
    bool tookAny = false;
    for (std::size_t c = 0; c < n; ++c) {
      if (used[c]) continue;
      // Different pixels are at least 1 apart, so below 1 the distance test could hold back
      // duplicates alone. Skipping it lets them in too and makes sure the loop ends.
      bool accept = threshold < 1.0f;
      if (!accept) {
        accept = true;
        // The result already includes points taken earlier in this pass, so they hold back later
        // candidates as well.
        for (const Feature& f : result)
          if (!(d2(candidates[c], f.x, f.y) >= threshold)) {
            accept = false;
            break;
          }
      }
      if (!accept) continue;
      take(c);
      --left;
      tookAny = true;
      if (result.size() == numFeatures) return result;
    }
    // A factor that does not shrink would repeat a fruitless pass forever.
    if (!tookAny && !(shrinkFactor < 1.0f))
      threshold = 0.0f;
    else
      threshold *= shrinkFactor;
  }
  return result;
}

void erodeImage(const GrayImage& source, GrayImage& destination, std::int32_t kw, std::int32_t kh,
                std::uint8_t s, std::uint8_t border) {
  if (destination.empty() || destination.width() != source.width() ||
      destination.height() != source.height())
    destination = GrayImage(source.size());
  if (source.empty()) return;
  const int w = source.width(), h = source.height();
  // The clamp covers kernel sides below 1. A side of 3 with s = 2 gives 2 * 2 + 1 = 5 pixels.
  const int ww = std::max(1, static_cast<int>(s) * (kw - 1) + 1);
  const int wh = std::max(1, static_cast<int>(s) * (kh - 1) + 1);
  // Holds the minimum along each row; the minimum of these down a column is that of the whole
  // rectangle. The column pass steps by w, so the rows must lie back to back.
  GrayImage rows(source.size());
  SlidingMinimum queue(static_cast<std::size_t>(std::max(ww, wh)) + 1);
  for (int y = 0; y < h; ++y)
    slidingMinimumLine(source.rowChannels(y), 1, rows.rowChannels(y), 1, w, ww, border, queue);
  for (int x = 0; x < w; ++x)
    slidingMinimumLine(rows.bytes() + x, w, destination.bytes() + x, destination.rowPixels(), h, wh,
                       border, queue);
}

std::vector<Feature> ColorGradientPyramid::extractFeatures(std::size_t numFeatures,
                                                           std::optional<std::uint32_t> seed,
                                                           float shrinkFactor) const {
  ZEB_PROFILE_BLOCK("extractFeatures");
  std::vector<Feature> none;
  if (numFeatures == 0) return none;
  GrayImage area;
  if (mask) {
    if (parameter.extract_only_contour_features) {
      GrayImage eroded;
      // With border 0, mask pixels on the image edge erode to 0 and so count as contour. In a mask
      // of 0 and 255, inner pixels give 255 - 255 = 0 and boundary pixels 255 - 0 = 255.
      erodeImage(*mask, eroded, 3, 3, 1, 0);
      area = GrayImage(mask->size());
      for (int y = 0; y < mask->height(); ++y)
        for (int x = 0; x < mask->width(); ++x)
          area(x, y)[0] =
              static_cast<unsigned char>(std::max(0, (*mask)(x, y)[0] - eroded(x, y)[0]));
    } else {
      area = *mask;
    }
    if (area.empty()) return none;
  }
  // The level's images are read as arrays in step with the scan; pixels the
  // mask does not reach are no candidates.
  if (quantizedAngle.width() != magnitude.width() || quantizedAngle.height() != magnitude.height())
    return none;
  // Squared to match the scale of the stored magnitudes: a strong_thresh of 55 gives a limit of
  // 3025, which a pixel must exceed.
  const float t = parameter.strong_thresh * parameter.strong_thresh;
  const int w = magnitude.width(), h = magnitude.height();
  const float* m = magnitude.bytes();
  const unsigned char* q = quantizedAngle.bytes();
  std::vector<FeatureCandidate> candidates;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      // The bounds are tested before area is read, because the mask may be smaller than the level.
      if (mask && (x >= area.width() || y >= area.height() || area(x, y)[0] == 0)) continue;
      // A zero orientation has no label to look up. The negated comparison also drops a NaN
      // magnitude.
      if (q[i] == 0 || !(m[i] > t)) continue;
      candidates.push_back(FeatureCandidate{x, y, quantizedOrientationLabel(q[i])});
    }
  if (candidates.size() < numFeatures) return none;
  // The selection itself is deterministic, so this order is where the seed takes effect: it
  // decides ties for the farthest pair and who comes first in each pass.
  std::shuffle(candidates.begin(), candidates.end(),
               threadEngine<FeatureShuffling>(seed, logDrawnSeed));
  return selectScatteredFeatures(candidates, numFeatures, shrinkFactor);
}

}  // namespace ZEBVision::Linemod
