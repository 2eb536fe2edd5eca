#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "ZEBVision/Detection/LinemodDetector.h"
#include "tests/support/GradientTwins.h"
#include "tests/support/ImageTestHelpers.h"

namespace ZEBVision::Linemod {
namespace {

// Orientation images: each pixel one bit or none, as the pyramid makes them.
GrayImage randomOrientations(int w, int h, unsigned seed, int emptyEvery = 3) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> label(0, 7);
  GrayImage q(ImageSize{w, h});
  for (int i = 0; i < w * h; ++i)
    q.data()[i][0] = static_cast<unsigned char>(i % emptyEvery == 0 ? 1 << label(rng) : 0);
  return q;
}

void expectSameBytes(const GrayImage& a, const GrayImage& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      ASSERT_EQ(a(x, y)[0], b(x, y)[0]) << what << " at " << x << "," << y;
}

TEST(LinearMemories, SpreadingWindows) {
  GrayImage single(ImageSize{30, 25});
  single(10, 10)[0] = 0x08;
  // T = 4 and T = 5 both spread over 5 x 5.
  for (int T : {4, 5}) {
    const GrayImage spread = spreadOrientations(single, T);
    for (int y = 0; y < 25; ++y)
      for (int x = 0; x < 30; ++x)
        EXPECT_EQ(spread(x, y)[0], x >= 8 && x <= 12 && y >= 8 && y <= 12 ? 0x08 : 0) << T;
  }
  // T = 1 leaves the image as it is; a corner ORs only what lies inside.
  const GrayImage q = randomOrientations(13, 7, 1, 1);
  expectSameBytes(spreadOrientations(q, 1), q, "T 1");
  const GrayImage spread = spreadOrientations(q, 8);
  unsigned char corner = 0;
  for (int y = 0; y <= 4; ++y)
    for (int x = 0; x <= 4; ++x) corner |= q(x, y)[0];
  EXPECT_EQ(spread(0, 0)[0], corner);
}

// Widths 1..70 cover every tail of the 32-byte ORs; 650 wide with T = 20
// gives rows of 641 bytes at offsets of +-9.
TEST(LinearMemories, SpreadingEqualsScalarTwin) {
  for (int w = 1; w <= 70; ++w)
    for (int T : {1, 4, 8, 20}) {
      const GrayImage q = randomOrientations(w, 9, static_cast<unsigned>(w * T), 7);
      expectSameBytes(spreadOrientations(q, T), zebtest::spreadTwin(q, T),
                      std::to_string(w) + " T " + std::to_string(T));
    }
  const GrayImage wide = randomOrientations(650, 30, 4, 97);
  expectSameBytes(spreadOrientations(wide, 20), zebtest::spreadTwin(wide, 20), "650 wide");
}

TEST(LinearMemories, ResponseMaps) {
  const LinemodDetector detector{LinemodParameter()};
  // Spread bytes of one label o, and of labels o and o + 2.
  GrayImage spread(ImageSize{16, 1});
  for (int o = 0; o < 8; ++o) {
    spread.data()[o][0] = static_cast<unsigned char>(1 << o);
    spread.data()[8 + o][0] = static_cast<unsigned char>((1 << o) | (1 << ((o + 2) % 8)));
  }
  const std::array<GrayImage, 8> maps = detector.buildResponseMaps(spread);
  for (int o = 0; o < 8; ++o)
    for (int label = 0; label < 8; ++label) {
      const int d = std::min(std::abs(o - label), 8 - std::abs(o - label));
      EXPECT_EQ(maps[label].data()[o][0], d == 0 ? 4 : d == 1 ? 3 : 0);
      const bool pair = label == o || label == (o + 2) % 8;
      const bool between = label == (o + 1) % 8;
      const int expected = pair                                             ? 4
                           : between                                        ? 3
                           : (label == (o + 7) % 8 || label == (o + 3) % 8) ? 3
                                                                            : 0;
      EXPECT_EQ(maps[label].data()[8 + o][0], expected) << o << " " << label;
    }
  // Every byte value on every tail of the 32-byte step, images under 16
  // pixels included.
  for (int n = 0; n <= 300; n += (n < 70 ? 1 : 37)) {
    GrayImage s(ImageSize{n, 1});
    for (int i = 0; i < n; ++i) s.data()[i][0] = static_cast<unsigned char>(i * 7 + n);
    const std::array<GrayImage, 8> m = detector.buildResponseMaps(s);
    for (int o = 0; o < 8; ++o) {
      ASSERT_EQ(m[o].size(), s.size());
      for (int i = 0; i < n; ++i)
        ASSERT_EQ(m[o].data()[i][0],
                  zebtest::responseTwin(detector.responseTable.data(), o, s.data()[i][0]))
            << n << " " << i;
    }
  }
  const GrayImage zero(ImageSize{5, 3});
  for (const GrayImage& map : detector.buildResponseMaps(zero))
    for (int i = 0; i < 15; ++i) EXPECT_EQ(map.data()[i][0], 0);
}

TEST(LinearMemories, Linearisation) {
  const LinemodDetector detector{LinemodParameter()};
  GrayImage map(ImageSize{4, 4});
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) map(x, y)[0] = static_cast<unsigned char>(10 * x + y);
  const GrayImage memory = detector.linearizeResponseMap(map, 2);
  ASSERT_EQ(memory.size(), (ImageSize{4, 4}));
  const int rows[4][4][2] = {{{0, 0}, {2, 0}, {0, 2}, {2, 2}},
                             {{1, 0}, {3, 0}, {1, 2}, {3, 2}},
                             {{0, 1}, {2, 1}, {0, 3}, {2, 3}},
                             {{1, 1}, {3, 1}, {1, 3}, {3, 3}}};
  for (int r = 0; r < 4; ++r)
    for (int e = 0; e < 4; ++e)
      EXPECT_EQ(memory(e, r)[0], 10 * rows[r][e][0] + rows[r][e][1]) << r << "," << e;

