#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

#include "ZEBVision/Detection/Linemod/ColorGradientPyramid.h"
#include "ZEBVision/Detection/LinemodDetector.h"
#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/LogCapture.h"

namespace ZEBVision::Linemod {
namespace {

using ::testing::HasSubstr;

GrayImage scenePhotograph(int w, int h, const char* file = "rocket.jpg") {
  const RGBImage colour =
      loadRGBImage((std::filesystem::path(ZEB_TEST_DATA_DIR) / "images" / file).string(), false);
  GrayImage scaled(ImageSize{w, h});
  resizeBilinear(rgbToGray(colour), scaled);
  return scaled;
}

// The image's quantised orientations per level, as matching computes them.
std::vector<GrayImage> orientationLevels(const GrayImage& image, const LinemodParameter& p) {
  ColorGradientPyramid pyramid(p.test);
  pyramid.image = image.clone();
  pyramid.quantizedOrientations(pyramid.image);
  std::vector<GrayImage> levels{pyramid.quantizedAngle.clone()};
  for (std::size_t l = 1; l < p.pyramidLevels.size(); ++l) {
    pyramid.pyrDown();
    levels.push_back(pyramid.quantizedAngle.clone());
  }
  return levels;
}

// A template of the image itself: up to n oriented pixels of the box
// (level-0 top-left x, y, side), halved per level.
TemplatePyramid cutTemplate(const std::vector<GrayImage>& levels, int x, int y, int side,
                            std::size_t n, unsigned seed) {
  TemplatePyramid pyramid;
  std::mt19937 rng(seed);
  for (std::size_t l = 0; l < levels.size(); ++l) {
    const int s = side >> l, ox = x >> l, oy = y >> l;
    Template t;
    t.boxSize = {s, s};
    t.boxOffset = {ox, oy};
    t.pyramidLevel = static_cast<int>(l);
    std::vector<Feature> all;
    for (int j = 0; j < s; ++j)
      for (int i = 0; i < s; ++i)
        if (const unsigned char q = levels[l](ox + i, oy + j)[0])
          all.push_back({i, j, static_cast<std::uint8_t>(std::countr_zero(q))});
    std::shuffle(all.begin(), all.end(), rng);
    if (all.size() > n) all.resize(n);
    t.features = all;
    pyramid.push_back(t);
  }
  return pyramid;
}

struct Scene {
  explicit Scene(LinemodParameter parameter = LinemodParameter()) : p(parameter) {
    image = scenePhotograph(320, 240);
    detector = std::make_unique<LinemodDetector>(p);
    const std::vector<GrayImage> levels = orientationLevels(image, p);
    for (const Box& b : boxes)
      detector->trainer->templates["rocket"].push_back(
          cutTemplate(levels, b.x, b.y, b.side, 63, b.x));
  }
  struct Box {
    int x, y, side;
  };
  const std::vector<Box> boxes{{96, 64, 64}, {160, 120, 48}, {40, 140, 80}};
  LinemodParameter p;
  GrayImage image;
  std::unique_ptr<LinemodDetector> detector;
};

// Each template is found where it was cut, with its whole response.
TEST(MultiLevelMatching, FindsTemplatesWhereTheyWereCut) {
  const Scene scene;
  const auto [matches, images] = scene.detector->match(scene.image, 80.0f, {}, false, std::nullopt);
  EXPECT_TRUE(images.empty());
  for (std::size_t id = 0; id < scene.boxes.size(); ++id) {
    const auto best = std::find_if(matches.begin(), matches.end(), [&](const Match& m) {
      return m.template_id == static_cast<int>(id);
    });
    ASSERT_NE(best, matches.end()) << id;
    EXPECT_EQ(best->class_id, "rocket");
    EXPECT_GE(best->similarity, 95.0f) << id;
    EXPECT_LE((best->position - Eigen::Vector2i(scene.boxes[id].x, scene.boxes[id].y))
                  .cwiseAbs()
                  .maxCoeff(),
              8)
        << id << ": " << best->position.transpose();
  }
  // A mask of zeros leaves no orientation; one of ones changes nothing.
  GrayImage zeros(scene.image.size()), ones(scene.image.size());
  for (int i = 0; i < 320 * 240; ++i) ones.bytes()[i] = 255;
  EXPECT_TRUE(scene.detector->match(scene.image, 10.0f, {}, false, zeros).first.empty());
  // A frame without pixels matches nothing and breaks nothing.
  EXPECT_TRUE(scene.detector->match(GrayImage(), 10.0f, {}, false, std::nullopt).first.empty());
  // Buffers of the previous call are written over: a frame of another size
  // in between changes nothing.
  GrayImage smaller(ImageSize{200, 150});
  resizeBilinear(scene.image, smaller);
  scene.detector->match(smaller, 80.0f, {}, false, std::nullopt);
  const std::vector<Match> masked =
      scene.detector->match(scene.image, 80.0f, {}, false, ones).first;
  ASSERT_EQ(masked.size(), matches.size());
  for (std::size_t i = 0; i < masked.size(); ++i)
    EXPECT_EQ(masked[i].position, matches[i].position);
}

TEST(MultiLevelMatching, ClassesLimitsAndLevelImages) {
  Scene scene;
  TemplateStore& store = scene.detector->trainer->templates;
  store["b"] = store["c"] = store["rocket"];
  store.erase("rocket");
  store["a"] = store["b"];
  auto classes = [&](const std::vector<std::string>& ids, std::size_t keep) {
    scene.detector->parameter.max_num_hypotheses_per_class = keep;
    std::vector<std::pair<std::string, std::size_t>> out;  // runs of one class
    for (const Match& m : scene.detector->match(scene.image, 50.0f, ids, false, std::nullopt).first)
      if (out.empty() || out.back().first != m.class_id)
        out.emplace_back(m.class_id, 1);
      else
        ++out.back().second;
    return out;
  };
  const auto all = classes({}, 0);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].first, "a");
  EXPECT_EQ(all[1].first, "b");
  EXPECT_EQ(all[2].first, "c");
  ASSERT_GT(all[0].second, 2u);
  using Runs = std::vector<std::pair<std::string, std::size_t>>;
  EXPECT_EQ(classes({"c", "x", "a", "c"}, 2), (Runs{{"c", 2}, {"a", 2}, {"c", 2}}));
  EXPECT_EQ(classes({"b"}, 0), (Runs{{"b", all[1].second}}));

