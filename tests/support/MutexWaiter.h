#pragma once
// Whether another thread waits to lock a mutex that the caller holds.
//
// glibc marks a held mutex as contended (lock word 2) before a thread that
// finds it held goes to sleep on it, so a test that holds a mutex learns
// exactly when the thread under test has reached it, without sleeping for a
// guessed time. glibc only (Debian's); a normal (non-recursive) mutex.

#include <mutex>

namespace zebtest {

inline bool hasWaiter(std::mutex& mutex) {
  return __atomic_load_n(&mutex.native_handle()->__data.__lock, __ATOMIC_ACQUIRE) == 2;
}

}  // namespace zebtest
