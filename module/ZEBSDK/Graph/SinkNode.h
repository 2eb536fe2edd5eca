#pragma once
// A node that collects one record per frame in memory and writes them all to
// a file once, through writeCsv(), when its framework is destroyed.

#include <list>
#include <string>

#include "ZEBSDK/Graph/BaseNode.h"

namespace ZEBSDK {

template <typename State, typename Data>
class SinkNode : public BaseNode {
 public:
  using FrameState = State;
  using Record = Data;

  SinkNode(const std::string& name, bool runOnBackground) : BaseNode(name, runOnBackground) {}

  virtual void writeCsv() = 0;

  void setFrameState(State* state) { mFrameState = state; }
  const std::list<Data>& collected() const { return mCollected; }

 protected:
  std::list<Data> mCollected;
  State* mFrameState = nullptr;
};

}  // namespace ZEBSDK