  // The level images are the quantised orientations, masked.
  const auto [matches, images] =
      scene.detector->match(scene.image, 50.0f, {"q"}, true, std::nullopt);
  EXPECT_TRUE(matches.empty());
  const std::vector<GrayImage> levels = orientationLevels(scene.image, scene.p);
  ASSERT_EQ(images.size(), 2u);
  for (std::size_t l = 0; l < 2; ++l) {
    ASSERT_EQ(images[l].size(), levels[l].size());
    EXPECT_EQ(
        std::memcmp(images[l].bytes(), levels[l].bytes(), levels[l].width() * levels[l].height()),
        0);
  }
}

// Refused with a message and nothing matched: a mask of another size, a
// level without cell sizes or with one below 1.
TEST(MultiLevelMatching, RefusesBadArguments) {
  struct Case {
    std::vector<std::vector<int>> levels;
    ImageSize mask;
    const char* message;
  };
  const Case cases[] = {
      {{{4, 8, 20}, {4, 10}}, {320, 239}, "does not fit the image"},
      {{{4, 8, 20}, {4, 10}}, {0, 0}, "does not fit the image"},
      {{{4}, {}}, {320, 240}, "Missing t values for the pyramid level: 1"},
      {{{4, 0}}, {320, 240}, "Invalid t value 0 for the pyramid level: 0"},
      {{{-3}, {4}}, {320, 240}, "Invalid t value -3 for the pyramid level: 0"},
  };
  for (const Case& c : cases) {
    LinemodParameter p;
    p.pyramidLevels = c.levels;
    const Scene scene(p);
    GrayImage mask(c.mask);
    for (int i = 0; i < mask.width() * mask.height(); ++i) mask.bytes()[i] = 1;
    std::pair<std::vector<Match>, std::vector<GrayImage>> result;
    const std::string log = zebtest::captureLog(
        [&] { result = scene.detector->match(scene.image, 0.0f, {}, true, mask); });
    EXPECT_THAT(log, HasSubstr(c.message));
    EXPECT_TRUE(result.first.empty()) << c.message;
    EXPECT_EQ(result.second.size(), c.levels.size());
    for (const GrayImage& image : result.second) EXPECT_TRUE(image.empty());
  }
}

