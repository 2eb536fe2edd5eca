#pragma once
// A parallel loop on a few threads of its own and the caller's. Indices are
// handed out one at a time (like a dynamic schedule of 1). Between loops the
// workers sleep on a condition variable: OpenMP's idle workers spin for
// milliseconds after every region, which takes the cores from whatever the
// caller does next (on software OpenGL, the rasteriser's threads).
//
// run(count, body) calls body(i) for every i in [0, count) and returns once
// every call has returned. Bodies must not throw (wrap them in
// ParallelFailure). A pool of one thread, or a loop of one index, runs on the
// caller alone. One run() at a time; the destructor joins the workers.
// insideLoop() is true on a thread while it runs a body of some pool's loop.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ZEBVision {

class WorkerPool {
 public:
  // `threads` counts the caller; values below 1 count as 1.
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void run(int count, const std::function<void(int)>& body);
  int threads() const { return static_cast<int>(mWorkers.size()) + 1; }
  static bool insideLoop();

 private:
  void work();
  void workerLoop();

  std::vector<std::thread> mWorkers;
  std::mutex mMutex;
  std::condition_variable mStart;
  std::condition_variable mFinished;
  std::uint64_t mGeneration = 0;
  int mBusy = 0;
  bool mStop = false;
  const std::function<void(int)>* mBody = nullptr;
  int mCount = 0;
  int mNext = 0;
};

}  // namespace ZEBVision
