#include "ZEBSDK/SLAM/Relocalizer/RelocalizerNode.h"

namespace ZEBSDK::SLAM {

RelocalizerNode::RelocalizerNode(const std::string& name, bool runOnBackground,
                                 const SLAMNodeParameters& parameters)
    : ProcessNode<SLAMFrameState>(name, runOnBackground) {
  mParameters.copyValuesFrom(parameters);
}

RelocalizerNode::~RelocalizerNode() { stop(); }

}  // namespace ZEBSDK::SLAM
