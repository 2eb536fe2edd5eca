#pragma once
// An exception that leaves an OpenMP region ends the process (the runtime
// calls std::terminate), so a failed allocation in a worker would take the
// caller's application down. Each worker runs its body through `run`, which
// keeps the first exception of the region; the caller calls `rethrow` after
// the region, where the exception reaches the usual handlers. Bodies after a
// failure still run; the region's results are then not to be used.
//
// Thread-safe: `run` from any thread of the region, `rethrow` after it.

#include <exception>
#include <mutex>

namespace ZEBVision {

class ParallelFailure {
 public:
  template <typename Body>
  void run(Body&& body) noexcept {
    try {
      body();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mMutex);
      if (!mFirst) mFirst = std::current_exception();
    }
  }

  // Throws the first exception a body threw, if any.
  void rethrow() {
    if (mFirst) std::rethrow_exception(mFirst);
  }

 private:
  std::mutex mMutex;
  std::exception_ptr mFirst;
};

}  // namespace ZEBVision
