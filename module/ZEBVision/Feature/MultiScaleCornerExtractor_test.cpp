#include "ZEBVision/Feature/MultiScaleCornerExtractor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>

#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/FailingAllocations.h"

namespace ZEBVision {
namespace {

GrayImage flatImage(int w, int h, std::uint8_t v = 100) {
  GrayImage img(w, h);
  std::fill(img.bytes(), img.bytes() + img.numPixels(), v);
  return img;
}

// Single bright pixels: each is one FAST corner whose score is its contrast.
void dot(GrayImage& img, int x, int y, int contrast) {
  img(x, y)[0] = static_cast<std::uint8_t>(100 + contrast);
}

std::vector<std::pair<int, int>> positions(const MultiScaleCornerExtractor& ex) {
  std::vector<std::pair<int, int>> out;
  for (const auto& c : ex.corners) out.emplace_back(int(c.position.x()), int(c.position.y()));
  return out;
}

void configure(MultiScaleCornerExtractor& ex, int w, int h) {
  const std::int32_t size[2] = {w, h}, margin[2] = {0, 0};
  ex.configureGrid(size, margin);
}

TEST(MultiScaleCornerExtractor, GridGeometryFor640x480) {
  MultiScaleCornerExtractor ex;
  configure(ex, 640, 480);
  EXPECT_EQ(ex.cellWidth, 152);
  EXPECT_EQ(ex.cellHeight, 150);
  ASSERT_EQ(ex.cells.size(), 12u);
  EXPECT_EQ(ex.borderX, 15);
  ASSERT_TRUE(ex.extract(flatImage(640, 480), 1, false, nullptr, 0.5));
  const int xs[4] = {15, 167, 319, 471}, ws[4] = {158, 158, 158, 157};
  const int ys[3] = {15, 165, 315}, hs[3] = {156, 156, 153};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) {
      const GridCell& cell = ex.cells[static_cast<std::size_t>(r * 4 + c)];
      EXPECT_EQ(cell.index, r * 4 + c);
      EXPECT_EQ(cell.originX, xs[c]);
      EXPECT_EQ(cell.originY, ys[r]);
      EXPECT_EQ(cell.view.width(), ws[c]);
      EXPECT_EQ(cell.view.height(), hs[r]);
      EXPECT_EQ(cell.view.origin(), (ImagePoint{xs[c], ys[r]}));
    }
  EXPECT_TRUE(ex.corners.empty());
  EXPECT_EQ(ex.patternTable->rotatedPatterns.size(), 360u);
}

TEST(MultiScaleCornerExtractor, QuotaDistanceAndSpares) {
  // One cell, quota 2: A accepted, B (2 pixels from A) dropped, C accepted,
  // D spared.
  MultiScaleCornerExtractor ex;
  ex.gridCols = ex.gridRows = 1;
  ex.expectedCorners = 2;
  configure(ex, 200, 200);
  GrayImage img = flatImage(200, 200);
  dot(img, 50, 50, 100);   // A
  dot(img, 52, 50, 90);    // B
  dot(img, 80, 80, 80);    // C
  dot(img, 110, 110, 70);  // D
  ASSERT_TRUE(ex.extract(img, 1, false, nullptr, 0.5));
  EXPECT_EQ(positions(ex), (std::vector<std::pair<int, int>>{{50, 50}, {80, 80}}));
  ASSERT_EQ(ex.spareCorners.size(), 1u);
  EXPECT_EQ(ex.spareCorners[0], (FastCorner{110, 110, 70}));
  EXPECT_EQ(ex.corners[0].score, 100);
  EXPECT_EQ(ex.corners[0].descriptors.size(), 1u);

  // Spares fill up at free positions only.
  ex.expectedCorners = 3;
  ASSERT_TRUE(ex.extract(img, 1, false, nullptr, 0.5));  // quota 3: A, C, D; B blocked
  EXPECT_EQ(positions(ex).size(), 3u);

  struct Case {
    const char* name;
    std::int8_t distance;
    std::size_t corners;
  };
  for (const Case c : {Case{"4 blocks B", 4, 3}, Case{"0 blocks only the pixel", 0, 4},
                       Case{"negative blocks nothing", -1, 4}}) {
    ex.expectedCorners = 10;
    ex.minCornerDistance = c.distance;
    ASSERT_TRUE(ex.extract(img, 1, false, nullptr, 0.5));
    EXPECT_EQ(ex.corners.size(), c.corners) << c.name;
  }
}

TEST(MultiScaleCornerExtractor, FewerExpectedThanCellsKeepsFirstCells) {
  MultiScaleCornerExtractor ex;
  ex.expectedCorners = 5;
  configure(ex, 640, 480);
  GrayImage img = flatImage(640, 480);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) {
      dot(img, 60 + c * 152, 60 + r * 150, 50);
      dot(img, 90 + c * 152, 90 + r * 150, 40);
    }
  ASSERT_TRUE(ex.extract(img, 1, false, nullptr, 0.5));
  EXPECT_EQ(positions(ex), (std::vector<std::pair<int, int>>{
                               {60, 60}, {212, 60}, {364, 60}, {516, 60}, {60, 210}}));
}

