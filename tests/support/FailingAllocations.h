#pragma once
// Makes allocations fail on purpose, to show that a failure on a worker
// thread reaches the caller as std::bad_alloc instead of ending the process.
// Linking this replaces the global operator new and delete of the test
// program (with malloc and free); unarmed, they behave as usual.
//
// While a `FailingAllocations` lives, the allocations made where it applies
// are counted and the one numbered `grant` (from 0) and every later one throw
// std::bad_alloc. Allocations elsewhere are never touched. One at a time.

#include <cstdint>
#include <new>
#include <thread>

namespace zebtest {

class FailingAllocations {
 public:
  enum class Where {
    ParallelRegions,  // any thread inside an OpenMP parallel region (also a team of one) or a
                      // WorkerPool loop
    OtherThreads,     // any thread but the one that made this object
  };
  FailingAllocations(Where where, std::int64_t grant);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  // Allocations refused so far.
  std::int64_t failed() const;
  // Allocations made where it applies so far, the refused ones included.
  std::int64_t counted() const;
};

// Runs `body` on a thread of its own, where failures armed for other threads
// apply; true when it threw std::bad_alloc.
template <typename Body>
bool refusedOnOtherThread(Body&& body) {
  bool refused = false;
  std::thread([&] {
    try {
      body();
    } catch (const std::bad_alloc&) {
      refused = true;
    }
  }).join();
  return refused;
}

}  // namespace zebtest
