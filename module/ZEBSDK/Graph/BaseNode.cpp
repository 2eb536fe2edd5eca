#include "ZEBSDK/Graph/BaseNode.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "config/Logger.h"

namespace ZEBSDK {
namespace {

std::string typeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace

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

void BaseNode::runProcess() {
  struct ClaimRelease {
    BaseNode& node;
    ~ClaimRelease() { node.releaseClaim(); }
  } release{*this};
  process();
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

void BaseNode::reportFailure(const std::type_info* type, const char* what) noexcept {
  // Short of memory, naming the kind or logging may fail: the kind is marked
  // as reported only once its line is out, so a later failure tries again.
  try {
    const std::string kind = type != nullptr ? typeName(*type) : "unknown exception";
    if (mReportedFailures.count(kind) != 0) return;
    ZEBVision::log(5, "Node {} failed ({}): {}; later failures of this kind are not logged", mName,
                   kind, what);
    mReportedFailures.insert(kind);
  } catch (...) {
  }
}

void BaseNode::reportCurrentException() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    reportFailure(&typeid(e), e.what());
  } catch (...) {
    reportFailure(nullptr, "no description");
  }
}

namespace {
thread_local bool tNodeThread = false;
}  // namespace

bool BaseNode::onNodeThread() noexcept { return tNodeThread; }

void BaseNode::nodeThreadLoop() {
  tNodeThread = true;
  // Until the first hand-over only base members are touched and nothing
  // virtual is called, so the derived constructors may still be running.
  while (mRunning.load()) {
    std::unique_lock<std::mutex> lock(mMutex);
    mCondition.wait(lock, [this] {
      if (mDataReady.load()) return true;
      mWaits.fetch_add(1);
      return false;
    });
    if (!mRunning.load()) return;
    // Nothing above this thread could handle the exception: the node drops
    // the frame and waits for the next one.
    try {
      runProcess();
    } catch (...) {
      reportCurrentException();
    }
    mDataReady.store(false);
  }
}

}  // namespace ZEBSDK
