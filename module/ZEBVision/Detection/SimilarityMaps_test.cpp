#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "ZEBVision/Detection/LinemodDetector.h"
#include "tests/support/LogCapture.h"

namespace ZEBVision::Linemod {
namespace {

using ::testing::HasSubstr;

// Memories of a W x H level for cell size T, every byte `value` (or random
// bytes up to 4 with a seed).
LinearMemorySet filledMemories(int W, int H, int T, int value, unsigned seed = 0) {
  LinearMemorySet set;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 4);
  for (GrayImage& m : set) {
    m = GrayImage(ImageSize{(W / T) * (H / T), T * T});
    for (int i = 0; i < m.width() * m.height(); ++i)
      m.bytes()[i] = static_cast<unsigned char>(seed ? byte(rng) : value);
  }
  return set;
}

// The byte of pixel (x, y) in the memory of `label`.
unsigned char& memoryAt(LinearMemorySet& set, int label, int W, int T, int x, int y) {
  return set[static_cast<std::size_t>(label)].rowChannels(x % T +
                                                          T * (y % T))[x / T + (W / T) * (y / T)];
}

// Position by position, without runs: the full map is the sum at every
// position whose box lies inside the level, 0 elsewhere; a feature whose
// cell lies past the memory's end adds nothing.
SimilarityMap fullMapTwin(const LinearMemorySet& set, const Template& t, int W, int H, int T) {
  const int cellsX = W / T, cellsY = H / T;
  SimilarityMap map(ImageSize{cellsX, cellsY});
  const int spanX = cellsX - ((t.boxSize.x() - 1) / T + 1);
  const int spanY = cellsY - ((t.boxSize.y() - 1) / T + 1);
  for (int r = 0; r <= spanY; ++r)
    for (int c = 0; c <= spanX; ++c) {
      unsigned short sum = 0;
      for (const Feature& f : t.features) {
        const int column = c + f.x / T + cellsX * (r + f.y / T);
        if (f.x >= W || f.y >= H || column >= cellsX * cellsY) continue;
        sum = static_cast<unsigned short>(
            sum + set[f.label].rowChannels(f.x % T + T * (f.y % T))[column]);
      }
      map(c, r)[0] = sum;
    }
  return map;
}

// Cell by cell: the run of a feature that passes the window's test, cut
// where it leaves the memory.
SimilarityMap localMapTwin(const LinearMemorySet& set, const Template& t, int W, int H, int T,
                           int cx, int cy) {
  SimilarityMap map(ImageSize{16, 16});
  const int cellsX = W / T, entries = cellsX * (H / T);
  const int ox = (cx / T - 8) * T, oy = (cy / T - 8) * T;
  for (const Feature& f : t.features) {
    const int px = f.x + ox, py = f.y + oy;
    if (px < 0 || py < 0 || px >= W || py >= H) continue;
    const int start = px / T + cellsX * (py / T);
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c)
        if (start + r * cellsX + c < entries)
          map(c, r)[0] = static_cast<unsigned short>(
              map(c, r)[0] +
              set[f.label].rowChannels(px % T + T * (py % T))[start + r * cellsX + c]);
  }
  return map;
}

Template randomTemplate(int w, int h, int features, unsigned seed) {
  std::mt19937 rng(seed);
  Template t;
  t.boxSize = {w, h};
  for (int i = 0; i < features; ++i) {
    Feature f;
    f.x = std::uniform_int_distribution<int>(0, w - 1)(rng);
    f.y = std::uniform_int_distribution<int>(0, h - 1)(rng);
    f.label = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 7)(rng));
    t.features.push_back(f);
  }
  // The corner pixels of the box read the last bytes a position may read;
  // the trainer's boxes end at their extreme features, on the right and
  // bottom edges (x == w, y == h).
  t.features.push_back({w - 1, h - 1, 7});
  t.features.push_back({0, 0, 0});
  t.features.push_back({w, h, 3});
  t.features.push_back({w, 0, 5});
  t.features.push_back({0, h, 1});
  return t;
}

void expectSameMap(const SimilarityMap& a, const SimilarityMap& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      ASSERT_EQ(a(x, y)[0], b(x, y)[0]) << what << " " << x << "," << y;
}