// One thread or several, in batches of any size: the same matches.
TEST(MultiLevelMatching, ThreadsAgree) {
  Scene scene;
  std::vector<TemplatePyramid>& templates = scene.detector->trainer->templates["rocket"];
  const std::vector<GrayImage> levels = orientationLevels(scene.image, scene.p);
  for (int i = 0; i < 40; ++i)
    templates.push_back(cutTemplate(levels, 8 * (i % 25), 6 * (i % 17), 32 + 4 * (i % 5), 40, i));
  scene.detector->parameter.max_num_hypotheses_per_class = 0;
  auto run = [&](int threads, int batch) {
    scene.detector->parameter.multithread_num_thread = threads;
    scene.detector->parameter.multithread_num_batch = batch;
    return scene.detector->match(scene.image, 70.0f, {}, false, std::nullopt).first;
  };
  const std::vector<Match> one = run(1, 100);
  ASSERT_GT(one.size(), 40u);
  for (const auto& [threads, batch] : {std::pair{4, 100}, std::pair{4, 3}, std::pair{4, 1}}) {
    const std::vector<Match> many = run(threads, batch);
    ASSERT_EQ(many.size(), one.size());
    for (std::size_t i = 0; i < one.size(); ++i) {
      EXPECT_EQ(many[i].position, one[i].position) << i;
      EXPECT_EQ(many[i].similarity, one[i].similarity) << i;
      EXPECT_EQ(many[i].template_id, one[i].template_id) << i;
    }
  }
}

// On gravel every view matches at full spread similarity. Re-scored on the
// exact orientations, the object's own template at its place (a few pixels
// off, as the cell grid leaves it) outranks the same template and a view
// turned a quarter on the gravel, wherever they came in the list, and only
// matches that agree beyond the gravel's chance are kept.
TEST(MultiLevelMatching, ExactOrientationsRankTheObjectAboveClutter) {
  LinemodParameter p;
  GrayImage image = scenePhotograph(320, 240, "gravel.jpg");
  // A bright plate with a notch: edges of several orientations, plain inside.
  const int ox = 130, oy = 90, side = 64;
  for (int y = oy; y < oy + side; ++y)
    for (int x = ox; x < ox + side; ++x)
      if (!(x - ox > 40 && y - oy < 24)) image.rowChannels(y)[x] = 250;
  const std::vector<GrayImage> levels = orientationLevels(image, p);
  std::vector<TemplatePyramid> templates{cutTemplate(levels, ox - 2, oy - 2, side + 4, 63, 1)};
  TemplatePyramid turned = templates[0];
  for (Template& t : turned)
    for (Feature& f : t.features) f.label = static_cast<std::uint8_t>((f.label + 4) % 8);
  templates.push_back(turned);
  std::vector<Match> matches;
  for (int k = 0; k < 40; ++k) {
    const Eigen::Vector2i onGravel(8 + 6 * (k % 8) + 180 * (k % 2), 8 + 30 * (k / 8));
    matches.emplace_back(onGravel, 100.0f, "plate", k % 2);
  }
  matches.emplace_back(Eigen::Vector2i(ox - 2 + 3, oy - 2 - 2), 100.0f, "plate", 0);
  const std::vector<Match> ranked = rankOnExactOrientations(matches, templates, levels[0], 5, 2);
  ASSERT_FALSE(ranked.empty());
  ASSERT_LE(ranked.size(), 5u);
  EXPECT_EQ(ranked[0].template_id, 0);
  EXPECT_LE((ranked[0].position - Eigen::Vector2i(ox - 2, oy - 2)).cwiseAbs().maxCoeff(), 1);
  EXPECT_GE(ranked[0].similarity, 90.0f);
  for (std::size_t i = 1; i < ranked.size(); ++i)
    EXPECT_LT(ranked[i].similarity, ranked[0].similarity - 20.0f) << i;
  // Threads change nothing; without the plate nothing passes.
  const std::vector<Match> alone = rankOnExactOrientations(matches, templates, levels[0], 5, 1);
  ASSERT_EQ(alone.size(), ranked.size());
  for (std::size_t i = 0; i < ranked.size(); ++i) EXPECT_EQ(alone[i].position, ranked[i].position);
  matches.pop_back();
  EXPECT_TRUE(rankOnExactOrientations(matches, templates, levels[0], 5, 2).empty());
}

