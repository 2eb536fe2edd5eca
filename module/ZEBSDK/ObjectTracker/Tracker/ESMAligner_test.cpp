#include "ZEBSDK/ObjectTracker/Tracker/ESMAligner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include <unsupported/Eigen/MatrixFunctions>

#include "tests/support/TestDirectory.h"

namespace ZEBSDK {
namespace {

using ZEBVision::GrayImage;

double texture(double x, double y) {
  return 128.0 + 55.0 * std::sin(0.31 * x) * std::cos(0.23 * y) +
         40.0 * std::sin(0.11 * x + 0.17 * y + 1.0);
}

// The current image: the texture itself. The template: the texture seen
// through H, T(x, y) = f(H (x, y)).
GrayImage textureImage(int w, int h) {
  GrayImage img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img(x, y)[0] = std::uint8_t(std::lround(texture(x, y)));
  return img;
}

GrayImage templateThrough(const Eigen::Matrix3d& H, int w, int h) {
  GrayImage t(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Eigen::Vector3d p = H * Eigen::Vector3d(x, y, 1.0);
      t(x, y)[0] = std::uint8_t(std::lround(texture(p.x() / p.z(), p.y() / p.z())));
    }
  return t;
}

Eigen::Matrix3d translation(double x, double y) {
  Eigen::Matrix3d T = Eigen::Matrix3d::Identity();
  T(0, 2) = x;
  T(1, 2) = y;
  return T;
}

double cornerError(const Eigen::Matrix3d& A, const Eigen::Matrix3d& B) {
  double worst = 0.0;
  for (const auto& c : {Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(39, 0, 1),
                        Eigen::Vector3d(39, 29, 1), Eigen::Vector3d(0, 29, 1)}) {
    const Eigen::Vector3d a = A * c, b = B * c;
    worst = std::max(worst, (a.hnormalized() - b.hnormalized()).norm());
  }
  return worst;
}

ESMAligner::Parameters tightParameters(int model) {
  ESMAligner::Parameters p;
  p.maxIterations = 30;
  p.errorThreshold = 0.5;
  p.updateThreshold = 1e-10;
  p.minErrorDecrease = 1e-3;
  p.motionModel = model;
  return p;
}

TEST(ESMAligner, RecoversMotionOf40x30Template) {
  const GrayImage current = textureImage(160, 120);
  Eigen::Matrix3d affine;  // area-preserving: trace-free linear part
  affine << 0.02, 0.06, 0, -0.04, -0.02, 0, 0, 0, 0;
  Eigen::Matrix3d projective;
  projective << 0.03, 0.05, 0, -0.04, -0.01, 0, 0.0006, -0.0004, 0;
  struct Case {
    const char* name;
    int model;
    Eigen::Matrix3d truth;
    Eigen::Matrix3d start;
  };
  const Case cases[] = {
      {"translation", 2, translation(60.3, 41.7), translation(57.5, 44.0)},
      {"affine", 5, translation(61, 40) * affine.exp(), translation(59, 42)},
      {"homography", 8, translation(58, 43) * projective.exp(), translation(60, 41)},
  };
  for (const auto& c : cases) {
    ESMAligner aligner;
    aligner.setParameters(tightParameters(c.model));
    aligner.setTemplate(templateThrough(c.truth, 40, 30));
    aligner.resetRun();
    aligner.runESMIterations(current, c.start);
    const auto& errors = aligner.getErrors();
    ASSERT_GE(errors.size(), 2u) << c.name;
    EXPECT_LT(errors.back(), errors.front() * 0.3) << c.name;
    EXPECT_LT(cornerError(aligner.getHomography(), c.truth), 0.3) << c.name;
    EXPECT_EQ(aligner.getUpdateNorms().size(), aligner.getIteration()) << c.name;
  }
}

TEST(ESMAligner, StopRules) {
  const GrayImage current = textureImage(160, 120);
  const Eigen::Matrix3d truth = translation(60, 40);
  const GrayImage tmpl = templateThrough(truth, 40, 30);

  // maxIterations 5: at most 6 updates.
  ESMAligner a;
  auto p = tightParameters(8);
  p.maxIterations = 5;
  p.errorThreshold = -1.0;
  p.updateThreshold = -1.0;
  p.minErrorDecrease = -1.0;
  a.setParameters(p);
  a.setTemplate(tmpl);
  a.runESMIterations(current, translation(57, 42));
  EXPECT_LE(a.getIteration(), 6u);
  // With every threshold off only the error rise or the cap ends it.
  EXPECT_TRUE(a.getIteration() == 6u ||
              a.getErrors().back() > a.getErrors()[a.getErrors().size() - 2]);

  // Start at the truth: the first error lies below the threshold, no update.
  ESMAligner b;
  b.setParameters(tightParameters(8));
  auto pb = b.getParameters();
  pb.errorThreshold = 10.0;
  b.setParameters(pb);
  b.setTemplate(tmpl);
  b.runESMIterations(current, truth);
  EXPECT_EQ(b.getIteration(), 0u);
  EXPECT_EQ(b.getErrors().size(), 1u);
  EXPECT_LT(b.getErrors()[0], 1.0);

  // The whole template outside the image: NaN error, no update, H kept.
  ESMAligner c;
  c.setParameters(tightParameters(8));
  c.setTemplate(tmpl);
  const Eigen::Matrix3d away = translation(-500, 10);
  c.runESMIterations(current, away);
  ASSERT_EQ(c.getErrors().size(), 1u);
  EXPECT_TRUE(std::isnan(c.getErrors()[0]));
  EXPECT_EQ(c.getIteration(), 0u);
  EXPECT_EQ(c.getHomography(), away);

  // An empty template is not aligned; an unknown model aligns nothing.
  ESMAligner d;
  d.setTemplate(GrayImage());
  EXPECT_TRUE(d.getTemplate().empty());
  d.runESMIterations(current, translation(5, 5));
  EXPECT_TRUE(d.getErrors().empty());
  ESMAligner e;
  e.setParameters(tightParameters(3));
  e.setTemplate(tmpl);
  e.runESMIterations(current, translation(57, 42));
  EXPECT_TRUE(e.getErrors().empty());
}

TEST(ESMAligner, TranslationModelReadsOnlyTheTranslationColumn) {
  const GrayImage current = textureImage(160, 120);
  ESMAligner a;
  auto p = tightParameters(2);
  p.errorThreshold = 1e9;  // one warp, no update
  a.setParameters(p);
  a.setTemplate(templateThrough(translation(60, 40), 40, 30));
  Eigen::Matrix3d skewed = translation(60, 40);
  skewed(0, 1) = 0.3;  // ignored by model 2 when sampling
  a.runESMIterations(current, skewed);
  ASSERT_EQ(a.getErrors().size(), 1u);
  EXPECT_LT(a.getErrors()[0], 1.0);
}

TEST(ESMAligner, SpansAndErosion) {
  // Inside a large image: full rows; the erosion empties rows 0 and n - 1 and
  // shrinks the others by one column on each side.
  const auto spans = ESMAligner::rowSpans(translation(0, 1), 10, 5, 100, 100);
  for (const auto& s : spans) {
    EXPECT_EQ(s.start, 0);
    EXPECT_EQ(s.end, 10);
  }
  // A row lying on the image's top edge counts as not visible.
  EXPECT_EQ(ESMAligner::rowSpans(Eigen::Matrix3d::Identity(), 10, 2, 100, 100)[0].end, 1);
  const auto eroded = ESMAligner::erode(spans);
  EXPECT_EQ(eroded[0].end, 0);
  EXPECT_EQ(eroded[4].end, 0);
  EXPECT_EQ(eroded[2].start, 1);
  EXPECT_EQ(eroded[2].end, 9);
  // Half of each row right of the image's last column; rows on or below the
  // last image row get (0, 1).
  const auto cut = ESMAligner::rowSpans(translation(5, 1), 11, 3, 11, 4);
  EXPECT_EQ(cut[0].start, 0);
  EXPECT_EQ(cut[0].end, 6);
  EXPECT_EQ(cut[2].start, 0);
  EXPECT_EQ(cut[2].end, 1);
  const auto outside = ESMAligner::rowSpans(translation(-50, 0), 10, 3, 20, 20);
  for (const auto& s : outside) EXPECT_EQ(s.end - s.start, 1);
  // Neighbours limit a row.
  const auto narrowed = ESMAligner::erode({{0, 10}, {2, 10}, {0, 6}, {0, 10}});
  EXPECT_EQ(narrowed[1].start, 3);
  EXPECT_EQ(narrowed[1].end, 6);
  EXPECT_EQ(narrowed[2].start, 2);
  EXPECT_EQ(narrowed[2].end, 5);
}

TEST(ESMAligner, MaskedTemplateMarksPixelsOutside) {
  const GrayImage img = textureImage(20, 10);
  ESMAligner a;
  std::vector<RowSpan> spans(10, RowSpan{-1, -1});
  spans[3] = {2, 8};
  spans[4] = {0, 20};
  a.setMaskedTemplate(img, spans);
  const auto& g = a.getTemplateGradient();
  EXPECT_EQ(g(1, 3)[0], ESMAligner::kInvalid);
  EXPECT_NE(g(2, 3)[0], ESMAligner::kInvalid);
  EXPECT_EQ(g(8, 3)[0], ESMAligner::kInvalid);
  EXPECT_EQ(g(0, 4)[0], ESMAligner::kInvalid);  // the stencil stays inside the image
  EXPECT_NE(g(18, 4)[0], ESMAligner::kInvalid);
  EXPECT_EQ(g(5, 5)[0], ESMAligner::kInvalid);
}

// With every other threshold off, a run goes on until an update raises the
// error; that update is kept (its error is last), and nothing follows it.
TEST(ESMAligner, ErrorRiseEndsTheRunWithTheUpdateKept) {
  const GrayImage current = textureImage(160, 120);
  const GrayImage tmpl = templateThrough(translation(60, 40), 40, 30);
  for (const int model : {8, 5, 2}) {
    SCOPED_TRACE(model);
    ESMAligner a;
    auto p = tightParameters(model);
    p.maxIterations = 100;
    p.errorThreshold = -1.0;
    p.updateThreshold = -1.0;
    p.minErrorDecrease = -1e9;
    a.setParameters(p);
    a.setTemplate(tmpl);
    a.runESMIterations(current, translation(63, 38.5));
    const auto& e = a.getErrors();
    ASSERT_GE(e.size(), 3u);
    EXPECT_GT(e.back(), e[e.size() - 2]);
    for (std::size_t i = 1; i + 1 < e.size(); ++i) EXPECT_LE(e[i], e[i - 1]) << i;
    EXPECT_EQ(a.getIteration(), e.size() - 1);
    EXPECT_EQ(a.getUpdateNorms().size(), e.size() - 1);
    // The homography left behind is the one that produced the last error.
    ESMAligner check;
    auto q = p;
    q.errorThreshold = 1e9;
    check.setParameters(q);
    check.setTemplate(tmpl);
    check.runESMIterations(current, a.getHomography());
    ASSERT_EQ(check.getErrors().size(), 1u);
    EXPECT_EQ(check.getErrors()[0], e.back());
  }
}

// Runs that end without an update: the start homography stays.
TEST(ESMAligner, RunsEndingUnapplied) {
  GrayImage flat100(40, 30), flat150(160, 120);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) flat100(x, y)[0] = 100;
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 160; ++x) flat150(x, y)[0] = 150;
  const GrayImage textured = textureImage(160, 120);
  const GrayImage tmpl = templateThrough(translation(60, 40), 40, 30);
  const double nan = std::nan(""), inf = HUGE_VAL;
  Eigen::Matrix3d nanShift = translation(60, 40), infShift = translation(60, 40),
                  infPerspective = translation(60, 40);
  nanShift(0, 2) = nan;
  infShift(1, 2) = -inf;
  infPerspective(2, 0) = inf;
  struct Case {
    const char* what;
    const GrayImage* templateImage;
    const GrayImage* current;
    int model;
    Eigen::Matrix3d start;
    double firstError;  // NaN: no pixel sampled
  };
  const Case cases[] = {
      // No gradient anywhere: the normal matrix is zero and its Cholesky fails.
      {"flat images", &flat100, &flat150, 8, translation(60, 40), 50.0},
      {"flat images, translation model", &flat100, &flat150, 2, translation(60, 40), 50.0},
      {"NaN shift", &tmpl, &textured, 8, nanShift, nan},
      {"NaN shift, translation model", &tmpl, &textured, 2, nanShift, nan},
      {"infinite shift", &tmpl, &textured, 5, infShift, nan},
      {"infinite perspective", &tmpl, &textured, 8, infPerspective, nan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ESMAligner a;
    auto p = tightParameters(c.model);
    p.errorThreshold = -1.0;
    a.setParameters(p);
    a.setTemplate(*c.templateImage);
    a.runESMIterations(*c.current, c.start);
    ASSERT_EQ(a.getErrors().size(), 1u);
    if (std::isnan(c.firstError))
      EXPECT_TRUE(std::isnan(a.getErrors()[0]));
    else
      EXPECT_EQ(a.getErrors()[0], c.firstError);
    EXPECT_EQ(a.getIteration(), 0u);
    EXPECT_TRUE(a.getUpdateNorms().empty());
    for (int i = 0; i < 9; ++i) {
      const double h = a.getHomography()(i), s = c.start(i);
      EXPECT_TRUE(h == s || (std::isnan(h) && std::isnan(s))) << i;
    }
  }
}

TEST(ESMAligner, IterationImagesGoToTheDebugFolder) {
  const std::filesystem::path dir = zebtest::freshTestDirectory("esm_");
  ESMAligner a;
  auto p = tightParameters(2);
  p.maxIterations = 1;
  p.writeDebugImages = true;
  p.debugFolder = dir;
  a.setParameters(p);
  a.setTemplate(templateThrough(translation(60, 40), 40, 30));
  a.runESMIterations(textureImage(160, 120), translation(62, 41));
  ASSERT_GE(a.getIteration(), 1u);
  for (const char* name :
       {"esm_iteration_00000.png", "esm_iteration_00001.png", "esm_iteration_warped_00001.png"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / name)) << name;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path("/") / name)) << name;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ZEBSDK
