#include "ZEBSDK/Graph/BaseNode.h"

namespace ZEBSDK {

BaseNode::BaseNode(const std::string& name, bool runOnBackground)
    : mName(name), mRunOnBackground(runOnBackground) {
  if (mRunOnBackground) {
    mRunning.store(true);
    mThread = std::thread(&BaseNode::nodeThreadLoop, this);
  }
}

BaseNode::~BaseNode() {
  if (mThread.joinable()) {
    stop();
    mThread.join();
  }
}

bool BaseNode::handOver() {
  std::unique_lock<std::mutex> lock(mMutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  mDataReady.store(true);
  mCondition.notify_one();
  return true;
}

void BaseNode::stop() {
  mRunning.store(false);
  std::lock_guard<std::mutex> lock(mMutex);
  mDataReady.store(true);
  mCondition.notify_one();
}

void BaseNode::nodeThreadLoop() {
  // Until the first hand-over only base members are touched and nothing
  // virtual is called, so the derived constructors may still be running.
  while (mRunning.load()) {
    std::unique_lock<std::mutex> lock(mMutex);
    mCondition.wait(lock, [this] { return mDataReady.load(); });
    if (!mRunning.load()) return;
    process();
    mDataReady.store(false);
  }
}

}  // namespace ZEBSDK
