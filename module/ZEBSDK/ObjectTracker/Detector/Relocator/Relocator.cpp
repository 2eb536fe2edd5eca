/*
 * Remembers frames with tracked targets and uses the one that looks most like a new frame to start
 * tracking again. buffer() and restorePosition() both reduce a pyramid to a small blurred
 * thumbnail and compare thumbnails by mean grey difference. frames and *mFrameBuffer are parallel
 * queues: an index into one is used on the other, so both must change together under mMutex. A
 * restore picks a frame in restoreSimilarityFrame() and counts only if validateResultWithTracker()
 * can track from it, which needs the tracker made by initialize(). The debug record is replaced by
 * a changed copy, not edited in place.
 */
#include "ZEBSDK/ObjectTracker/Detector/Relocator/Relocator.h"

#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "ZEBSDK/ObjectTracker/Tracker/ImageTarget/ImageTargetTrackerImpl.h"
#include "ZEBSDK/ObjectTracker/Tracker/TargetRuntimeData.h"
#include "ZEBVision/Image/ImageOP.h"
#include "config/Profiler.h"
#include "targets/TrackableData.h"

namespace ZEBSDK {
namespace {

constexpr double kBlurSigma = 0.75;

// Sum of |a - b| over n bytes.
std::uint64_t sumAbsoluteDifferences(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  __m256i acc = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    // Gives four 64-bit sums of 8 byte differences each, at most 2040 per step, so the lanes have
    // ample room. For n = 40 one step covers 32 bytes and the loop below the other 8.
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(x, y));
  }
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  std::uint64_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; i < n; ++i) sum += static_cast<std::uint64_t>(std::abs(int(a[i]) - int(b[i])));
  return sum;
}

// Angle between two rotations: 2 atan2(|v|, |w|) of q_old * conj(q).
double rotationChange(const Eigen::Quaterniond& before, const Eigen::Quaterniond& now) {
  const Eigen::Quaterniond d = before * now.conjugate();
  // q and -q are the same rotation; the absolute value picks the shorter way, so the result lies
  // in 0 to pi.
  return 2.0 * std::atan2(d.vec().norm(), std::abs(d.w()));
}

}  // namespace

Relocator::Relocator() {
  mThumbnailWidth = thumbnailWidth;
  // Set from the start, so buffer() and restorePosition() can copy *mVisualization without a null
  // check.
  mVisualization = std::make_shared<VisualizationData>(mFrameBuffer);
}

// Defined here because the unique_ptr needs the complete tracker type, which the header only
// declares.
Relocator::~Relocator() = default;

void Relocator::initialize(const ImageTrackableTable& targets, std::shared_ptr<CameraModel> camera,
                           double pyramidScale) {
  std::lock_guard<std::mutex> lock(mMutex);
  // A fresh buffer: records handed out before keep the old one.
  mFrameBuffer = std::make_shared<ZEBVision::RelocatorFrameBuffer>();
  frames.clear();
  mVisualization = std::make_shared<VisualizationData>(mFrameBuffer);
  for (auto* counter : {&restoredCount, &goodDetectionCount, &restoreCallCount,
                        &validationCallCount, &callAfterRestoredCount})
    counter->store(0);
  lastRestoredFrameId.store(-1);

  tracker = std::make_unique<ImageTargetTrackerImpl>(std::move(camera));
  tracker->initialize(pyramidScale);
  // The level cameras and matcher radii above come from the tracker's own
  // defaults; these settings act where the tracker reads them per frame.
  ImageTrackerSettings& s = tracker->settings();
  s.topLevel = trackerPyramidLevel;
  s.maxRmseInPixel = trackerMaxRmse;
  for (int l = 0; l < ImageTrackerSettings::kLevels; ++l) {
    s.nccSearchRange[static_cast<std::size_t>(l)] = trackerSearchRange[l];
    s.maxPointsToTrack[static_cast<std::size_t>(l)] = trackerMaxPoints[l];
    s.minInliersForGoodTrack[static_cast<std::size_t>(l)] = trackerMinInliers[l];
  }
  for (const auto& entry : targets) tracker->addTarget(entry.second);
}

