#include "ZEBSDK/SLAM/Relocalizer/RelocalizerNode.h"

#include <exception>

#include "config/Logger.h"
#include "config/Profiler.h"

namespace ZEBSDK::SLAM {

RelocalizerNode::CornerDetector::CornerDetector(std::uint64_t expectedCorners,
                                                std::int32_t gridColumns, std::int32_t gridRows,
                                                std::uint8_t minCornerDistance)
    : mExtractor(std::make_unique<ZEBVision::MultiScaleCornerExtractor>()) {
  mExtractor->gridCols = gridColumns;
  mExtractor->gridRows = gridRows;
  mExtractor->expectedCorners = expectedCorners;
  mExtractor->minCornerDistance = static_cast<std::int8_t>(minCornerDistance);
}

const std::vector<ZEBVision::MultiScaleCornerExtractor::Corner>&
RelocalizerNode::CornerDetector::run(const ZEBVision::GrayImagePyramid&, std::uint8_t) {
  return mNone;
}

RelocalizerNode::RelocalizerNode(const std::string& name, bool runOnBackground,
                                 const SLAMNodeParameters& parameters)
    : ProcessNode<SLAMFrameState>(name, runOnBackground) {
  mParameters.copyValuesFrom(parameters);
}

RelocalizerNode::~RelocalizerNode() { stop(); }

void RelocalizerNode::initialize() { mLastMessage = "SLAM Relocalizer is initializing."; }

void RelocalizerNode::process() {
  try {
    mLastMessage = "SLAM Relocalizer is running.";
  } catch (const std::exception& e) {
    ZEBVision::log(5, "SLAM Relocalizer failed: {}", e.what());
  }
}

void RelocalizerNode::relocalizeByCoarseToFineMethod(std::map<std::string, std::shared_ptr<Map>>&) {}

std::vector<KeyframeVote> RelocalizerNode::queryKeyframeIndex(
    const KeyframeIndex&, const std::vector<Keyframe::Keypoint>&, std::uint8_t) {
  return {};
}

std::size_t RelocalizerNode::chooseKeyframe(const std::vector<KeyframeVote>&) { return 0; }

std::vector<RelocalizationMatch> RelocalizerNode::matchObservations(
    const std::vector<Keyframe::Keypoint>&, const std::vector<RelocalizationEntry>&) {
  return {};
}

}  // namespace ZEBSDK::SLAM
