/*
 * Pins down how overlapping detections are thinned out and how a position is computed from a pair
 * of bounding boxes. The suppression tests build hypotheses from plain boxes and scores and
 * compare the returned keep flags position by position, first through DetectionVerifier::verify
 * and then through nonMaximumSuppression with an explicit threshold. The remaining tests check
 * translationFromBoundingBox against hand-worked numbers and the order in which a hypothesis
 * composes its two poses.
 */
#include "ZEBVision/Detection/Verification/DetectionVerifier.h"

#include <gtest/gtest.h>

#include "ZEBVision/Detection/Verification/DetectionUtilities.h"

namespace ZEBVision {
namespace {

using Box = std::array<int, 4>;

// Box i is paired with score i, so `scores` needs at least as many entries as `boxes`. Boxes read
// as x, y, width, height; the null first argument and default pose serve because these cases
// differ only in boxes and scores.
std::vector<DetectionHypothesis<float>> hypothesesOf(const std::vector<Box>& boxes,
                                                     const std::vector<float>& scores) {
  std::vector<DetectionHypothesis<float>> list;
  for (std::size_t i = 0; i < boxes.size(); ++i)
    list.emplace_back(nullptr, SE3<float>{}, scores[i], boxes[i]);
  return list;
}

TEST(DetectionVerifier, KeepsTheBestOfEveryOverlappingGroup) {
  // kept[i] is the expected flag of boxes[i]: the result stays in input order and is not sorted by
  // score.
  const struct {
    const char* what;
    std::vector<Box> boxes;
    std::vector<float> scores;
    std::vector<bool> kept;
  } cases[] = {
      {"empty list", {}, {}, {}},
      {"a single box, even the tracker's all-zero one", {{0, 0, 0, 0}}, {1.0f}, {true}},
      {"IoU 50 / 150 = 0.333 drops the lower score",
       {{0, 0, 10, 10}, {5, 0, 10, 10}},
       {70.0f, 80.0f},
       {false, true}},
      {"IoU 20 / 180 = 0.111 keeps both", {{0, 0, 10, 10}, {8, 0, 10, 10}}, {70, 80}, {true, true}},
      {"touching boxes keep both", {{0, 0, 10, 10}, {10, 0, 10, 10}}, {70, 80}, {true, true}},
      {"equal scores: the smaller index survives",
       {{5, 0, 10, 10}, {0, 0, 10, 10}},
       {75, 75},
       {true, false}},
      // b is dropped by a, so c (overlapping b only) stays.
      {"a dropped box drops nothing",
       {{0, 0, 10, 10}, {5, 0, 10, 10}, {10, 0, 10, 10}},
       {90, 80, 70},
       {true, false, true}},
      {"two empty boxes (no union) keep both", {{3, 3, 0, 0}, {3, 3, 0, 0}}, {2, 1}, {true, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectionVerifier::verify(hypothesesOf(c.boxes, c.scores)), c.kept) << c.what;
    // The double overload converts the scores and agrees.
    std::vector<DetectionHypothesis<double>> doubles;
    // The scores used are small whole numbers, exact in both float and double, so the conversion
    // changes neither their order nor their ties.
    for (std::size_t i = 0; i < c.boxes.size(); ++i)
      doubles.emplace_back(nullptr, SE3<double>{}, double(c.scores[i]), c.boxes[i]);
    EXPECT_EQ(DetectionVerifier::verify(doubles), c.kept) << c.what;
  }
}

TEST(DetectionVerifier, SuppressionThresholdIsExclusiveAndBoxesOfEveryScalarAgree) {
  // IoU exactly 40 / 160 = 0.25: "greater than" suppresses, equality does not.
  const std::vector<float> scores = {2.0f, 1.0f};
  // The overlap is 50 / 150 = 0.333, below the 0.5 threshold, so both stay.
  EXPECT_EQ(nonMaximumSuppression<int>({{0, 0, 10, 10}, {5, 0, 10, 10}}, scores, 0.5f),
            (std::vector<bool>{true, true}));
  EXPECT_EQ(nonMaximumSuppression<double>({{0, 0, 10, 10}, {6, 0, 10, 10}}, scores, 0.25f),
            (std::vector<bool>{true, true}));
  // The same boxes with the threshold just under their 0.25 overlap: now the lower score goes.
  EXPECT_EQ(nonMaximumSuppression<double>({{0, 0, 10, 10}, {6, 0, 10, 10}}, scores, 0.24f),
            (std::vector<bool>{true, false}));
  EXPECT_EQ(nonMaximumSuppression<float>({{0, 0, 10, 10}, {5, 0, 10, 10}}, scores, 0.3f),
            (std::vector<bool>{true, false}));
  // Highest score first, equal scores in index order: the 3s at 1 and 3 come before the 1s at 0
  // and 2.
  EXPECT_EQ(argsortByScore({1.0f, 3.0f, 1.0f, 3.0f}), (std::vector<std::size_t>{1, 3, 0, 2}));
}

TEST(DetectionVerifier, TranslationFromBoxes) {
  using V2 = Eigen::Vector2f;
  const V2 c(320.0f, 240.0f);
  // Equal boxes: z scales with the focal lengths; equal centres give x = y = 0.
  Eigen::Vector3f t = translationFromBoundingBox<float>({300, 220, 40, 30}, {300, 220, 40, 30}, c,
                                                        c, 0.5f, 600.0f, 900.0f);
  // 0.5 * 900 / 600 = 0.75: the second focal length over the first scales the distance.
  EXPECT_FLOAT_EQ(t.z(), 0.75f);
  EXPECT_FLOAT_EQ(t.x(), 0.0f);
  EXPECT_FLOAT_EQ(t.y(), 0.0f);
  // A 40 x 30 template trained at (300, 220), found at (100, 50).
  t = translationFromBoundingBox<float>({300, 220, 40, 30}, {100, 50, 40, 30}, c, c, 0.5f, 600.0f,
                                        600.0f);
  EXPECT_FLOAT_EQ(t.z(), 0.5f);
  // Box centres move from (320, 235) to (120, 65). Taken relative to the principal point, the
  // shift is -200 in x and (65 - 240) - (235 - 240) = -170 in y, which depth over focal length
  // turns into a distance.
  EXPECT_FLOAT_EQ(t.x(), -200.0f * 0.5f / 600.0f);
  EXPECT_FLOAT_EQ(t.y(), -170.0f * 0.5f / 600.0f);
  // Half the diagonal: twice as far; principal points count separately.
  const Eigen::Vector3d d =
      translationFromBoundingBox<double>({0, 0, 40, 30}, {10, 10, 20, 15}, Eigen::Vector2d(20, 15),
                                         Eigen::Vector2d(10, 5), 0.5f, 500.0, 500.0);
  // The diagonals are 50 and 25, so z = 0.5 * 50 / 25.
  EXPECT_DOUBLE_EQ(d.z(), 1.0);
  // Each centre is measured from its own principal point: the found box is at 20 - 10 = 10, the
  // template at 20 - 20 = 0, giving x = 10 / 500 = 0.02.
  EXPECT_DOUBLE_EQ(d.x(), ((20.0 - 10.0) - (20.0 - 20.0)) * 1.0 / 500.0);
  EXPECT_DOUBLE_EQ(d.y(), ((17.5 - 5.0) - (15.0 - 15.0)) * 1.0 / 500.0);
}

TEST(DetectionVerifier, HypothesisStartsUnflaggedWithIdentityOffset) {
  const Eigen::Quaternionf q(Eigen::AngleAxisf(0.3f, Eigen::Vector3f::UnitY()));
  DetectionHypothesis<float> h(nullptr, SE3<float>(q, Eigen::Vector3f(1, 2, 3)), 80.0f,
                               {1, 2, 3, 4});
  EXPECT_FALSE(h.flag);
  // Eigen stores quaternion coefficients as x, y, z, w, so this is the identity.
  EXPECT_TRUE(h.offsetPose.rotation.coeffs().isApprox(Eigen::Vector4f(0, 0, 0, 1)));
  EXPECT_TRUE(h.offsetPose.translation.isZero());
  h.offsetPose = SE3<float>(Eigen::Quaternionf(Eigen::AngleAxisf(0.5f, Eigen::Vector3f::UnitZ())),
                            Eigen::Vector3f(0, 0, 1));
  const SE3<float> composed = h.composedPose();
  const Eigen::Vector3f p(0.1f, 0.2f, 0.3f);
  // The pose acts first and the offset second. The two rotations use different axes and do not
  // commute, so composing them the other way round would fail here.
  EXPECT_TRUE((composed.rotation * p + composed.translation)
                  .isApprox(h.offsetPose.rotation * (q * p + h.pose.translation) +
                            h.offsetPose.translation));
}

}  // namespace
}  // namespace ZEBVision