ZEBVision::GrayImage Relocator::scaleToThumbnail(const ZEBVision::GrayImagePyramid& pyramid) const {
  const std::vector<ZEBVision::GrayImage>& levels = pyramid.getImages();
  if (levels.empty()) return {};
  const std::int32_t width = thumbnailWidth;
  std::size_t chosen = 0;
  std::int64_t bestExcess = std::numeric_limits<std::int64_t>::max();
  // Runs from the last level to level 0. With widths 640, 320, 160 and 80 and a target of 40, the
  // level of 80 has the smallest excess and is chosen.
  for (std::size_t l = levels.size(); l-- > 0;) {
    const ZEBVision::GrayImage& level = levels[l];
    // Cloned, so that the thumbnail does not hang on the pyramid's pixels.
    if (level.width() == width) return level.clone();
    const std::int64_t excess = std::int64_t(level.width()) - width;
    if (excess > 0 && excess < bestExcess) {
      bestExcess = excess;
      chosen = l;
    }
  }
  const ZEBVision::GrayImage& src = levels[chosen];
  const std::int32_t w = src.width(), h = src.height();
  if (src.empty() || w <= 0 || h <= 0) return {};
  const float heightF = static_cast<float>(width) / static_cast<float>(w) * static_cast<float>(h);
  // A level far narrower than a thumbnail would ask for an absurd height.
  if (!(heightF >= 1.0f) || heightF > float(INT_MAX / width)) return {};
  const auto H = static_cast<std::int32_t>(heightF);
  ZEBVision::GrayImage out(width, H);
  // The special resizers are taken only when width and height both match in integer arithmetic: 80
  // x 60 becomes 40 x 30 by halving, while 60 x 45 matches no ratio and goes to the bilinear one.
  if (width == w / 2 && H == h / 2)
    ZEBVision::resizeHalf(src, out);
  else if (width == w * 66 / 100 && H == h * 66 / 100)
    ZEBVision::resizeTwoThirds(src, out);
  else if (width == w * 75 / 100 && H == h * 75 / 100)
    ZEBVision::resizeThreeQuarters(src, out);
  else
    ZEBVision::resizeBilinear(src, out);
  return out;
}

// Uses blurWork without locking; buffer() and restorePosition() call it with mMutex held.
ZEBVision::GrayImage Relocator::computeThumbnail(const ZEBVision::GrayImagePyramid& pyramid) {
  const ZEBVision::GrayImage scaled = scaleToThumbnail(pyramid);
  // Empty in, empty out ("Convolution filter: Input image is empty.", not written).
  if (scaled.empty()) return {};
  ZEBVision::GrayImage blurred(scaled.size());  // zero border: the blur writes the interior only
  ZEBVision::ConvolutionBuffers buffers;
  buffers.floatTemp = blurWork;  // shares its pixels; resized only on a new size
  ZEBVision::gaussianBlurFilter(scaled, blurred, 3, false, &buffers, true, kBlurSigma);
  // Stored back so that a work image the filter had to resize is there for the next call.
  blurWork = buffers.floatTemp;
  return blurred;
}

double Relocator::thumbnailSimilarity(const ZEBVision::GrayImage& a,
                                      const ZEBVision::GrayImage& b) {
  const std::int64_t n = std::int64_t(a.width()) * a.height();
  if (n <= 0 || a.empty() || b.empty()) return std::numeric_limits<double>::quiet_NaN();
  if (a.width() != b.width() || a.height() != b.height()) return 0.0;
  std::uint64_t sum = 0;
  // Rows with padding go through the loop below, so that padding bytes do not enter the sum.
  if (a.rowPixels() == a.width() && b.rowPixels() == b.width())  // compact: one pass
    sum = sumAbsoluteDifferences(reinterpret_cast<const std::uint8_t*>(a.bytes()),
                                 reinterpret_cast<const std::uint8_t*>(b.bytes()),
                                 static_cast<std::size_t>(n));
  else
    for (std::int32_t y = 0; y < a.height(); ++y)
      sum += sumAbsoluteDifferences(reinterpret_cast<const std::uint8_t*>(a.rowChannels(y)),
                                    reinterpret_cast<const std::uint8_t*>(b.rowChannels(y)),
                                    static_cast<std::size_t>(a.width()));
  // 1 for equal images, 0 for black against white. A mean difference of d grey levels gives 1 - d
  // / 255, so 0.97 is about 7.7 levels and 0.85 about 38.
  return 1.0 - static_cast<double>(sum) / (255.0 * static_cast<double>(n));
}

