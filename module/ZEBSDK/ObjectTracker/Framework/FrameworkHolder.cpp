#include "ZEBSDK/ObjectTracker/Framework/FrameworkHolder.h"

#include <cstdlib>
#include <utility>

#include "ZEBSDK/Graph/BaseNode.h"
#include "ZEBSDK/ObjectTracker/Framework/ObjectTrackerFramework.h"
#include "ZEBSDK/SLAM/Framework/SLAMFramework.h"

namespace ZEBSDK {

FrameworkHolder::~FrameworkHolder() { reset(); }

void FrameworkHolder::reset(ObjectTrackerFramework* framework) {
  // Taken out first: the destructor's release() must find the slot empty.
  ObjectTrackerFramework* old = std::exchange(mFramework, nullptr);
  if (old != framework) delete old;
  mFramework = framework;
}

void FrameworkHolder::release(const ObjectTrackerFramework* framework) {
  if (mFramework == framework) mFramework = nullptr;
}

FrameworkHolder& frameworkHolder() {
  // Never destroyed, so that it answers at any point of the exit. The held
  // framework goes in an exit handler registered after the SLAM slot was
  // made: handlers and static destructors run in the reverse order of their
  // registration, so the slot still exists while the framework is destroyed.
  static FrameworkHolder& holder = []() -> FrameworkHolder& {
    slamFrameworkSlot();
    auto* made = new FrameworkHolder;
    std::atexit([] {
      // A node's thread ends the process when the OpenMP runtime cannot
      // start a worker for it; stopping the nodes from there would wait for
      // that thread's own lock for ever. The process ends without them.
      if (!BaseNode::onNodeThread()) frameworkHolder().reset();
    });
    return *made;
  }();
  return holder;
}

}  // namespace ZEBSDK
