#pragma once
// Takes lost image targets up again from earlier views, before the detector
// searches for them.
//
// The tracker node hands every frame's tracking results to buffer(): a frame
// on which a target is tracked is kept (a 40-pixel-wide blurred thumbnail in
// the view's frame buffer, the tracked results in `frames`, both pushed and
// trimmed together, at most kMaxFrames) when a tracked target moved, is new
// to the view, or the view itself changed. restorePosition() (detector node)
// compares the newest frame's thumbnail with the buffered frames holding a
// searched target; from the most similar one, when similar enough, its own
// image-target tracker tracks the searched targets on the newest frame.
//
// Made with Relocator() and initialize(targets, camera, pyramidScale); a
// second initialize() starts afresh. Threading: buffer() and
// restorePosition() each hold the relocator's mutex for their whole run (the
// detector node may run on its own thread); the statistics counters are
// atomic. visualization() gives the debug record the overlay keeps; it owns
// or shares all it shows, so it outlives the relocator safely. It is written
// under the mutex and read by the overlay without it (debug only).
// Nothing throws; messages are composed, not written.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ZEBSDK/Records/NodeData.h"
#include "ZEBVision/Image/Image.h"
#include "ZEBVision/Image/RelocatorView.h"

namespace ZEBSDK {

struct ImageTargetTrackableData;
class ImageTargetTrackerImpl;

using ImageTrackableTable =
    std::unordered_map<std::string, std::shared_ptr<ImageTargetTrackableData>>;
using TrackerResultTable = std::map<std::string, TrackerResult>;

// What restorePosition() gives back: the buffered frame used and the
// restored targets' results; none() when nothing was restored.
struct RestoreResult {
  TaggedId frameId = TaggedId::none();
  TrackerResultTable results;
};

// The tracking side of one buffered frame; its thumbnail sits at the same
// index of the view's frame buffer.
struct BufferedFrame {
  TaggedId frameId = TaggedId::none();
  TrackerResultTable results;  // the tracked (status 3) results, of every kind
};

class Relocator : public ZEBVision::RelocatorView {
 public:
  static constexpr std::size_t kMaxFrames = 150;

  Relocator();
  virtual ~Relocator();
  Relocator(const Relocator&) = delete;
  Relocator& operator=(const Relocator&) = delete;

  // Empties the buffer and the counters and makes the relocator's tracker:
  // the tracker's defaults, initialised with `pyramidScale`, then the
  // relocator's level settings, then every target of `targets`.
  void initialize(const ImageTrackableTable& targets, std::shared_ptr<CameraModel> camera,
                  double pyramidScale);

  // Keeps the frame when it is worth keeping; true when kept. Never keeps the
  // frame of the last restore, nor one without a tracked target.
  bool buffer(const TaggedId& frameId, const std::shared_ptr<ZEBVision::GrayImagePyramid>& pyramid,
              const TrackerResultTable& trackerResults);

  // Results of those of `targetsToFind` that track on the newest frame from
  // the most similar buffered frame; frameId names that buffered frame.
  // Validation tracks under the newest frame's id; a restored result carries
  // the new pose, inliers and RMSE, and the buffered record takes the pose.
  // Virtual so that node tests can answer in its place.
  virtual RestoreResult restorePosition(const CameraNodeData& cameraData,
                                        const std::unordered_set<std::string>& targetsToFind);

  // Blurred thumbnail of a pyramid (see thumbnailOf); uses blurWork.
  ZEBVision::GrayImage computeThumbnail(const ZEBVision::GrayImagePyramid& pyramid);
  // The level of width thumbnailWidth copied, else the narrowest wider level
  // (level 0 when none is wider) reduced to thumbnailWidth; not blurred.
  ZEBVision::GrayImage scaleToThumbnail(const ZEBVision::GrayImagePyramid& pyramid) const;
  // 1 - sum |a - b| / (255 N) over the N pixels of `a`; NaN when `a` is
  // empty, and 0 (not similar) when the sizes differ.
  static double thumbnailSimilarity(const ZEBVision::GrayImage& a, const ZEBVision::GrayImage& b);

  // Thread-safe reads.
  std::size_t bufferedFrameCount() const;
  std::vector<BufferedFrame> bufferedFrames() const;
  std::int64_t lastRestoredFrame() const { return lastRestoredFrameId.load(); }
  std::shared_ptr<const VisualizationData> visualization() const;
  // "Relocator Statistics:" and the five counter lines, composed.
  std::vector<std::string> statisticsReport() const;

  // Fixed settings.
  std::int32_t thumbnailWidth = 40;
  double restoreSimilarityThreshold = 0.85;
  double bufferSimilarityThreshold = 0.97;
  double translationThreshold = 0.02;
  double rotationThreshold = 0.03;  // radians
  std::int8_t trackerPyramidLevel = 2;
  double trackerMaxRmse = 3.0;
  std::int8_t trackerSearchRange[5] = {2, 4, 5, 0, 0};
  std::int32_t trackerMaxPoints[5] = {80, 50, 40, 0, 0};
  std::int32_t trackerMinInliers[5] = {40, 20, 15, 0, 0};

  // Statistics; the detector node counts its own good detections.
  std::atomic<std::int32_t> restoredCount{0};
  std::atomic<std::int32_t> goodDetectionCount{0};
  std::atomic<std::int32_t> restoreCallCount{0};
  std::atomic<std::int32_t> validationCallCount{0};
  std::atomic<std::int32_t> callAfterRestoredCount{0};

 protected:
  // Index of the buffered frame to restore from, or -1.
  std::ptrdiff_t restoreSimilarityFrame(const ZEBVision::GrayImage& query,
                                        const std::unordered_set<std::string>& targetsToFind) const;
  TrackerResultTable validateResultWithTracker(
      BufferedFrame& frame, const ZEBVision::GrayImagePyramid& pyramid,
      const TaggedId& newestFrameId, const std::unordered_set<std::string>& targetsToFind);

  mutable std::mutex mMutex;
  ZEBVision::Image<ZEBVision::Pixel<double, 1>> blurWork;  // blur's work image, kept between calls
  std::deque<BufferedFrame> frames;  // aligned with *mFrameBuffer, oldest first
  std::unique_ptr<ImageTargetTrackerImpl> tracker;
  std::atomic<std::int64_t> lastRestoredFrameId{-1};
  std::shared_ptr<VisualizationData> mVisualization;
};

}  // namespace ZEBSDK