TEST(SimilarityMaps, FullMapEqualsTwin) {
  const LinemodDetector detector{LinemodParameter()};
  struct Case {
    int W, H, T, w, h, features;
  };
  // Run lengths around the 128- and 32-cell blocks, levels not multiples of
  // T, boxes one block row shorter than the level, as large as it, larger.
  const Case cases[] = {
      {160, 120, 4, 30, 20, 127}, {161, 123, 4, 17, 9, 300},  {640, 480, 8, 100, 70, 127},
      {320, 240, 10, 41, 33, 63}, {650, 490, 20, 60, 40, 64}, {37, 29, 1, 5, 4, 20},
      {40, 40, 4, 36, 33, 30},    {40, 40, 4, 40, 40, 30},    {40, 40, 4, 44, 8, 30},
      {96, 20, 3, 7, 18, 400},    {300, 8, 4, 5, 5, 16},      {8, 300, 4, 5, 5, 16},
  };
  for (const Case& c : cases) {
    const LinearMemorySet set = filledMemories(c.W, c.H, c.T, 0, c.W * 7 + c.T);
    const Template t = randomTemplate(c.w, c.h, c.features, c.W + c.h);
    const std::string what = std::to_string(c.W) + "x" + std::to_string(c.H) + " T " +
                             std::to_string(c.T) + " box " + std::to_string(c.w) + "x" +
                             std::to_string(c.h);
    expectSameMap(detector.computeSimilarity(set, t, {c.W, c.H}, c.T),
                  fullMapTwin(set, t, c.W, c.H, c.T), what);
  }
  // An 8 x 8 box at T = 4 with features on opposite corners: every byte 4,
  // so 8 wherever both features lie in the level.
  Template corners;
  corners.boxSize = {8, 8};
  corners.features = {{0, 0, 0}, {8, 8, 0}};
  const SimilarityMap cornerMap =
      detector.computeSimilarity(filledMemories(16, 16, 4, 4), corners, {16, 16}, 4);
  ASSERT_EQ(cornerMap.size(), (ImageSize{4, 4}));
  EXPECT_EQ(cornerMap(0, 0)[0], 8);
  EXPECT_EQ(cornerMap(1, 1)[0], 8);
  EXPECT_EQ(cornerMap(2, 2)[0], 4);  // (8, 8) lies below the level
  // Memories of another level's shape are not read.
  const LinearMemorySet other = filledMemories(80, 60, 4, 4);
  const SimilarityMap map =
      detector.computeSimilarity(other, randomTemplate(8, 8, 5, 1), {160, 120}, 4);
  ASSERT_EQ(map.size(), (ImageSize{40, 30}));
  for (int i = 0; i < 40 * 30; ++i) EXPECT_EQ(map.bytes()[i], 0);
}

TEST(SimilarityMaps, LocalMapEqualsTwin) {
  const LinemodDetector detector{LinemodParameter()};
  struct Case {
    int W, H, T, w, h, cx, cy;
  };
  const Case cases[] = {
      {160, 120, 4, 30, 20, 60, 50},  // inside
      {160, 120, 4, 30, 20, 32, 32},  // left and top clamp
      {160, 120, 4, 30, 20, 98, 68},  // right and bottom clamp
      {640, 480, 8, 90, 70, 300, 200}, {320, 240, 10, 41, 33, 150, 90},
      {70, 70, 4, 16, 16, 22, 22},   // a level just too small: negative origin
      {60, 50, 4, 40, 40, -3, -30},  // a negative centre
      {40, 36, 4, 20, 20, 40, 30},   // the window reaches past the memory's end
      {42, 36, 4, 20, 20, 36, 16},   // and past the right border, onto the next row
  };
  for (const Case& c : cases) {
    const LinearMemorySet set = filledMemories(c.W, c.H, c.T, 0, c.cx * 3 + c.T + 1);
    const Template t = randomTemplate(c.w, c.h, 150, c.W + c.cy);
    expectSameMap(
        detector.computeLocalSimilarity(set, t, {c.W, c.H}, c.T, {c.cx, c.cy}),
        localMapTwin(set, t, c.W, c.H, c.T, c.cx, c.cy),
        std::to_string(c.W) + " centre " + std::to_string(c.cx) + "," + std::to_string(c.cy));
  }
}

