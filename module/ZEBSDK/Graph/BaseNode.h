#pragma once
// A named unit of per-frame work in a pipeline.
//
// A foreground node (runOnBackground false) has its process() called by the
// thread that walks the graph. A background node owns a thread, started in
// the constructor, that waits for a hand-over and then calls process() with
// the node's mutex held; the hand-over carries no data, the node reads the
// frame state itself.
//   handOver(): try-lock without waiting; a busy node misses the frame
//     (false) and nothing is queued. Several hand-overs before the thread
//     wakes give one process() call.
//   stop(): running false, then under the mutex (waiting for a process()
//     call to finish) wake the thread, which ends without another process().
//     Idempotent; a stopped node is never restarted.
// Every process() call goes through runProcess(), which gives back the
// frame claim (releaseClaim()) when process() returns or throws, so a node
// never has to release it on each of its own exits.
// On the node's thread an exception from process() is caught and logged,
// once per kind of failure (its exception type), and the thread goes on
// waiting for frames; on the walking thread it reaches the walk's caller.
// The owner stops a background node before deleting it, so that the derived
// part is not torn down under a running process(); the destructor stops an
// unstopped node as a last resort and then joins, so it never hangs.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>

namespace ZEBSDK {

class BaseNode {
 public:
  BaseNode(const std::string& name, bool runOnBackground);
  BaseNode(const BaseNode&) = delete;
  BaseNode& operator=(const BaseNode&) = delete;
  virtual ~BaseNode();

  virtual void process() = 0;
  // Whether the node has work for the current frame; called by the walk only.
  virtual bool checkPrecondition() { return true; }
  // Gives back what checkPrecondition() claimed, so that the node accepts a
  // later frame: called after every process() (also one that threw) and by
  // the walk when the hand-over missed the frame. Must not throw.
  virtual void releaseClaim() {}

  // process(), then releaseClaim() however process() ends.
  void runProcess();
  bool handOver();
  void stop();

  const std::string& name() const { return mName; }
  bool runsOnBackground() const { return mRunOnBackground; }
  bool isActive() const { return mActive; }
  void setActive(bool active) { mActive = active; }
  bool isRunning() const { return mRunning.load(); }
  // How many times the node's thread has started to wait for a hand-over.
  std::uint64_t waitCount() const { return mWaits.load(); }
  // Whether the calling thread is a node's own thread. Such a thread holds
  // its node's mutex while it processes, so it can neither stop nor join its
  // node: the exit-time teardown asks before stopping anything.
  static bool onNodeThread() noexcept;

 protected:
  // Held by the node's thread for each whole process() call.
  std::mutex mMutex;

  // Inside a catch handler: logs the exception being handled, once per kind
  // of exception for this node (a failure that repeats every frame would
  // flood the log). Throws nothing. Called by one thread at a time.
  void reportCurrentException() noexcept;

 private:
  void nodeThreadLoop();
  void reportFailure(const std::type_info* type, const char* what) noexcept;

  std::string mName;
  bool mActive = true;  // written and read by the walking thread only
  const bool mRunOnBackground;
  std::condition_variable mCondition;
  std::atomic<bool> mRunning{true};
  std::atomic<bool> mDataReady{false};
  std::atomic<std::uint64_t> mWaits{0};
  std::set<std::string> mReportedFailures;  // node thread only
  std::thread mThread;
};

}  // namespace ZEBSDK
