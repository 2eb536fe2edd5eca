/*
 * Shows the outcome of a detection run in debug windows and blocks until a key is pressed.
 * drawDetections opens one window with the input beside its orientations, then pairs matches with
 * hypotheses by index, renders each model at its hypothesis pose and lays the matched template's
 * features over the blended input. The rendered images, boxes included, are also summed into one
 * accumulator that ends up blended with the input in a last window. Window names are collected on
 * the way, because the clean-up after the key press closes windows by name.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZEBVision/Detection/Linemod/OrientationHysteresis.h"
#include "ZEBVision/Detection/LinemodDetector.h"
#include "ZEBVision/Image/Drawing.h"
#include "ZEBVision/Image/ImageOP.h"
#include "ZEBVision/Image/ImageUtilities.h"
#include "ZEBVision/Image/ObjectModel.h"
#include "ZEBVision/Renderer/MeshModel.h"
#include "ZEBVision/Renderer/OpenGL/GlContext.h"
#include "ZEBVision/Renderer/OpenGL/MeshToImageRenderer.h"
#include "config/Logger.h"

namespace ZEBVision::Linemod {
namespace {

constexpr RGBPixel kDisplayTextColor{{0, 255, 0}};
constexpr RGBAPixel kDisplayBoxColor{{255, 0, 0, 55}};
const std::string kOverviewWindow = "image and orientation";

// The feature's colour between the two nearest entries of the orientation
// colour table.
RGBPixel featureColor(std::uint8_t label) {
  // Stretches labels 0 to 7 over table positions 0 to 8, so the table needs nine entries. Label 3
  // gives 3.43: 57% of entry 3 and 43% of entry 4. Label 7 lands exactly on entry 8, where lo
  // equals hi and f is 0.
  const double p = (static_cast<double>(label) / 7.0) * 8.0;
  const double lo = std::floor(p), hi = std::ceil(p), f = p - lo;
  const auto& a = kOrientationColors[static_cast<std::size_t>(lo)];
  const auto& b = kOrientationColors[static_cast<std::size_t>(hi)];
  RGBPixel color;
  for (int k = 0; k < 3; ++k)
    color[k] = static_cast<unsigned char>(255.0 * ((1.0 - f) * a[k] + f * b[k]));
  return color;
}

// The level-0 cell size closest to the template's wanted one (the earlier
// on a tie); 1 when level 0 lists none.
int displayCellSize(const LinemodParameter& parameter, const Template& templ) {
  if (parameter.pyramidLevels.empty() || parameter.pyramidLevels.front().empty()) return 1;
  // The side of a square with the box's area. A 60 x 60 box gives 60; with a ratio of 0.1 the
  // wanted size is 6, and of the cells {4, 8}, equally far away, the strict comparison below keeps
  // 4.
  const double s = std::sqrt(static_cast<double>(templ.boxSize.x() * templ.boxSize.y()));
  const int desired =
      static_cast<int>(static_cast<float>(s) * parameter.desired_T_diag_ratio + 0.5f);
  int best = parameter.pyramidLevels.front().front();
  for (const int T : parameter.pyramidLevels.front())
    if (std::abs(T - desired) < std::abs(best - desired)) best = T;
  return best;
}

// Midpoint circle of radius r, each point a 2 x 2 square away from the
// outermost rows and columns.
void drawFeatureCircle(RGBImage& image, ImagePoint centre, int r, RGBPixel color) {
  // Since a is raised before the first point is drawn, the four points on the axes are never drawn
  // here; drawDetections adds them itself. For r = 4 the steps are (1, 4), (2, 4) and (3, 3), each
  // mirrored into all octants.
  int a = 0, b = r, d = 1 - r;
  do {
    ++a;
    if (d > 0) {
      --b;
      d += 2 * (a - b) + 1;
    } else {
      d += 2 * a + 1;
    }
    const std::pair<int, int> octants[8] = {{a, b}, {-a, b}, {a, -b}, {-a, -b},
                                            {b, a}, {-b, a}, {b, -a}, {-b, -a}};
    for (const auto& [px, py] : octants)
      drawPoint(image, ImagePoint{centre.x + px, centre.y + py}, color, 2);
  } while (a < b);
}

// (v + 0.5) truncated toward zero: negative values move one toward zero.
int boxCoordinate(int v) { return static_cast<int>(static_cast<double>(v) + 0.5); }

void drawHypothesisBox(RGBAImage& image, const std::array<int, 4>& box) {
  const int x = boxCoordinate(box[0]), y = boxCoordinate(box[1]);
  // The box holds x, y, width and height, so {100, 80, 60, 60} spans the corners (100, 80) and
  // (160, 140).
  const int w = boxCoordinate(box[2]), h = boxCoordinate(box[3]);
  const ImagePoint c1{x, y}, c2{x + w, y}, c3{x + w, y + h}, c4{x, y + h};
  drawLine(image, c1, c2, kDisplayBoxColor, 2);
  drawLine(image, c2, c3, kDisplayBoxColor, 2);
  drawLine(image, c3, c4, kDisplayBoxColor, 2);
  drawLine(image, c1, c4, kDisplayBoxColor, 2);
}

// acc = min(255, acc + add) per byte, row by row.
void accumulateSaturated(RGBAImage& acc, const RGBAImage& add) {
  // Images of different sizes leave acc as it was, which keeps the loops below inside both
  // buffers.
  if (acc.size() != add.size()) return;
  for (int y = 0; y < acc.height(); ++y) {
    // Rows are addressed through each image's own rowBytes, as the two may be laid out with
    // different strides. The loop then covers all four channels, alpha included.
    unsigned char* a = acc.bytes() + static_cast<std::size_t>(y) * acc.rowBytes();
    const unsigned char* b = add.bytes() + static_cast<std::size_t>(y) * add.rowBytes();
    for (int i = 0; i < 4 * acc.width(); ++i)
      a[i] = static_cast<unsigned char>(std::min(255, a[i] + b[i]));
  }
}

}  // namespace

void LinemodDetector::drawDetections(
    const GrayImage& image, const CameraIntrinsics& camera,
    const std::vector<std::shared_ptr<const ObjectModel<float>>>& models,
    const std::vector<Match>& matches, const std::vector<GrayImage>& levelImages,
    const std::vector<DetectionHypothesis<float>>& hypotheses) const {
  OpenGL::GlContext& context = OpenGL::GlContext::instance();
  const GrayImage orientations = levelImages.empty() ? GrayImage{} : levelImages.front();
  const RGBImage inputRGB = convertGrayToRGB(image);
  RGBImage overview;
  concatenateImagesHorizontally(
      {inputRGB, colorizeOrientations(orientations, true), convertGrayToRGB(orientations)},
      overview);
  drawText(
      overview, ImagePoint{10, 20}, kDisplayTextColor,
      matches.empty() ? std::string("No detection") : fmt::format("{} Detection", matches.size()));
  context.imshow(kOverviewWindow, overview);

  std::vector<std::string> windows;
  RGBAImage acc;
  // A match without a hypothesis gets no window, although the count in the overview text includes
  // it.
  const std::size_t shown = std::min(matches.size(), hypotheses.size());
  for (std::size_t i = 0; i < shown; ++i) {
    // Allocated before the checks that may skip a detection, so acc has the camera's size even
    // when the first one is skipped.
    if (i == 0) acc = RGBAImage(camera.width, camera.height);
    const Match& m = matches[i];
    const DetectionHypothesis<float>& hypothesis = hypotheses[i];
    const TemplatePyramid& pyramid = trainer->getTemplates(m.class_id, m.template_id);
    const auto model = std::find_if(models.begin(), models.end(), [&](const auto& candidate) {
      return candidate && candidate->name == m.class_id;
    });
    // A skipped detection leaves a gap in the window numbers, since they follow i and not the
    // number of windows opened.
    if (pyramid.empty() || model == models.end()) continue;
    const Template& templ = pyramid.front();
    // A mesh imported here serves this detection only.
    std::shared_ptr<MeshModel> mesh = (*model)->mesh;
    if (!mesh) mesh = std::make_shared<MeshModel>((*model)->modelPath, "", true, (*model)->scale);
    OpenGL::MeshToImageRenderer renderer(
        CameraIntrinsics::fromPinhole(camera.width, camera.height, camera.fx, camera.fy, camera.cx,
                                      camera.cy),
        mesh);
    renderer.render(hypothesis.composedPose());
    RGBAImage rendered = renderer.getImage();
    RGBImage renderedRGB;
    rgbaToRGB(rendered, renderedRGB);

    // Each detection draws on its own copy, because inputRGB is used again for the next ones and
    // for the final blend.
    RGBImage left = inputRGB.clone();
    // When the input and the rendered image differ in size there is no blending, and the features
    // are drawn on the plain input.
    if (left.size() == renderedRGB.size()) {
      for (int y = 0; y < left.height(); ++y)
        for (int x = 0; x < left.width(); ++x)
          for (int k = 0; k < 3; ++k)
            left(x, y)[k] =
                static_cast<unsigned char>(0.5 * renderedRGB(x, y)[k] + 0.5 * left(x, y)[k]);
    }

    const int T = displayCellSize(parameter, templ);
    // With T = 1 the radius is 0 and the four axis points fall together on the feature itself. The
    // circle is left out then, as its first step would draw the diagonal neighbours instead.
    const int r = T / 2;
    if (!left.empty()) {
      for (const Feature& f : templ.features) {
        const RGBPixel color = featureColor(f.label);
        const ImagePoint c{m.position.x() + f.x, m.position.y() + f.y};
        if (T > 1) drawFeatureCircle(left, c, r, color);
        for (const ImagePoint p : {ImagePoint{c.x + r, c.y}, ImagePoint{c.x, c.y + r},
                                   ImagePoint{c.x - r, c.y}, ImagePoint{c.x, c.y - r}})
          if (p.x >= 0 && p.y >= 0 && p.x < left.width() && p.y < left.height())
            drawPoint(left, p, color, 2);
      }
    }
    drawText(left, ImagePoint{10, 20}, kDisplayTextColor,
             fmt::format("confidence: {:.3f}%", static_cast<double>(m.similarity)));
    drawText(left, ImagePoint{10, 50}, kDisplayTextColor,
             fmt::format("{} (tid: {})", m.class_id, m.template_id));
    RGBAImage leftRGBA;
    convertRGBToRGBA(left, 255, leftRGBA);

    if (rendered.empty()) {
      logMessage(4, "image is empty.");
    } else {
      // Drawn only after renderedRGB was taken from the image, so the box appears in the right
      // half and in the accumulator but not in the blended left half.
      drawHypothesisBox(rendered, hypothesis.box);
      if (!acc.empty())
        accumulateSaturated(acc, rendered);
      else
        acc = rendered.clone();
    }
    RGBAImage side;
    concatenateImagesHorizontally({leftRGBA, rendered}, side);
    windows.push_back("CAD_detection_rendered_img " + std::to_string(i + 1));
    context.imshow(windows.back(), side);
  }
  // Without a single detection window there is nothing accumulated to show, and only the overview
  // stays open.
  if (!windows.empty()) {
    RGBAImage input, all;
    convertRGBToRGBA(inputRGB, 255, input);
    blendImages(input, acc, all, 0.5);
    windows.push_back("CAD_detection_all detections");
    context.imshow(windows.back(), all);
  }

  // Blocks the calling thread with all windows open; they are destroyed only once this returns.
  context.waitKey(-1, "");
  for (const std::string& name : windows) context.destroyWindow(name);
  context.destroyWindow(kOverviewWindow);
}

}  // namespace ZEBVision::Linemod
