#include "config/WorkerPool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ZEBVision::WorkerPool;

// Every index runs once per loop, over many loops of one pool (a lost
// wake-up would hang or skip indices), for pools and loops of several sizes.
TEST(WorkerPoolTest, RunsEveryIndexOnceInEveryLoop) {
  for (const int threads : {0, 1, 2, 4}) {
    WorkerPool pool(threads);
    EXPECT_EQ(pool.threads(), std::max(threads, 1));
    for (const int count : {0, 1, 3, 16, 100}) {
      for (int loop = 0; loop < 200; ++loop) {
        std::vector<std::atomic<int>> calls(static_cast<std::size_t>(count));
        std::atomic<int> outside{0};
        pool.run(count, [&](int i) {
          if (!WorkerPool::insideLoop()) outside.fetch_add(1);
          calls[static_cast<std::size_t>(i)].fetch_add(1);
        });
        for (int i = 0; i < count; ++i)
          ASSERT_EQ(calls[static_cast<std::size_t>(i)].load(), 1)
              << threads << " threads, " << count << " indices, loop " << loop << ", index " << i;
        EXPECT_EQ(outside.load(), 0);
      }
    }
    EXPECT_FALSE(WorkerPool::insideLoop());
  }
}

// The bodies of one loop run at the same time on as many threads as the pool
// has: each waits until all have started (it would time out on fewer).
TEST(WorkerPoolTest, RunsTheBodiesOfALoopAtOnce) {
  constexpr int kThreads = 4;
  WorkerPool pool(kThreads);
  std::mutex mutex;
  std::condition_variable allStarted;
  int started = 0;
  std::set<std::thread::id> ids;
  std::atomic<int> timedOut{0};
  pool.run(kThreads, [&](int) {
    std::unique_lock<std::mutex> lock(mutex);
    ids.insert(std::this_thread::get_id());
    if (++started == kThreads) allStarted.notify_all();
    if (!allStarted.wait_for(lock, std::chrono::seconds(20), [&] { return started == kThreads; }))
      timedOut.fetch_add(1);
  });
  EXPECT_EQ(timedOut.load(), 0);
  EXPECT_EQ(ids.size(), std::size_t(kThreads));
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 1u);
}

}  // namespace