// A bright square whose top-left corner is a FAST corner on levels 0 and 1
// (its corner pixel brighter still, so that its edge neighbours do not tie).
GrayImage squareImage(int cornerX) {
  GrayImage img = flatImage(160, 120, 60);
  for (int y = 50; y < 80; ++y)
    for (int x = cornerX; x < cornerX + 30; ++x) img(x, y)[0] = 200;
  img(cornerX, 50)[0] = 240;
  return img;
}

TEST(MultiScaleCornerExtractor, LevelsAndDescriptorsPerLevel) {
  MultiScaleCornerExtractor ex;
  ex.gridCols = ex.gridRows = 1;
  ex.minCornerDistance = 2;
  configure(ex, 160, 120);
  const GrayImage img = squareImage(60);
  ASSERT_TRUE(ex.extract(img, 0, false, nullptr, 0.5));
  const auto one = positions(ex);
  ASSERT_EQ(one.front(), std::make_pair(60, 50));
  ASSERT_TRUE(ex.extract(img, 1, false, nullptr, 0.5));
  EXPECT_EQ(positions(ex), one);
  for (const auto& c : ex.corners) {
    EXPECT_EQ(c.level, 0);
    EXPECT_EQ(c.descriptors.size(), 1u);
  }
  ASSERT_TRUE(ex.extract(img, 2, false, nullptr, 0.5));
  int climbed = 0;
  for (const auto& c : ex.corners) {
    EXPECT_EQ(c.descriptors.size(), static_cast<std::size_t>(c.level) + 1);
    climbed += c.level == 1;
  }
  EXPECT_GT(climbed, 0);

  // At x = 20 the level-1 position (10) is too close to the border for a
  // descriptor: the corner keeps level 1 and its level-0 descriptor only.
  const GrayImage near = squareImage(20);
  ASSERT_TRUE(ex.extract(near, 2, false, nullptr, 0.5));
  const auto it = std::find_if(ex.corners.begin(), ex.corners.end(),
                               [](const auto& c) { return c.position.x() == 20 && c.level == 1; });
  ASSERT_NE(it, ex.corners.end());
  EXPECT_EQ(it->descriptors.size(), 1u);
}

TEST(MultiScaleCornerExtractor, FailuresKeepPreviousResult) {
  MultiScaleCornerExtractor ex;
  configure(ex, 160, 120);
  ASSERT_TRUE(ex.extract(squareImage(60), 1, false, nullptr, 0.5));
  const auto before = positions(ex);
  ASSERT_FALSE(before.empty());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ex.extract(GrayImage{}, 1, true, nullptr, 0.5));
  EXPECT_FALSE(ex.extract(flatImage(100, 100), 1, false, nullptr, 0.5));
  ex.numThreads = 0;
  EXPECT_FALSE(ex.extract(squareImage(60), 1, false, nullptr, 0.5));
  EXPECT_FALSE(ex.setMinCornerDistance(128));
  EXPECT_TRUE(ex.setMinCornerDistance(127));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Convolution filter: Input image is empty."), std::string::npos);
  EXPECT_NE(out.find("Pyramid image building is failed. levels 1, scale 0.5"), std::string::npos);
  EXPECT_NE(out.find("differs from the configured grid size"), std::string::npos);
  EXPECT_NE(out.find("at least one thread"), std::string::npos);
  EXPECT_NE(out.find("out of range"), std::string::npos);
  EXPECT_EQ(positions(ex), before);
  EXPECT_EQ(ex.minCornerDistance, 127);
}

