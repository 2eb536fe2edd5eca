/*
 * Checks the detector's response table, the warning logged for unusual response values, and the
 * trainer's template store. Each table case builds a detector inside a log capture and then probes
 * single bytes of its table. The store test covers a detector fresh from its constructor, then
 * fills a trainer's maps by hand, without any rendering, to exercise the look-ups and their
 * misses.
 */
#include "ZEBVision/Detection/LinemodDetector.h"

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"

namespace ZEBVision::Linemod {
namespace {

TEST(LinemodDetector, ResponseTable) {
  struct Case {
    std::array<unsigned char, 4> responses;
    const char* warning;
    // The index is the first label times 32, plus 16 for the half holding labels 4 to 7, plus a
    // four-bit set of labels. So 3 * 32 + 16 + 0b1001 = 121 asks label 3 about labels 4 and 7.
    std::vector<std::pair<int, int>> entries;  // (byte index, value)
  };
  const Case cases[] = {
      {{0, 0, 3, 4},
       "",
       {{0 * 32 + 1, 4},            // label 0 against label 0
        {0 * 32 + 2, 3},            // against label 1
        {0 * 32 + 16 + 1, 0},       // against label 4, perpendicular
        {1 * 32 + 16 + 2, 0},       // label 1 against label 5
        {0 * 32 + 0, 0},            // an empty nibble
        {7 * 32 + 1, 3},            // label 7 against label 0, across the wrap
        {3 * 32 + 16 + 0b1001, 3},  // label 3 against labels 4 and 7: the nearest decides
        {2 * 32 + 0b1010, 3}}},     // label 2 against labels 1 and 3
      {{0, 5, 3, 4},
       "[warning][ZEBVision][Please check response values : 0, 5, 3, 4]\n",
       {{0 * 32 + 4, 5},         // label 0 against label 2: distance 2
        {0 * 32 + 4 + 1, 4},     // ... unless label 0 is there too
        {0 * 32 + 8, 0},         // distance 3
        {0 * 32 + 16 + 8, 3}}},  // label 7: distance 1
  };
  for (const Case& c : cases) {
    LinemodParameter p;
    p.responses = c.responses;
    std::unique_ptr<LinemodDetector> detector;
    // The whole captured log is compared, so an empty `warning` also requires that construction
    // logs nothing.
    EXPECT_EQ(zebtest::captureLog([&] { detector = std::make_unique<LinemodDetector>(p); }),
              c.warning);
    for (const auto& [index, value] : c.entries)
      EXPECT_EQ(detector->responseTable[static_cast<std::size_t>(index)], value) << index;
  }
  // With the defaults a single label answers 4 to itself, 3 to its two
  // neighbours and 0 to the rest.
  const LinemodDetector detector{LinemodParameter()};
  for (int o = 0; o < 8; ++o)
    for (int l = 0; l < 8; ++l) {
      // Labels lie on a circle of eight: 7 and 0 differ by 7, but min(7, 1) makes them neighbours.
      const int diff = std::abs(o - l), d = std::min(diff, 8 - diff);
      const int byte = o * 32 + (l / 4) * 16 + (1 << (l % 4));
      EXPECT_EQ(detector.responseTable[static_cast<std::size_t>(byte)], d == 0   ? 4
                                                                        : d == 1 ? 3
                                                                                 : 0);
    }
}

TEST(LinemodDetector, ConstructionCopiesOptionsAndStartsWithEmptyStore) {
  LinemodParameter p;
  p.matching_threshold = 75.0f;
  p.pyramidLevels = {{5}};
  const LinemodDetector detector(p);
  EXPECT_EQ(detector.parameter.matching_threshold, 75.0f);
  ASSERT_NE(detector.trainer, nullptr);
  EXPECT_EQ(detector.trainer->parameter.pyramidLevels, p.pyramidLevels);
  EXPECT_TRUE(detector.trainer->templates.empty());
  EXPECT_EQ(detector.trainer->getNumTemplates(), 0u);
  EXPECT_TRUE(detector.trainer->getClassIds().empty());
  EXPECT_TRUE(detector.trainer->getTemplates("box", 0).empty());
  EXPECT_TRUE(detector.trainer->cameras.empty());

  LinemodTrainer trainer(p);
  // Two levels per pyramid let a hit, with size 2, be told from the empty pyramid a miss returns.
  // The single "cup" pyramid has no levels yet still counts as a template.
  trainer.templates["box"].resize(2, TemplatePyramid(2));
  trainer.templates["cup"].resize(1);
  EXPECT_EQ(trainer.getTemplates("box", 1).size(), 2u);
  // These are the ids just outside the valid range 0 to 1.
  for (int id : {-1, 2}) EXPECT_TRUE(trainer.getTemplates("box", id).empty()) << id;
  EXPECT_EQ(trainer.getNumTemplates("box"), 2u);
  EXPECT_EQ(trainer.getNumTemplates("pan"), 0u);
  EXPECT_EQ(trainer.getNumTemplates(), 3u);
  EXPECT_EQ(trainer.getClassIds(), (std::vector<std::string>{"box", "cup"}));
  trainer.cameras["box"] = CameraIntrinsics::fromPinhole(640, 480, 500.0f, 510.0f, 320.0f, 240.0f);
  ASSERT_TRUE(trainer.getTrainingCamera("box"));
  EXPECT_EQ(trainer.getTrainingCamera("box")->fy, 510.0f);
  EXPECT_FALSE(trainer.getTrainingCamera("cup"));
}

}  // namespace
}  // namespace ZEBVision::Linemod