  const GrayImage single = detector.linearizeResponseMap(map, 1);
  ASSERT_EQ(single.size(), (ImageSize{16, 1}));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(single.data()[i][0], map.data()[i][0]);

  struct Size {
    int w, h, T, rows, entries;
  };
  for (const Size& s : {Size{640, 480, 20, 400, 768}, Size{650, 490, 20, 400, 768},
                        Size{640, 480, 4, 16, 19200}, Size{0, 0, 8, 64, 0}, Size{7, 3, 4, 16, 0}}) {
    const GrayImage m = detector.linearizeResponseMap(GrayImage(ImageSize{s.w, s.h}), s.T);
    EXPECT_EQ(m.size(), (ImageSize{s.entries, s.rows})) << s.w << "x" << s.h << " T " << s.T;
  }
}

// The task's memories equal the response maps of the spread image,
// linearised one by one: over sizes that are and are not multiples of T, and
// runs of entries of every length around the 32-byte step.
TEST(LinearMemories, TaskEqualsSpreadMappedAndLinearised) {
  const LinemodDetector detector{LinemodParameter()};
  for (int T : {1, 3, 4, 8, 20})
    for (int w : {1, 2, 3, 17, 31, 32, 33, 63, 64, 65, 97, 130, 161})
      for (int h : {1, 7, 24, 41}) {
        const GrayImage q = randomOrientations(w, h, static_cast<unsigned>(w * h + T), 5);
        LinearMemoryMap memories;
        std::mutex mutex;
        detector.computeLinearMemories(T, 2, q, mutex, memories);
        ASSERT_EQ(memories.size(), 1u);
        const std::array<GrayImage, 8> maps = detector.buildResponseMaps(zebtest::spreadTwin(q, T));
        const LinearMemorySet& set = memories.at({2u, T});
        for (int o = 0; o < 8; ++o)
          expectSameBytes(set[o], detector.linearizeResponseMap(maps[o], T),
                          std::to_string(w) + "x" + std::to_string(h) + " T " + std::to_string(T));
      }
  // 650 wide: the ORs along rows at offsets of +-9 cover 641 bytes.
  const GrayImage wide = randomOrientations(650, 45, 4, 97);
  LinearMemoryMap memories;
  std::mutex mutex;
  detector.computeLinearMemories(20, 0, wide, mutex, memories);
  const std::array<GrayImage, 8> maps = detector.buildResponseMaps(zebtest::spreadTwin(wide, 20));
  for (int o = 0; o < 8; ++o)
    expectSameBytes(memories.at({0u, 20})[o], detector.linearizeResponseMap(maps[o], 20),
                    "650 wide");
}

// Tasks of one level store under their own keys; a repeated T is one entry.
TEST(LinearMemories, TasksOfALevelShareTheMap) {
  const LinemodDetector detector{LinemodParameter()};
  const GrayImage q = randomOrientations(67, 45, 9, 5);
  LinearMemoryMap memories;
  std::mutex mutex;
  std::vector<std::thread> tasks;
  for (int T : {4, 8, 20, 8})
    tasks.emplace_back([&, T] { detector.computeLinearMemories(T, 1, q, mutex, memories); });
  for (std::thread& task : tasks) task.join();
  ASSERT_EQ(memories.size(), 3u);
  for (int T : {4, 8, 20}) {
    LinearMemoryMap alone;
    detector.computeLinearMemories(T, 1, q, mutex, alone);
    for (int o = 0; o < 8; ++o)
      expectSameBytes(memories.at({1u, T})[o], alone.at({1u, T})[o], "T " + std::to_string(T));
  }
  // A second frame writes over the buffers the map alone holds, and leaves
  // those that someone else still reads.
  const GrayImage next = randomOrientations(67, 45, 10, 5);
  const GrayImage held = memories.at({1u, 8})[3];
  const GrayImage heldBefore = held.clone();
  const auto* reused = memories.at({1u, 8})[0].buffer().get();
  detector.computeLinearMemories(8, 1, next, mutex, memories);
  LinearMemoryMap fresh;
  detector.computeLinearMemories(8, 1, next, mutex, fresh);
  EXPECT_EQ(memories.at({1u, 8})[0].buffer().get(), reused);
  EXPECT_NE(memories.at({1u, 8})[3].buffer().get(), held.buffer().get());
  expectSameBytes(held, heldBefore, "held");
  for (int o = 0; o < 8; ++o)
    expectSameBytes(memories.at({1u, 8})[o], fresh.at({1u, 8})[o], "second frame");
  // An empty level gives T * T rows without entries.
  detector.computeLinearMemories(4, 0, GrayImage(), mutex, memories);
  for (const GrayImage& memory : memories.at({0u, 4})) EXPECT_EQ(memory.size(), (ImageSize{0, 16}));
}

}  // namespace
}  // namespace ZEBVision::Linemod
