#pragma once
// What the debug panels read of the relocator and of an image target's
// tracked points, kept at the image level so that drawing never includes the
// pipeline. The relocator derives from RelocatorView: it owns the thumbnail
// settings and the frame buffer, and inherits the three panels (defined in
// RelocatorView.cpp) and the VisualizationData record it shares with the
// debug overlay. The record shares the frame buffer, so an overlay that keeps
// a record never reads a buffer that is gone. Panels only read; they draw
// into the caller's RGB image and do nothing on an empty one. Not
// synchronised: the caller draws while no one changes the buffer or the record.

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "ZEBVision/Image/Image.h"

namespace ZEBVision {

// One buffered frame: its id and a grey thumbnail of the relocator's
// thumbnail width, its height following the frame's aspect ratio.
struct RelocatorFrame {
  std::int64_t frameId = 0;
  GrayImage thumbnail;
};

// Arrival order: newest at the back.
using RelocatorFrameBuffer = std::deque<RelocatorFrame>;

// The relocator's debug record, made once per relocator.
struct RelocatorVisualizationData {
  explicit RelocatorVisualizationData(std::shared_ptr<const RelocatorFrameBuffer> buffer)
      : frameBuffer(std::move(buffer)) {}

  bool display = true;  // the overlay draws the reference-and-result panel while set
  bool restored = false;
  std::int64_t restoredFrameId = -2;
  std::int64_t matchedFrameId = -1;
  std::int64_t lastRequestedFrameId = -1;
  std::int64_t lastBufferedFrameId = -1;
  GrayImage resultImage;
  GrayImage referenceImage;
  std::shared_ptr<const RelocatorFrameBuffer> frameBuffer;  // null reads as empty
};

// One entry of an image target's point table as the debug view reads it.
struct TrackedPointRecord {
  std::int32_t id = 0;
  double score = 0.0;  // above 0.9 draws magenta, else cyan
  double error = 0.0;
  double u = 0.0;  // image position, pixels
  double v = 0.0;
  std::int32_t status = 0;  // 0..4; only 4 is drawn and counted
};

class RelocatorView {
 public:
  using VisualizationData = RelocatorVisualizationData;

  // Text lines 15 pixels apart from `position`: buffer size, last buffered and
  // last requested frame id, and the restored pair when the record says so;
  // green when the restored id is the last requested one, red otherwise.
  void drawStatus(const VisualizationData& record, RGBImage& image, ImagePoint position) const;

  // A strip of thumbnails down the right edge, newest first, each labelled
  // with its frame id; "+n" at the bottom counts the frames that did not fit.
  void drawThumbnails(const RelocatorFrameBuffer& buffer, RGBImage& image) const;

  // Reference and result images, both scaled to twice the result's size,
  // side by side at the bottom left with their frame ids above them.
  void drawReferenceAndResult(const VisualizationData& record, RGBImage& image) const;

  std::int32_t mThumbnailWidth = 0;
  std::int32_t mResizeMode = 1;  // 1 interpolates, anything else nearest neighbour
  std::shared_ptr<RelocatorFrameBuffer> mFrameBuffer = std::make_shared<RelocatorFrameBuffer>();
};

}  // namespace ZEBVision