// The view nearest to the object's turn may have been trained nearer or
// farther: the object drawn at other sizes than its template is still
// placed on the exact orientations, at its size (which gives the distance)
// and centre, above the gravel and a view turned a quarter.
TEST(MultiLevelMatching, ExactOrientationsFindTheObjectsSize) {
  LinemodParameter p;
  // A bright plate with a notch, `ratio` times the trained one's size,
  // centred at (162, 122) on the gravel.
  const auto drawPlate = [](double ratio) {
    GrayImage image = scenePhotograph(320, 240, "gravel.jpg");
    const int side = static_cast<int>(std::lround(64 * ratio));
    const int ox = 162 - side / 2, oy = 122 - side / 2;
    for (int y = oy; y < oy + side; ++y)
      for (int x = ox; x < ox + side; ++x)
        if (!(x - ox > 40 * ratio && y - oy < 24 * ratio)) image.rowChannels(y)[x] = 250;
    return image;
  };
  std::vector<TemplatePyramid> templates{
      cutTemplate(orientationLevels(drawPlate(1.0), p), 128, 88, 68, 63, 1)};
  TemplatePyramid turned = templates[0];
  for (Template& t : turned)
    for (Feature& f : t.features) f.label = static_cast<std::uint8_t>((f.label + 4) % 8);
  templates.push_back(turned);
  for (const double ratio : {0.8, 1.0, 1.25}) {
    const std::vector<GrayImage> levels = orientationLevels(drawPlate(ratio), p);
    std::vector<Match> matches;
    for (int k = 0; k < 40; ++k)
      matches.emplace_back(Eigen::Vector2i(8 + 6 * (k % 8) + 180 * (k % 2), 8 + 30 * (k / 8)),
                           100.0f, "plate", k % 2);
    for (const int id : {1, 0}) matches.emplace_back(Eigen::Vector2i(131, 86), 100.0f, "plate", id);
    const std::vector<Match> ranked = rankOnExactOrientations(matches, templates, levels[0], 5, 2);
    ASSERT_FALSE(ranked.empty()) << ratio;
    const Match& best = ranked[0];
    EXPECT_EQ(best.template_id, 0) << ratio;
    EXPECT_NEAR(best.scale, ratio, 0.05) << ratio;
    EXPECT_GE(best.similarity, 75.0f) << ratio;
    const Eigen::Vector2i centre = best.position + templates[0][0].boxSize / 2;
    EXPECT_LE((centre - Eigen::Vector2i(162, 122)).cwiseAbs().maxCoeff(), 2) << ratio;
    for (std::size_t i = 1; i < ranked.size(); ++i)
      EXPECT_LT(ranked[i].similarity, best.similarity - 20.0f) << ratio << " " << i;
  }
}

}  // namespace
}  // namespace ZEBVision::Linemod
