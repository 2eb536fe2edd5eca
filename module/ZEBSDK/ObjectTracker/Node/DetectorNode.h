#pragma once
// Finds targets in a frame; may run on its own thread ("Detect.ThreadedMode").
//
// checkPrecondition() (walk thread) claims a new frame id: false while the
// node is busy or for the id it took last; otherwise it sets the busy flag,
// records the id and clears the output. process() (node thread or walk
// thread) stores one detector record under the claimed id. releaseClaim()
// clears the busy flag: the graph core calls it after every process() and
// when a hand-over missed; the busy flag orders the two threads.
// No detector of any kind is built yet: initalize() gives none of them
// targets (so it succeeds only in the map-target tracker mode) and the
// stored records report no target.

#include <atomic>
#include <memory>
#include <string>

#include "ZEBSDK/Graph/ProcessNode.h"
#include "ZEBSDK/Records/TargetFrameState.h"

class FrameworkConfiguration;

namespace ZEBSDK {

class Relocator;

class DetectorNode : public ProcessNode<TargetFrameState> {
 public:
  DetectorNode(const std::string& name, bool runOnBackground,
               FrameworkConfiguration* configuration);
  ~DetectorNode() override;

  bool checkPrecondition() override;
  void process() override;
  void releaseClaim() override { mBusy.store(false); }

  virtual bool initalize();

  void setRelocator(std::shared_ptr<Relocator> relocator) { mRelocator = std::move(relocator); }
  const std::shared_ptr<Relocator>& relocator() const { return mRelocator; }
  bool isBusy() const { return mBusy.load(); }

 protected:
  TaggedId mFrameId = TaggedId::none();
  DetectorNodeData mOutput;
  std::atomic<bool> mBusy{false};
  std::shared_ptr<Relocator> mRelocator;
  FrameworkConfiguration* mConfiguration = nullptr;
};

}  // namespace ZEBSDK
