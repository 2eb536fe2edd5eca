/*
 * Draws debug pictures for the edge tracker by projecting model edges and sample points with the
 * camera matrix and painting them into RGB images. A visualizer starts from copies of one drawing
 * image; addParticle() adds one particle's edges at four poses to four running images, and
 * writeOverview() joins these with the grey image into a mosaic to save or show. Particles must
 * therefore be added before the overview is written, or its tiles hold only captions. Both saving
 * paths depend on filesAllowed and outputFolder. Points that cannot be projected or lie too far
 * out are skipped, so odd poses leave gaps instead of errors.
 */
#include "ZEBVision/Tracking/EdgeTrackerDebug.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "ZEBVision/Image/ColorMap.h"
#include "ZEBVision/Image/Drawing.h"
#include "ZEBVision/Image/ImageOP.h"
#include "ZEBVision/Image/ImageUtilities.h"
#include "ZEBVision/Renderer/OpenGL/GlContext.h"
#include "config/FileSystem.h"

namespace ZEBVision {
namespace {

// Far enough inside int32 that the line routines' arithmetic cannot overflow.
constexpr double kLargestDrawnCoordinate = 1 << 28;

// Image position of a model point, kept in T; none at or behind the camera
// or where it is not finite or too far out to draw.
template <typename T>
std::optional<Eigen::Matrix<T, 2, 1>> projectedPosition(const Eigen::Matrix<T, 3, 3>& K,
                                                        const SE3<T>& pose,
                                                        const Eigen::Matrix<T, 3, 1>& point) {
  // Only the matrix K is applied, not the camera's distortion terms, so the result is a pinhole
  // position.
  const Eigen::Matrix<T, 3, 1> abc = K * (pose * point);
  // Written as a negated comparison so that a NaN depth is rejected together with zero and
  // negative ones; a plain "z <= 0" would let NaN through.
  if (!(abc.z() > T(0))) return std::nullopt;
  const Eigen::Matrix<T, 2, 1> q(abc.x() / abc.z(), abc.y() / abc.z());
  // This bound also protects the later cast in truncated(): converting a floating value that does
  // not fit into int32 is undefined behaviour.
  if (!q.allFinite() || std::abs(double(q.x())) > kLargestDrawnCoordinate ||
      std::abs(double(q.y())) > kLargestDrawnCoordinate)
    return std::nullopt;
  return q;
}

template <typename T>
ImagePoint truncated(T x, T y) {
  // The cast cuts towards zero, so 3.9 becomes 3 and -0.5 becomes 0. Callers must have checked the
  // range first, through projectedPosition() or drawable().
  return ImagePoint{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

template <typename T>
std::optional<ImagePoint> projectedPixel(const Eigen::Matrix<T, 3, 3>& K, const SE3<T>& pose,
                                         const Eigen::Matrix<T, 3, 1>& point) {
  const auto q = projectedPosition<T>(K, pose, point);
  if (!q) return std::nullopt;
  return truncated(q->x(), q->y());
}

// An end of a line segment that may lie far outside: a point is drawable
// only inside kLargestDrawnCoordinate.
template <typename T>
bool drawable(T x, T y) {
  // The finite test is needed for NaN and infinity alike, and both limits are inclusive, as in
  // projectedPosition().
  return std::isfinite(double(x)) && std::isfinite(double(y)) &&
         std::abs(double(x)) <= kLargestDrawnCoordinate &&
         std::abs(double(y)) <= kLargestDrawnCoordinate;
}

// refinePose() sets the folder right after construction; a missing
// temporary directory must not throw out of the constructor.
std::filesystem::path tempDirectoryPathOrEmpty() {
  try {
    return tempDirectoryPath();
  } catch (const std::filesystem::filesystem_error&) {
    // Only filesystem errors end up here; an empty path then stands in until the folder is set.
    return {};
  }
}

}  // namespace

// Colours repeat every ten particles, because only the fractional part of index / 10 picks the
// colour: index 3 gives 0.3, and index 13 gives 1.3 and so 0.3 again.
RGBPixel particleColor(std::uint64_t index) {
  const double scaled = static_cast<double>(index) / 10.0;
  const Color c = colorMapTurbo(scaled - std::trunc(scaled));
  return RGBPixel{{static_cast<unsigned char>(static_cast<int>(255.0 * c.x())),
                   static_cast<unsigned char>(static_cast<int>(255.0 * c.y())),
                   static_cast<unsigned char>(static_cast<int>(255.0 * c.z()))}};
}

// The segment is dropped whole when either end fails to project; it is not clipped at the camera
// plane. An edge that passes beside the camera therefore disappears from the picture.
template <typename T>
void drawEdgeSegment(const EdgeSegment& segment, RGBImage& image, const SE3<T>& pose,
                     const Camera<RadTanModel<5, T>, T>& camera, RGBPixel color) {
  const auto a = projectedPixel<T>(camera.K, pose, segment[0].template cast<T>());
  const auto b = projectedPixel<T>(camera.K, pose, segment[1].template cast<T>());
  if (a && b) drawLine(image, *a, *b, color, 1, true);
}

template <typename T>
void drawCorrespondences(RGBImage& image, const SE3<T>& pose,
                         const Camera<RadTanModel<5, T>, T>& camera,
                         const std::vector<EdgeCorrespondence<T>>& correspondences,
                         std::int32_t searchRange, std::int32_t maxCount) {
  // Indices are shuffled instead of the correspondences, which are const here. With more
  // correspondences than maxCount, the drawn ones are a random choice spread over the model, and
  // it differs from call to call.
  std::vector<std::size_t> order(correspondences.size());
  std::iota(order.begin(), order.end(), std::size_t(0));
  std::random_device device;
  std::mt19937 engine(device());
  std::shuffle(order.begin(), order.end(), engine);
  // A zero or negative maxCount draws nothing. Testing it before the cast matters, since a
  // negative value converted to size_t would become huge and select everything.
  const std::size_t count =
      maxCount <= 0 ? 0 : std::min(order.size(), static_cast<std::size_t>(maxCount));
  const T r = static_cast<T>(searchRange);
  for (std::size_t k = 0; k < count; ++k) {
    const EdgeCorrespondence<T>& c = correspondences[order[k]];
    RGBPixel color;
    // Each channel falls between 128 and 255, which keeps the random colours bright.
    for (int channel = 0; channel < 3; ++channel)
      color[channel] = static_cast<unsigned char>(128 + std::rand() % 128);
    const auto q = projectedPosition<T>(camera.K, pose, c.point);
    if (!q) continue;
    const ImagePoint centre = truncated(q->x(), q->y());
    // The two lines together show the searched stretch along the normal. With the point at (100,
    // 50), normal (0, 1) and range 10, they run from (100, 50) to (100, 60) and to (100, 40). Each
    // end is tested separately, so one half can be drawn without the other.
    for (const T sign : {T(1), T(-1)}) {
      const T x = q->x() + sign * r * c.normal.x(), y = q->y() + sign * r * c.normal.y();
      if (drawable(x, y)) drawLine(image, centre, truncated(x, y), color, 1, false);
    }
    drawCircle(image, centre, color, 1, 1);
    // Candidates share their correspondence's colour, which ties each found image edge to the line
    // it was searched on.
    for (const EdgeCandidate<T>& candidate : c.candidates)
      if (drawable(candidate.pixel.x(), candidate.pixel.y()))
        drawCircle(image, truncated(candidate.pixel.x(), candidate.pixel.y()), color, 1, 1);
  }
}

template <typename T>
void drawVisibleSamplePoints(RGBImage& canvas, const SE3<T>& pose,
                             const Camera<RadTanModel<5, T>, T>& camera,
                             const std::vector<Eigen::Vector3f>& points,
                             const std::vector<bool>& visible, RGBPixel color, std::int32_t radius,
                             std::int8_t size) {
  // Flags and points are matched by index, and the loop ends with the shorter list, so a point
  // without a flag is not drawn.
  for (std::size_t i = 0; i < points.size() && i < visible.size(); ++i) {
    if (!visible[i]) continue;
    if (const auto p = projectedPixel<T>(camera.K, pose, points[i].template cast<T>()))
      drawCircle(canvas, *p, color, radius, size);
  }
}

void drawProjectedPoints(RGBImage& canvas, const SE3<double>& pose,
                         const Camera<RadTanModel<5, double>, double>& camera,
                         const Eigen::Vector3d& point,
                         const std::vector<Eigen::Vector2d>& imagePoints, RGBPixel color,
                         std::int32_t radius, std::int8_t size) {
  if (const auto p = projectedPixel<double>(camera.K, pose, point))
    drawCircle(canvas, *p, color, radius, size);
  // These are already pixel positions and need no pose; they are drawn even when the model point
  // itself does not project.
  for (const Eigen::Vector2d& q : imagePoints)
    if (drawable(q.x(), q.y())) drawCircle(canvas, truncated(q.x(), q.y()), color, radius, size);
}

void drawCaption(RGBImage& image, const std::string& text) {
  drawText(image, ImagePoint{8, 15}, Colors::Red, text);
}

// Each state gets its own copy, so drawing for one does not show in another. plainImage receives
// no caption because addParticle() uses it as the background of the single-particle images.
template <typename T>
EdgeTrackerVisualizer<T>::EdgeTrackerVisualizer(const RGBImage& drawingImage,
                                                const GrayImage& greyImage)
    : outputFolder(tempDirectoryPathOrEmpty()),
      initImage(drawingImage.clone()),
      predictedImage(drawingImage.clone()),
      noisyImage(drawingImage.clone()),
      refinedImage(drawingImage.clone()),
      plainImage(drawingImage.clone()),
      blurredImage(convertGrayToRGB(greyImage)) {
  drawText(initImage, textOrigin, Colors::White, "init");
  drawText(predictedImage, textOrigin, Colors::White, "predicted");
  drawText(noisyImage, textOrigin, Colors::White, "predicted + noise");
  drawText(refinedImage, textOrigin, Colors::White, "refined");
  // addParticle() moves down 15 before it writes, so the first particle label lands 20 below the
  // caption's origin and the next one 35 below.
  textLineY = textOrigin.y + 5;
}

// Adds to the running images on each call, so particles pile up there in call order and later ones
// cover earlier ones. The optional state images show this particle alone.
template <typename T>
void EdgeTrackerVisualizer<T>::addParticle(const std::vector<EdgeSegment>& segments,
                                           const CameraType& camera, std::uint64_t particleIndex,
                                           const SE3<T>& previousPose, const SE3<T>& predictedPose,
                                           const SE3<T>& sampledPose, const SE3<T>& refinedPose,
                                           const std::string& label, bool writeStateImages,
                                           std::uint32_t frameIndex) {
  const RGBPixel color = particleColor(particleIndex);
  for (const EdgeSegment& segment : segments) {
    drawEdgeSegment(segment, initImage, previousPose, camera, color);
    drawEdgeSegment(segment, predictedImage, predictedPose, camera, color);
    drawEdgeSegment(segment, noisyImage, sampledPose, camera, color);
    drawEdgeSegment(segment, refinedImage, refinedPose, camera, color);
  }
  textLineY += 15;
  drawText(refinedImage, ImagePoint{textOrigin.x, textLineY}, color, label);
  // Checked after the drawing above, so the overview still gets this particle when no files may be
  // written.
  if (!writeStateImages || !filesAllowed) return;
  const std::pair<const SE3<T>*, const char*> states[] = {{&previousPose, "old"},
                                                          {&predictedPose, "predicted"},
                                                          {&sampledPose, "sampled"},
                                                          {&refinedPose, "refined"}};
  for (const auto& [pose, name] : states) {
    // A fresh copy per state keeps the other poses and particles out of the saved picture.
    RGBImage canvas = plainImage.clone();
    for (const EdgeSegment& segment : segments)
      drawEdgeSegment(segment, canvas, *pose, camera, color);
    // Numbers are padded to three digits so that names sort in order: frame 7 and particle 12 give
    // "007_state_old_particle_012.png" after the prefix. Larger numbers just get longer.
    saveImageFileReplacing(
        canvas, outputFolder / fmt::format("{}{:03}_state_{}_particle_{:03}.png", kDebugFilePrefix,
                                           frameIndex, name, particleIndex));
  }
}

template <typename T>
RGBImage EdgeTrackerVisualizer<T>::overview() const {
  // The caption goes on a copy, which leaves the stored image unchanged and lets this method stay
  // const.
  RGBImage edgeTile = blurredImage.clone();
  drawText(edgeTile, textOrigin, Colors::White, "blurred");
  RGBImage top, bottom, mosaic;
  concatenateImagesHorizontally({edgeTile, initImage, predictedImage}, top);
  // The refined image appears twice so that this row has three tiles like the one above.
  concatenateImagesHorizontally({noisyImage, refinedImage, refinedImage}, bottom);
  concatenateImagesVertically({top, bottom}, mosaic);
  return mosaic;
}

template <typename T>
void EdgeTrackerVisualizer<T>::writeOverview(std::int32_t frameIndex, bool writeFile,
                                             bool showWindow) {
  const RGBImage mosaic = overview();
  // Saving and showing are independent: the file gets the full-size mosaic, while the window gets
  // a reduced one.
  if (writeFile && filesAllowed)
    saveImageFileReplacing(
        mosaic, outputFolder / fmt::format("{}{:03}_overview.png", kDebugFilePrefix, frameIndex));
  if (!showWindow) return;
  // Sizes are cut to whole pixels after scaling: a 1920 x 960 mosaic is shown as 1536 x 768.
  RGBImage shown(static_cast<std::int32_t>(0.8 * double(mosaic.width())),
                 static_cast<std::int32_t>(0.8 * double(mosaic.height())));
  resize(mosaic, shown);
  // Each of these takes the GL guard itself and gives the caller's context
  // back; none is held over the wait, so other threads' GL work goes on.
  OpenGL::GlContext& context = OpenGL::GlContext::instance();
  context.imshow(kOverviewWindowName, shown);
  // The calling thread is held here until the wait returns, and only then is the window removed.
  context.waitKey(-1, "");
  context.destroyWindow(kOverviewWindowName);
}

// The template bodies live in this source file, so other files can link only against the types
// instantiated here. A new template function declared in the header needs its own line in this
// macro.
#define ZEB_EDGE_DEBUG_INSTANCES(T)                                                          \
  template void drawEdgeSegment<T>(const EdgeSegment&, RGBImage&, const SE3<T>&,             \
                                   const Camera<RadTanModel<5, T>, T>&, RGBPixel);           \
  template void drawCorrespondences<T>(                                                      \
      RGBImage&, const SE3<T>&, const Camera<RadTanModel<5, T>, T>&,                         \
      const std::vector<EdgeCorrespondence<T>>&, std::int32_t, std::int32_t);                \
  template void drawVisibleSamplePoints<T>(                                                  \
      RGBImage&, const SE3<T>&, const Camera<RadTanModel<5, T>, T>&,                         \
      const std::vector<Eigen::Vector3f>&, const std::vector<bool>&, RGBPixel, std::int32_t, \
      std::int8_t);                                                                          \
  template class EdgeTrackerVisualizer<T>;

ZEB_EDGE_DEBUG_INSTANCES(float)
ZEB_EDGE_DEBUG_INSTANCES(double)
#undef ZEB_EDGE_DEBUG_INSTANCES

}  // namespace ZEBVision
