#pragma once
// Waits for a condition that another thread makes true.
//
// Polls until the condition holds and returns true. `guard` only ends a wait
// that would otherwise hang (a fault, then false): it lies far above any wait
// of a working run, also on a busy machine under a sanitizer, so that no
// verdict hangs on the clock.

#include <chrono>
#include <thread>

namespace zebtest {

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds guard = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zebtest
