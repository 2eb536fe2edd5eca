/*
 * Both verify overloads pass through one template that splits the hypotheses into parallel lists
 * of boxes and scores for non-maximum suppression.
 */
#include "ZEBVision/Detection/Verification/DetectionVerifier.h"

#include <cstdint>

#include "ZEBVision/Detection/Verification/DetectionUtilities.h"
#include "config/Logger.h"
#include "config/Profiler.h"

namespace ZEBVision {
namespace {

template <typename T>
std::vector<bool> verifyHypotheses(const std::vector<DetectionHypothesis<T>>& hypotheses) {
  ZEB_PROFILE_BLOCK("verify");
  ZEB_PROFILE_VALUE("number of hypotheses", static_cast<std::uint32_t>(hypotheses.size()));
  log(2, "Verifying {} hypotheses.", hypotheses.size());
  std::vector<DetectionBox<int>> boxes;
  std::vector<float> scores;
  boxes.reserve(hypotheses.size());
  scores.reserve(hypotheses.size());
  // Nothing may be skipped here: the returned flags are matched to hypotheses by index.
  for (const DetectionHypothesis<T>& h : hypotheses) {
    boxes.push_back(h.box);
    // Two double scores can become equal as floats; the stable sort then ranks the earlier
    // hypothesis first, so it survives an overlap.
    scores.push_back(static_cast<float>(h.score));
  }
  return nonMaximumSuppression(boxes, scores, DetectionVerifier::kOverlapThreshold);
}

}  // namespace

std::vector<bool> DetectionVerifier::verify(
    const std::vector<DetectionHypothesis<float>>& hypotheses) {
  return verifyHypotheses(hypotheses);
}

std::vector<bool> DetectionVerifier::verify(
    const std::vector<DetectionHypothesis<double>>& hypotheses) {
  return verifyHypotheses(hypotheses);
}

}  // namespace ZEBVision
