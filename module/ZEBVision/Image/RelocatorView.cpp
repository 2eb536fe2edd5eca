/*
 * Paints the state of a relocator onto an RGB image: status text, a column of buffered thumbnails
 * and an enlarged reference and result pair. The three methods are independent and can be called
 * in any order, later drawing covering earlier. Each returns at once for an image without pixels,
 * and none changes the record or buffer it reads.
 */
#include "ZEBVision/Image/RelocatorView.h"

#include <fmt/format.h>

#include <string>

#include "ZEBVision/Image/Drawing.h"
#include "ZEBVision/Image/ImageOP.h"

namespace ZEBVision {
namespace {

constexpr std::int32_t kLineHeight = 15;

}  // namespace

void RelocatorView::drawStatus(const VisualizationData& record, RGBImage& image,
                               ImagePoint position) const {
  if (image.empty()) return;
  // Green needs the restored frame to be the one last requested, so an older restore still shows
  // red here.
  const RGBPixel color =
      record.restoredFrameId == record.lastRequestedFrameId ? Colors::Green : Colors::Red;
  ImagePoint p = position;
  drawText(
      image, p, color,
      fmt::format("Relocator Buffer:  {}", record.frameBuffer ? record.frameBuffer->size() : 0));
  p.y += kLineHeight;
  drawText(image, p, color, fmt::format("Last Buffered FID: {}", record.lastBufferedFrameId));
  p.y += kLineHeight;
  drawText(image, p, color, fmt::format("Last Request FID:  {}", record.lastRequestedFrameId));
  if (record.restored) {
    p.y += kLineHeight;
    drawText(
        image, p, color,
        fmt::format("Restored Frame {} with {}", record.restoredFrameId, record.matchedFrameId));
  }
}

void RelocatorView::drawThumbnails(const RelocatorFrameBuffer& buffer, RGBImage& image) const {
  if (image.empty()) return;
  const std::int32_t W = image.width(), H = image.height();
  const std::int32_t x0 = W - mThumbnailWidth;
  const std::int32_t labelX = x0 - 25;
  std::int64_t y = 0;
  std::size_t shown = 0;
  // Walks from the back of the buffer, so the entries added last at that end appear on top.
  for (auto it = buffer.rbegin(); it != buffer.rend(); ++it) {
    const std::int32_t height = it->thumbnail.height();
    pasteImage(image, convertGrayToRGB(it->thumbnail), {x0, std::int32_t(y)});
    drawText(image, {labelX, std::int32_t(y)}, Colors::Yellow, fmt::format("{}", it->frameId));
    y += height;
    ++shown;
    // Stops once y reaches H minus the height just drawn. With H = 480 and thumbnails 120 high
    // that is after the third, at y = 360, and a buffer of 10 is labelled +7.
    if (y >= std::int64_t(H) - height) {
      drawText(image, {labelX, H - kLineHeight}, Colors::Yellow,
               fmt::format("+{}", buffer.size() - shown));
      return;
    }
  }
}

void RelocatorView::drawReferenceAndResult(const VisualizationData& record, RGBImage& image) const {
  if (image.empty()) return;
  // Both pictures get twice the size of the result image, whatever size the reference has, so they
  // stand side by side at equal height.
  const ImageSize scaledSize{2 * record.resultImage.width(), 2 * record.resultImage.height()};
  GrayImage reference(scaledSize), result(scaledSize);
  resize(record.referenceImage, reference, toResizeMode(mResizeMode));
  resize(record.resultImage, result, toResizeMode(mResizeMode));
  const RGBImage referenceRGB = convertGrayToRGB(reference), resultRGB = convertGrayToRGB(result);

  // Aligns the pair with the bottom edge; the captions sit one text line above it.
  const std::int32_t y0 = image.height() - referenceRGB.height();
  const std::int32_t w = referenceRGB.width();
  const RGBPixel color = record.restored ? Colors::Green : Colors::Red;
  drawText(image, {0, y0 - kLineHeight}, color, fmt::format("Ref:{}", record.restoredFrameId));
  pasteImage(image, referenceRGB, {0, y0});
  drawText(image, {w + 10, y0 - kLineHeight}, color, fmt::format("Res:{}", record.matchedFrameId));
  pasteImage(image, resultRGB, {w + 10, y0});
}

}  // namespace ZEBVision
