#pragma once
// Pose hypotheses of CAD targets and their verification.
//
// A DetectionHypothesis is one pose of one target model, with the score of
// the match it came from (percent; the CAD tracker passes 1.0) and its image
// box (all zero for the tracker's). offsetPose is applied after pose by the
// users of a detection; it starts as the identity. Plain values, copied
// freely (the model is shared).
//
// DetectionVerifier::verify keeps the best of every group of overlapping
// hypotheses: non-maximum suppression of the boxes at an intersection over
// union of 0.2. One flag per hypothesis, in input order; a hypothesis alone
// is always kept. Stateless, any thread; nothing throws but allocation.

#include <array>
#include <memory>
#include <vector>

#include "ZEBVision/Geometry/SE3.h"
#include "ZEBVision/Image/ObjectModel.h"

namespace ZEBVision {

template <typename T>
struct DetectionHypothesis {
  DetectionHypothesis() = default;
  DetectionHypothesis(std::shared_ptr<const ObjectModel<float>> model, const SE3<T>& pose, T score,
                      const std::array<int, 4>& box)
      : model(std::move(model)), pose(pose), score(score), box(box) {}

  // offsetPose applied after pose.
  SE3<T> composedPose() const { return offsetPose * pose; }

  std::shared_ptr<const ObjectModel<float>> model;
  SE3<T> pose;
  SE3<T> offsetPose;
  T score = T(0);
  std::array<int, 4> box{};
  bool flag = false;
};

class DetectionVerifier {
 public:
  static constexpr float kOverlapThreshold = 0.2f;

  static std::vector<bool> verify(const std::vector<DetectionHypothesis<float>>& hypotheses);
  // Scores converted to float.
  static std::vector<bool> verify(const std::vector<DetectionHypothesis<double>>& hypotheses);
};

}  // namespace ZEBVision
