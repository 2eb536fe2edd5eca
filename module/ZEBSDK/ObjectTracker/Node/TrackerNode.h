#pragma once
// Follows the targets from frame to frame on the walk thread. Acts once per
// new frame id and stores one tracker record per frame. No tracker of any
// kind is built yet: initialize() succeeds and the records report no target.

#include <memory>
#include <string>

#include "ZEBSDK/Graph/ProcessNode.h"
#include "ZEBSDK/Records/TargetFrameState.h"

class FrameworkConfiguration;

namespace ZEBSDK {

class Relocator;

class TrackerNode : public ProcessNode<TargetFrameState> {
 public:
  TrackerNode(const std::string& name, bool runOnBackground,
              FrameworkConfiguration* configuration);
  ~TrackerNode() override;

  bool checkPrecondition() override;
  void process() override;

  virtual bool initialize();

  void setRelocator(std::shared_ptr<Relocator> relocator) { mRelocator = std::move(relocator); }
  const std::shared_ptr<Relocator>& relocator() const { return mRelocator; }

 protected:
  TaggedId mFrameId = TaggedId::none();
  TrackerNodeData mOutput;
  std::shared_ptr<Relocator> mRelocator;
  FrameworkConfiguration* mConfiguration = nullptr;
};

}  // namespace ZEBSDK