TEST(MultiScaleCornerExtractor, DrawCorners) {
  MultiScaleCornerExtractor ex;
  MultiScaleCornerExtractor::Corner a, b;
  a.detectionPosition = {1, 20};
  a.level = 1;
  b.detectionPosition = {40, 20};
  b.level = 2;
  ex.corners = {a, b};
  RGBImage canvas(80, 40);
  ex.drawCorners(canvas);
  const RGBPixel cyan{{0, 255, 255}}, blue{{0, 0, 255}}, green{{0, 255, 0}};
  EXPECT_EQ(canvas(1, 20), RGBPixel{});  // no plus mark at x = 1
  EXPECT_EQ(canvas(4, 20), blue);        // but its circle
  EXPECT_EQ(canvas(40, 19), cyan);
  EXPECT_EQ(canvas(45, 20), green);
}

// ---- Real photographs --------------------------------------------------------

GrayImage photo(const char* name) {
  return readImageFile(std::string(ZEB_TEST_DATA_DIR) + "/images/" + name, false);
}

TEST(MultiScaleCornerExtractor, ThreadCountDoesNotChangeResult) {
  const GrayImage img = photo("astronaut.jpg");
  ASSERT_FALSE(img.empty());
  MultiScaleCornerExtractor a, b;
  a.expectedCorners = b.expectedCorners = 1500;
  b.numThreads = 1;
  configure(a, img.width(), img.height());
  configure(b, img.width(), img.height());
  ASSERT_TRUE(a.extract(img, 3, false, nullptr, 0.5));
  ASSERT_TRUE(b.extract(img, 3, false, nullptr, 0.5));
  ASSERT_EQ(a.corners.size(), b.corners.size());
  EXPECT_GT(a.corners.size(), 1400u);
  for (std::size_t i = 0; i < a.corners.size(); ++i) {
    EXPECT_EQ(a.corners[i].position, b.corners[i].position);
    EXPECT_EQ(a.corners[i].descriptors, b.corners[i].descriptors);
  }
}

// Each extraction starts from a blank occupancy mask, however the last one
// left it (few corners: the squares are cleared one by one; many: the whole
// mask is swept), and leaves exactly its corners' squares marked.
TEST(MultiScaleCornerExtractor, ExtractionsInARowMatchFreshOnes) {
  const GrayImage first = photo("astronaut.jpg"), second = photo("gravel.jpg");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  const GrayImage other = [&] {
    GrayImage out(first.width(), first.height());
    resize(second, out);
    return out;
  }();
  for (const std::uint64_t expected : {300u, 3000u}) {
    MultiScaleCornerExtractor reused;
    reused.expectedCorners = expected;
    configure(reused, first.width(), first.height());
    for (const GrayImage* img : {&first, &other, &first, &other}) {
      ASSERT_TRUE(reused.extract(*img, 1, false, nullptr, 0.5));
      MultiScaleCornerExtractor fresh;
      fresh.expectedCorners = expected;
      configure(fresh, first.width(), first.height());
      ASSERT_TRUE(fresh.extract(*img, 1, false, nullptr, 0.5));
      ASSERT_EQ(positions(reused), positions(fresh)) << expected;
    }
  }
  for (int distance = 0; distance <= 4; ++distance) {
    MultiScaleCornerExtractor ex;
    ex.expectedCorners = 300;
    ex.minCornerDistance = static_cast<std::int8_t>(distance);
    ex.computeDescriptors = false;  // every accepted corner stays listed
    configure(ex, first.width(), first.height());
    for (const GrayImage* img : {&first, &other}) {
      ASSERT_TRUE(ex.extract(*img, 1, false, nullptr, 0.5));
      GrayImage want = flatImage(first.width(), first.height(), 0);
      for (const auto& [x, y] : positions(ex))
        for (int v = std::max(y - distance, 0); v <= std::min(y + distance, want.height() - 1); ++v)
          for (int u = std::max(x - distance, 0); u <= std::min(x + distance, want.width() - 1);
               ++u)
            want(u, v)[0] = 255;
      ASSERT_TRUE(
          std::equal(want.bytes(), want.bytes() + want.numPixels(), ex.occupancyMask.bytes()))
          << distance;
    }
  }
}