// Checks the poses first and compares thumbnails only if no pose gave a reason to keep the frame.
bool Relocator::buffer(const TaggedId& frameId,
                       const std::shared_ptr<ZEBVision::GrayImagePyramid>& pyramid,
                       const TrackerResultTable& trackerResults) {
  ZEB_PROFILE_BLOCK("buffer");
  std::lock_guard<std::mutex> lock(mMutex);
  if (frameId.value == lastRestoredFrameId.load()) return false;
  TrackerResultTable tracked;
  for (const auto& [name, result] : trackerResults)
    if (result.status == kStatusFound) tracked.emplace(name, result);
  if (tracked.empty()) return false;

  // A null pyramid is treated as an empty one and gives an empty thumbnail. Its similarity is NaN,
  // which is below no threshold, so such a frame can be kept only for a pose or as the first.
  static const ZEBVision::GrayImagePyramid kNoPyramid;
  ZEBVision::GrayImage thumbnail = computeThumbnail(pyramid ? *pyramid : kNoPyramid);

  bool worth = frames.empty();
  if (!worth) {
    const TrackerResultTable& newest = frames.back().results;
    const double t2 = translationThreshold * translationThreshold;
    // Compares with the newest kept frame, not the previous one, so slow movement adds up: steps
    // of 0.008 in one direction pass the limit of 0.02 at the third. A target that has merely
    // disappeared is no reason to keep the frame.
    for (const auto& [name, result] : tracked) {
      const auto old = newest.find(name);
      if (old == newest.end() ||
          (old->second.pose.translation - result.pose.translation).squaredNorm() > t2 ||
          rotationChange(old->second.pose.rotation, result.pose.rotation) > rotationThreshold) {
        worth = true;
        break;
      }
    }
    if (!worth)
      worth = thumbnailSimilarity(mFrameBuffer->back().thumbnail, thumbnail) <
              bufferSimilarityThreshold;
  }
  if (!worth) return false;

  // The thumbnail and the results must be pushed, and below popped, as a pair; otherwise
  // restoreSimilarityFrame() would match a picture with another frame's poses.
  mFrameBuffer->push_back({frameId.value, std::move(thumbnail)});
  frames.push_back({frameId, std::move(tracked)});
  if (frames.size() > kMaxFrames) {
    frames.pop_front();
    mFrameBuffer->pop_front();
  }
  // Changed as a copy and then swapped in, so a record already handed out keeps its values.
  auto record = std::make_shared<VisualizationData>(*mVisualization);
  record->lastBufferedFrameId = frameId.value;
  mVisualization = std::move(record);
  return true;
}