// One level of memories per listed T, all zero.
LinearMemoryMap zeroMemories(const std::vector<std::vector<int>>& levels,
                             const std::vector<Eigen::Vector2i>& sizes) {
  LinearMemoryMap map;
  for (std::size_t l = 0; l < levels.size(); ++l)
    for (int T : levels[l])
      map[{static_cast<unsigned>(l), T}] = filledMemories(sizes[l].x(), sizes[l].y(), T, 0);
  return map;
}

Template singleFeature(int w, int h, int x = 0, int y = 0, std::size_t count = 1) {
  Template t;
  t.boxSize = {w, h};
  t.features.assign(count, Feature{x, y, 2});
  return t;
}

// The chosen T shows in the trace message and in the position offset: a
// single hot cell (c, r) of the chosen memory is reported at (c T + o, r T + o).
TEST(SimilarityMaps, CellSizeChoiceAndOffsets) {
  struct Case {
    std::vector<int> cells;
    int box;  // square box side: the size measure s
    int chosen;
    int c, r;
    Eigen::Vector2i position;
    const char* trace;
  };
  const Case cases[] = {
      {{4, 8, 20}, 60, 4, 3, 2, {13, 9}, "desired T: 6, diag: 60, lowest T: 4"},  // tie: earlier
      {{4, 10}, 50, 4, 0, 0, {1, 1}, "desired T: 5, diag: 50, lowest T: 4"},
      {{4, 10}, 100, 10, 0, 0, {4, 4}, "desired T: 10, diag: 100, lowest T: 10"},
      {{4, 8, 20}, 75, 8, 1, 1, {11, 11}, "desired T: 8, diag: 75, lowest T: 8"},
      {{5}, 20, 5, 2, 1, {12, 7}, "desired T: 2, diag: 20, lowest T: 5"},
      {{20, 4}, 200, 20, 1, 0, {29, 9}, "desired T: 20, diag: 200, lowest T: 20"},
  };
  for (const Case& k : cases) {
    LinemodParameter p;
    p.pyramidLevels = {k.cells};
    const LinemodDetector detector(p);
    const std::vector<Eigen::Vector2i> sizes{{400, 300}};
    LinearMemoryMap memories = zeroMemories(p.pyramidLevels, sizes);
    memoryAt(memories[{0u, k.chosen}], 2, 400, k.chosen, k.c * k.chosen, k.r * k.chosen) = 4;
    const std::vector<TemplatePyramid> templates{{singleFeature(k.box, k.box)}};
    std::vector<Match> matches;
    threadLogger("ZEBVision")->set_level(spdlog::level::trace);
    const std::string log = zebtest::captureLog([&] {
      matches = detector.matchTemplateRange(memories, sizes, "c", templates, 50.0f, 0, 1);
    });
    threadLogger("ZEBVision")->set_level(spdlog::level::info);
    EXPECT_THAT(log, HasSubstr(k.trace));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("upper pyramid")));  // one level: no refinement
    ASSERT_EQ(matches.size(), 1u) << k.box;
    EXPECT_EQ(matches[0].position, k.position) << k.box;
    EXPECT_EQ(matches[0].similarity, 100.0f);
    EXPECT_EQ(matches[0].class_id, "c");
    EXPECT_EQ(matches[0].template_id, 0);
  }
  // Two levels: s = 100 wants 10 at level 0 and 5 at level 1.
  LinemodParameter p;
  p.pyramidLevels = {{4, 10}, {4, 10}};
  const LinemodDetector detector(p);
  const std::vector<Eigen::Vector2i> sizes{{400, 300}, {200, 150}};
  const LinearMemoryMap memories = zeroMemories(p.pyramidLevels, sizes);
  const std::vector<TemplatePyramid> templates{{singleFeature(200, 200), singleFeature(100, 100)}};
  threadLogger("ZEBVision")->set_level(spdlog::level::trace);
  const std::string log = zebtest::captureLog(
      [&] { detector.matchTemplateRange(memories, sizes, "c", templates, -1.0f, 0, 1); });
  threadLogger("ZEBVision")->set_level(spdlog::level::info);
  EXPECT_THAT(log, HasSubstr("desired T: 5, diag: 100, lowest T: 4"));
  EXPECT_THAT(log, HasSubstr("desired T: 10, diag: 100, best available T (upper pyramid): 10"));
}