// An allocation that fails on a worker of the FAST or the descriptor loop
// reaches the caller as std::bad_alloc (out of an OpenMP region it would end
// the process), and the next extract works as if nothing had happened. The
// failing allocation moves from the first made in the loops to past the last.
TEST(MultiScaleCornerExtractor, AFailedAllocationInItsLoopsReachesTheCaller) {
  const GrayImage img = photo("astronaut.jpg");
  ASSERT_FALSE(img.empty());
  MultiScaleCornerExtractor reference;
  configure(reference, img.width(), img.height());
  ASSERT_TRUE(reference.extract(img, 3, false, nullptr, 0.5));
  int failures = 0;
  bool completed = false;
  for (std::int64_t grant = 0; !completed && grant < (1 << 20); grant = 2 * grant + 1) {
    MultiScaleCornerExtractor ex;
    configure(ex, img.width(), img.height());
    {
      zebtest::FailingAllocations failing(zebtest::FailingAllocations::Where::ParallelRegions,
                                          grant);
      try {
        completed = ex.extract(img, 3, false, nullptr, 0.5);
        EXPECT_EQ(failing.failed(), 0) << grant;
      } catch (const std::bad_alloc&) {
        ++failures;
      }
    }
    ASSERT_TRUE(ex.extract(img, 3, false, nullptr, 0.5)) << grant;
    ASSERT_EQ(ex.corners.size(), reference.corners.size()) << grant;
    for (std::size_t i = 0; i < ex.corners.size(); ++i) {
      ASSERT_EQ(ex.corners[i].position, reference.corners[i].position) << grant;
      ASSERT_EQ(ex.corners[i].descriptors, reference.corners[i].descriptors) << grant;
    }
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(failures, 6);  // the loops allocate more than 64 times
}

// Matching a photograph with its copy rotated by 90 degrees: the nearest
// descriptor of most corners is the corner at the rotated position.
TEST(MultiScaleCornerExtractor, DescriptorsFindPartnersInRotatedPhotograph) {
  for (const char* name : {"astronaut.jpg", "camera.png"}) {
    const GrayImage img = photo(name);
    ASSERT_FALSE(img.empty());
    const int W = img.width(), H = img.height();
    GrayImage rot(H, W);  // rot(x, y) = img(y, H - 1 - x)
    for (int y = 0; y < W; ++y)
      for (int x = 0; x < H; ++x) rot(x, y) = img(y, H - 1 - x);
    MultiScaleCornerExtractor a, b;
    a.expectedCorners = b.expectedCorners = 1000;
    configure(a, W, H);
    configure(b, H, W);
    ASSERT_TRUE(a.extract(img, 1, false, nullptr, 0.5));
    ASSERT_TRUE(b.extract(rot, 1, false, nullptr, 0.5));
    int withPartner = 0, right = 0;
    for (const auto& cb : b.corners) {
      // Where this corner lies in the original image.
      const double u = cb.position.y(), v = H - 1 - cb.position.x();
      std::size_t best = 0, truth = a.corners.size();
      std::uint64_t bestD = 1000;
      for (std::size_t i = 0; i < a.corners.size(); ++i) {
        const std::uint64_t d = hammingDistance256(cb.descriptors[0], a.corners[i].descriptors[0]);
        if (d < bestD) {
          bestD = d;
          best = i;
        }
        if (a.corners[i].position == Eigen::Vector2d(u, v)) truth = i;
      }
      if (truth == a.corners.size()) continue;
      ++withPartner;
      right += best == truth;
    }
    const double rate = double(right) / withPartner;
    RecordProperty(std::string(name) + "_rotated_match_rate", std::to_string(rate));
    std::printf("%s: %d corners with a partner, nearest descriptor right for %.3f\n", name,
                withPartner, rate);
    EXPECT_GT(withPartner, 300) << name;
    EXPECT_GT(rate, 0.8) << name;
    // Regression bounds from what every run measures (camera.png: 688 with a
    // partner, 9.2 % wrong): two thirds of the partners, 1.5 times the misses.
    EXPECT_GT(withPartner, 450) << name;
    EXPECT_GT(rate, 0.86) << name;
  }
}

}  // namespace
}  // namespace ZEBVision