// Makes one candidate per pair of searched target and frame, so a frame holding two of them
// appears twice, which does not alter the best score. The caller must hold mMutex.
std::ptrdiff_t Relocator::restoreSimilarityFrame(
    const ZEBVision::GrayImage& query, const std::unordered_set<std::string>& targetsToFind) const {
  ZEB_PROFILE_BLOCK("restoreSimilarityFrame");
  std::vector<std::pair<double, std::ptrdiff_t>> candidates;
  for (const std::string& name : targetsToFind)
    for (std::size_t i = 0; i < frames.size(); ++i)
      if (frames[i].results.count(name) != 0) {
        const double s = thumbnailSimilarity(query, (*mFrameBuffer)[i].thumbnail);
        // NaN would break the ordering; it passes no threshold anyway.
        candidates.emplace_back(std::isnan(s) ? -std::numeric_limits<double>::infinity() : s,
                                static_cast<std::ptrdiff_t>(i));
      }
  if (candidates.empty()) return -1;
  // Only the front is read. From two candidates on, at least one place is sorted, so the front is
  // the best; a single candidate needs no sorting.
  std::partial_sort(candidates.begin(), candidates.begin() + candidates.size() / 2,
                    candidates.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  return candidates.front().first > restoreSimilarityThreshold ? candidates.front().second : -1;
}

// Tracks the searched targets one at a time, each from its buffered pose. An empty table means
// that none could be tracked.
TrackerResultTable Relocator::validateResultWithTracker(
    BufferedFrame& frame, const ZEBVision::GrayImagePyramid& pyramid, const TaggedId& newestFrameId,
    const std::unordered_set<std::string>& targetsToFind) {
  ZEB_PROFILE_BLOCK("validateResultWithTracker");
  TrackerResultTable restored;
  if (!tracker) return restored;
  for (auto& [name, record] : frame.results) {
    if (targetsToFind.count(name) == 0) continue;
    const TargetRuntimeData* runtime = tracker->runtimeData(name);
    if (runtime == nullptr) continue;  // not an image target this tracker knows
    // The buffered pose and keypoints have to be in place before track(), which starts from them
    // on the new frame.
    tracker->setTargetPose(name, frame.frameId, record.pose);
    tracker->pendingKeypointStates = pointsOf(record.points);
    tracker->track(pyramid, newestFrameId, {{name, false}});
    // Success on coarser levels alone is not enough; level 0 must have been tracked.
    if (!runtime->levelTracked[0]) continue;
    // Changes the buffered record itself, so later restores from this frame, and buffer() while it
    // is the newest, work with the new pose. The inliers and RMSE below go only into the returned
    // copy, which keeps the other fields of the record.
    record.pose = runtime->pose;
    TrackerResult result = record;
    result.inliers = runtime->inliers[0];
    result.rmse = runtime->rmse[0];
    restored.emplace(name, std::move(result));
  }
  return restored;
}

RestoreResult Relocator::restorePosition(const CameraNodeData& cameraData,
                                         const std::unordered_set<std::string>& targetsToFind) {
  ZEB_PROFILE_BLOCK("restorePosition");
  std::lock_guard<std::mutex> lock(mMutex);
  // Leaves before the counters, so calls with an empty buffer do not show in the statistics.
  if (frames.empty()) return {};
  const std::int64_t id = cameraData.frameId.value;
  // Counts calls for the frame directly after a restored one, when a target is being searched for
  // again at once.
  if (id == lastRestoredFrameId.load() + 1) ++callAfterRestoredCount;
  ++restoreCallCount;

  static const ZEBVision::GrayImagePyramid kNoPyramid;
  const ZEBVision::GrayImagePyramid& pyramid =
      cameraData.pyramid ? *cameraData.pyramid : kNoPyramid;
  const ZEBVision::GrayImage query = computeThumbnail(pyramid);
  // Starts from the previous record: if no frame is similar enough, the images and the matched id
  // of an earlier request remain, with restored set to false.
  auto record = std::make_shared<VisualizationData>(*mVisualization);
  record->lastRequestedFrameId = id;
  record->restored = false;
  const std::ptrdiff_t chosen = restoreSimilarityFrame(query, targetsToFind);
  RestoreResult result;
  if (chosen >= 0) {
    BufferedFrame& frame = frames[static_cast<std::size_t>(chosen)];
    record->referenceImage = query;
    record->resultImage = (*mFrameBuffer)[static_cast<std::size_t>(chosen)].thumbnail;
    record->matchedFrameId = frame.frameId.value;
    // Counted before the outcome is known, so the gap to restoredCount is the number of failed
    // validations.
    ++validationCallCount;
    result.results = validateResultWithTracker(frame, pyramid, cameraData.frameId, targetsToFind);
    if (!result.results.empty()) {
      // Two different ids: the result names the old buffered frame, while lastRestoredFrameId
      // takes the new one, which buffer() then refuses.
      result.frameId = frame.frameId;
      lastRestoredFrameId.store(id);
      ++restoredCount;
      record->restored = true;
      record->restoredFrameId = id;
    }
  }
  mVisualization = std::move(record);
  return result;
}

std::size_t Relocator::bufferedFrameCount() const {
  // mMutex is not recursive, so these locking reads must not be called from code that already
  // holds it.
  std::lock_guard<std::mutex> lock(mMutex);
  return frames.size();
}

std::vector<BufferedFrame> Relocator::bufferedFrames() const {
  std::lock_guard<std::mutex> lock(mMutex);
  // Copied under the lock, so the caller can go through the list while frames changes.
  return {frames.begin(), frames.end()};
}

std::shared_ptr<const Relocator::VisualizationData> Relocator::visualization() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mVisualization;
}

// Takes no lock. Each counter is read on its own, so during a running restore the lines may stem
// from slightly different moments.
std::vector<std::string> Relocator::statisticsReport() const {
  return {"Relocator Statistics:",
          fmt::format(" Good Detections:     {}", goodDetectionCount.load()),
          fmt::format(" Restore Called:      {}", restoreCallCount.load()),
          fmt::format(" Validation Called:   {}", validationCallCount.load()),
          fmt::format(" Restored:            {}", restoredCount.load()),
          fmt::format(" Call After Restored: {}", callAfterRestoredCount.load())};
}

}  // namespace ZEBSDK