// Two levels of T = 4: a coarse level with one hot cell, a fine level whose
// every byte is 4, so the refined window's first cell wins and shows where
// the window was centred.
struct TwoLevels {
  explicit TwoLevels(int W0, int H0, int fineValue = 4) : sizes{{W0, H0}, {W0 / 2, H0 / 2}} {
    p.pyramidLevels = {{4}, {4}};
    detector = std::make_unique<LinemodDetector>(p);
    memories[{0u, 4}] = filledMemories(W0, H0, 4, fineValue);
    memories[{1u, 4}] = filledMemories(W0 / 2, H0 / 2, 4, 0);
  }
  void hot(int c, int r, int value = 4) {
    memoryAt(memories[{1u, 4}], 2, sizes[1].x(), 4, 4 * c, 4 * r) =
        static_cast<unsigned char>(value);
  }
  std::vector<Match> run(const TemplatePyramid& pyramid, float threshold) const {
    return detector->matchTemplateRange(memories, sizes, "c", {pyramid}, threshold, 0, 1);
  }
  LinemodParameter p;
  std::unique_ptr<LinemodDetector> detector;
  std::vector<Eigen::Vector2i> sizes;
  LinearMemoryMap memories;
};

TEST(SimilarityMaps, RefinementWindowClamps) {
  // Level 0 box 16 x 16: max_x = W - 16 - 32.
  struct Case {
    int W0, H0, c, r, feature;
    Eigen::Vector2i refined;
  };
  const Case cases[] = {
      {160, 120, 0, 0, 0, {1, 1}},      // left and top: centred at 8 T = 32
      {160, 120, 10, 5, 0, {49, 9}},    // inside: centre 2 x + 1 = 83, 43
      {160, 120, 18, 13, 0, {81, 41}},  // right and bottom: centred at 112, 72
      // Both apply and the right clamp (24) wins over 8 T: the window's
      // origin is negative, the feature at the box's corner still inside.
      {72, 72, 0, 0, 15, {-7, -7}},
      {70, 70, 0, 0, 15, {-11, -11}},
  };
  for (const Case& k : cases) {
    TwoLevels levels(k.W0, k.H0);
    levels.hot(k.c, k.r);
    const std::vector<Match> matches =
        levels.run({singleFeature(16, 16, k.feature, k.feature), singleFeature(8, 8)}, 50.0f);
    ASSERT_EQ(matches.size(), 1u) << k.W0 << " " << k.c;
    EXPECT_EQ(matches[0].position, k.refined) << k.W0 << " " << k.c;
    EXPECT_EQ(matches[0].similarity, 100.0f);
  }
  // There a feature at the box's origin falls left of the level: no match.
  TwoLevels small(70, 70);
  small.hot(0, 0);
  EXPECT_TRUE(small.run({singleFeature(16, 16), singleFeature(8, 8)}, 50.0f).empty());
}

