#pragma once
// The process-wide owner of the one ObjectTrackerFramework.
//
// reset() deletes the held framework (if any) and holds the given one;
// release() forgets the given framework without deleting it (the framework's
// destructor calls it, so a framework deleted directly is never deleted
// twice). The process-wide holder is never destroyed; an exit handler
// deletes what it holds while the SLAM framework slot, which the framework's
// destructor uses, still exists. Caller's thread only.

namespace ZEBSDK {

class ObjectTrackerFramework;

class FrameworkHolder {
 public:
  FrameworkHolder() = default;
  FrameworkHolder(const FrameworkHolder&) = delete;
  FrameworkHolder& operator=(const FrameworkHolder&) = delete;
  ~FrameworkHolder();

  ObjectTrackerFramework* get() const { return mFramework; }
  void reset(ObjectTrackerFramework* framework = nullptr);
  void release(const ObjectTrackerFramework* framework);

 private:
  ObjectTrackerFramework* mFramework = nullptr;
};

FrameworkHolder& frameworkHolder();

}  // namespace ZEBSDK
