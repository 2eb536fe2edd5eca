/*
 * Shares one loop at a time between the workers and the caller. When workers are needed, run()
 * publishes the body, count and a new generation under mMutex, then draws indices from mNext
 * alongside them. It returns once mBusy shows that every worker has checked out, even one that got
 * no index.
 */
#include "config/WorkerPool.h"

#include <algorithm>

namespace ZEBVision {
namespace {

// A depth, not a flag, so that the end of a nested loop leaves the outer body still inside.
thread_local int tLoopDepth = 0;

struct InsideLoop {
  InsideLoop() { ++tLoopDepth; }
  ~InsideLoop() { --tLoopDepth; }
};

}  // namespace

WorkerPool::WorkerPool(int threads) {
  const int workers = std::max(threads, 1) - 1;
  mWorkers.reserve(static_cast<std::size_t>(workers));
  for (int i = 0; i < workers; ++i) mWorkers.emplace_back([this] { workerLoop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStop = true;
  }
  mStart.notify_all();
  for (std::thread& worker : mWorkers) worker.join();
}

bool WorkerPool::insideLoop() { return tLoopDepth > 0; }

void WorkerPool::run(int count, const std::function<void(int)>& body) {
  if (count <= 0) return;
  if (mWorkers.empty() || count == 1) {
    InsideLoop inside;
    for (int i = 0; i < count; ++i) body(i);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mBody = &body;
    mCount = count;
    mNext = 0;
    mBusy = static_cast<int>(mWorkers.size());
    ++mGeneration;
  }
  mStart.notify_all();
  work();
  std::unique_lock<std::mutex> lock(mMutex);
  // Every worker leaves the loop before `body` goes out of scope.
  mFinished.wait(lock, [this] { return mBusy == 0; });
  mBody = nullptr;
}

void WorkerPool::work() {
  InsideLoop inside;
  for (;;) {
    int i = 0;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mNext >= mCount) return;
      // Only the draw is locked, so bodies can run in parallel.
      i = mNext++;
    }
    (*mBody)(i);
  }
}

void WorkerPool::workerLoop() {
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mMutex);
      // Comparing generations lets a worker that missed the notification still take up the loop,
      // and sends a spurious wake-up back to sleep.
      mStart.wait(lock, [&] { return mStop || mGeneration != seen; });
      if (mStop) return;
      seen = mGeneration;
    }
    work();
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      last = --mBusy == 0;
    }
    if (last) mFinished.notify_one();
  }
}

}  // namespace ZEBVision