// Many candidates of one template are refined on the level's whole map:
// every candidate ends where it ends when refined alone on its window's map,
// with the same similarity, over random memories (ties included), windows
// inside the level and clamped at its borders, boxes from small to nearly
// the level's size.
TEST(SimilarityMaps, ManyCandidatesRefineAsAlone) {
  struct Case {
    int W0, H0, T, boxW, boxH;
  };
  const Case cases[] = {
      {160, 120, 4, 24, 20}, {160, 120, 8, 40, 32}, {96, 80, 4, 60, 44}, {64, 64, 4, 40, 40}};
  for (const Case& k : cases) {
    LinemodParameter p;
    p.pyramidLevels = {{k.T}, {4}};
    const LinemodDetector detector(p);
    LinearMemoryMap memories;
    memories[{0u, k.T}] = filledMemories(k.W0, k.H0, k.T, 0, 11u + static_cast<unsigned>(k.T));
    const std::vector<Eigen::Vector2i> sizes{{k.W0, k.H0}, {k.W0 / 2, k.H0 / 2}};
    const TemplatePyramid pyramid{randomTemplate(k.boxW, k.boxH, 40, 5u),
                                  randomTemplate(k.boxW / 2, k.boxH / 2, 20, 6u)};
    std::vector<Match> many;
    for (int y = 0; y < k.H0 / 2; y += 3)
      for (int x = 0; x < k.W0 / 2; x += 2) many.emplace_back(Eigen::Vector2i(x, y), 0.0f, "c", 0);
    const std::vector<Match> coarse = many;
    detector.refineCandidates(memories, sizes, 1, pyramid, many, 1.0f, 0.0f);
    ASSERT_EQ(many.size(), coarse.size()) << k.W0 << " T " << k.T;
    for (std::size_t i = 0; i < coarse.size(); ++i) {
      std::vector<Match> alone{coarse[i]};
      detector.refineCandidates(memories, sizes, 1, pyramid, alone, 1.0f, 0.0f);
      ASSERT_EQ(alone.size(), 1u);
      EXPECT_EQ(many[i].position, alone[0].position) << k.W0 << " T " << k.T << " at " << i;
      EXPECT_EQ(many[i].similarity, alone[0].similarity) << k.W0 << " T " << k.T << " at " << i;
    }
  }
}

TEST(SimilarityMaps, ThresholdsTiesAndMerging) {
  // Coarse: strictly above the threshold. Raw 3 of 4 is 75 %.
  for (const auto& [threshold, found] : {std::pair{75.0f, false}, std::pair{74.99f, true}}) {
    TwoLevels levels(160, 120);
    levels.hot(5, 5, 3);
    EXPECT_EQ(levels.run({singleFeature(16, 16), singleFeature(8, 8)}, threshold).size(),
              found ? 1u : 0u)
        << threshold;
  }
  // Refined: a candidate equal to the threshold stays.
  for (const auto& [threshold, found] : {std::pair{75.0f, true}, std::pair{75.01f, false}}) {
    TwoLevels levels(160, 120, 3);
    levels.hot(5, 5);
    const std::vector<Match> m =
        levels.run({singleFeature(16, 16), singleFeature(8, 8)}, threshold);
    ASSERT_EQ(m.size(), found ? 1u : 0u) << threshold;
    if (found) {
      EXPECT_EQ(m[0].similarity, 75.0f);
    }
  }
  // Ties in the window: the smaller row wins, then the smaller column. The
  // window of coarse cell (10, 5) starts at level-0 cell (12, 2).
  struct Tie {
    std::vector<std::pair<int, int>> cells;  // window cells (column, row) at 4
    Eigen::Vector2i position;
  };
  for (const Tie& tie : {Tie{{{5, 3}, {2, 4}}, {(12 + 5) * 4 + 1, (2 + 3) * 4 + 1}},
                         Tie{{{7, 6}, {3, 6}}, {(12 + 3) * 4 + 1, (2 + 6) * 4 + 1}}}) {
    TwoLevels levels(160, 120, 0);
    levels.hot(10, 5);
    for (const auto& [c, r] : tie.cells)
      memoryAt(levels.memories[{0u, 4}], 2, 160, 4, (12 + c) * 4, (2 + r) * 4) = 4;
    const std::vector<Match> m = levels.run({singleFeature(16, 16), singleFeature(8, 8)}, 50.0f);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].position, tie.position);
  }
  // Adjacent coarse candidates (windows from level-0 columns 12 and 14)
  // that refine to one position give one match; the rest come ordered by
  // x, then y.
  TwoLevels levels(160, 120, 0);
  for (int c : {10, 11}) levels.hot(c, 5);
  levels.hot(3, 12);                                                 // window (0, 10)
  memoryAt(levels.memories[{0u, 4}], 2, 160, 4, 20 * 4, 5 * 4) = 4;  // inside both windows
  memoryAt(levels.memories[{0u, 4}], 2, 160, 4, 4 * 4, 12 * 4) = 4;  // window of (3, 12)
  const std::vector<Match> m = levels.run({singleFeature(16, 16), singleFeature(8, 8)}, 50.0f);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].position, Eigen::Vector2i(17, 49));
  EXPECT_EQ(m[1].position, Eigen::Vector2i(81, 21));
  // No features at level 0: no best cell, similarity 0, no match.
  TwoLevels empty(160, 120);
  empty.hot(5, 5);
  Template none = singleFeature(16, 16);
  none.features.clear();
  EXPECT_TRUE(empty.run({none, singleFeature(8, 8)}, 50.0f).empty());
}

