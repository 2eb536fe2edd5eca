#pragma once
// A node bound to its pipeline's shared frame state. The framework assigns
// the (non-owned) frame state right after building the node and keeps it
// alive for the node's whole life.

#include <string>

#include "ZEBSDK/Graph/BaseNode.h"

namespace ZEBSDK {

template <typename State>
class ProcessNode : public BaseNode {
 public:
  using FrameState = State;

  ProcessNode(const std::string& name, bool runOnBackground) : BaseNode(name, runOnBackground) {}

  void setFrameState(State* state) { mFrameState = state; }
  State* frameState() const { return mFrameState; }

 protected:
  State* mFrameState = nullptr;
};

}  // namespace ZEBSDK
