#include "ZEBSDK/ObjectTracker/Framework/FrameworkHolder.h"

#include <utility>

#include "ZEBSDK/ObjectTracker/Framework/ObjectTrackerFramework.h"
#include "ZEBSDK/SLAM/SLAMFramework.h"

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
  // Statics are destroyed in reverse order of construction: reaching the SLAM
  // slot first keeps it alive while the holder's framework is destroyed.
  static SLAMFrameworkSlot& slot = slamFrameworkSlot();
  static FrameworkHolder holder;
  (void)slot;
  return holder;
}

}  // namespace ZEBSDK