// 16383 features of 4 sum to 65532 and are matched; 16384 would wrap and
// are not, at the coarse level (no candidate) or a finer one (each
// candidate warned about and dropped). A largest response of 5 lowers the
// limit to 13107; responses of 0 (memories of zeros) have none.
TEST(SimilarityMaps, FeatureLimit) {
  struct Case {
    std::size_t coarse, fine;
    std::array<unsigned char, 4> responses;
    std::size_t matches;
    int warnings;
  };
  const Case cases[] = {
      {16383, 16383, {0, 0, 3, 4}, 1, 0}, {16384, 1, {0, 0, 3, 4}, 0, 1},
      {1, 16384, {0, 0, 3, 4}, 0, 1},     {13107, 13107, {0, 5, 3, 4}, 1, 0},
      {13108, 1, {0, 5, 3, 4}, 0, 1},     {70000, 70000, {0, 0, 0, 0}, 0, 0},
  };
  for (const Case& k : cases) {
    const bool zero = k.responses[3] == 0;
    TwoLevels levels(160, 120, zero ? 0 : 4);
    levels.p.responses = k.responses;
    levels.detector = std::make_unique<LinemodDetector>(levels.p);
    if (!zero) levels.hot(5, 5);
    std::vector<Match> m;
    const std::string log = zebtest::captureLog([&] {
      m = levels.run({singleFeature(16, 16, 0, 0, k.fine), singleFeature(8, 8, 0, 0, k.coarse)},
                     50.0f);
    });
    EXPECT_EQ(m.size(), k.matches) << k.coarse << " " << k.fine;
    if (k.matches) {
      EXPECT_EQ(m[0].similarity, 100.0f) << k.coarse;
    }
    std::size_t count = 0;
    for (std::size_t at = log.find("feature size too large"); at != std::string::npos;
         at = log.find("feature size too large", at + 1))
      ++count;
    EXPECT_EQ(count, static_cast<std::size_t>(k.warnings)) << k.coarse << " " << k.fine;
  }
}

TEST(SimilarityMaps, TemplateRanges) {
  TwoLevels levels(160, 120);
  levels.hot(5, 5);
  levels.hot(2, 7);
  const TemplatePyramid pyramid{singleFeature(16, 16), singleFeature(8, 8)};
  const std::vector<TemplatePyramid> templates(3, pyramid);
  auto ids = [&](int first, int last) {
    std::vector<int> out;
    for (const Match& m : levels.detector->matchTemplateRange(levels.memories, levels.sizes, "c",
                                                              templates, 50.0f, first, last))
      out.push_back(m.template_id * 1000 + m.position.x());
    return out;
  };
  EXPECT_EQ(ids(0, 3), (std::vector<int>{1, 9, 1001, 1009, 2001, 2009}));
  EXPECT_EQ(ids(2, 100), (std::vector<int>{2001, 2009}));
  EXPECT_TRUE(ids(2, 2).empty());
  EXPECT_TRUE(ids(3, 1).empty());
  // A pyramid with fewer levels than matched is skipped with a warning.
  const std::vector<TemplatePyramid> shallow{{singleFeature(16, 16)}};
  const std::string log = zebtest::captureLog([&] {
    EXPECT_TRUE(levels.detector
                    ->matchTemplateRange(levels.memories, levels.sizes, "c", shallow, 50.0f, 0, 1)
                    .empty());
  });
  EXPECT_THAT(log, HasSubstr("[warning]"));
}

}  // namespace
}  // namespace ZEBVision::Linemod
