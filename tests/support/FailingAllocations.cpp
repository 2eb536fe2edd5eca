/*
 * Replaces the program's global operator new and delete so that a test can make chosen allocations
 * throw std::bad_alloc. The new forms all go through allocate, which, while a FailingAllocations
 * object lives, takes one unit of its grant per matching allocation and fails once the grant is
 * used up. The counters are shared by the whole process, so only one such object may live at a
 * time.
 */
#include "tests/support/FailingAllocations.h"

#include <omp.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "config/WorkerPool.h"

namespace zebtest {
namespace {

std::atomic<int> gWhere{-1};  // -1 while unarmed
std::atomic<std::int64_t> gGranted{0};
std::int64_t gGrant = 0;
std::atomic<std::int64_t> gFailed{0};
thread_local bool tArmingThread = false;

// ParallelRegions picks by place, on whichever thread, the arming one included; any other value
// picks by thread, all but the arming one. The acquire load pairs with the release store in the
// constructor, so a thread that sees it armed also sees the new grant.
bool applies() {
  const int where = gWhere.load(std::memory_order_acquire);
  if (where < 0) return false;
  if (where == static_cast<int>(FailingAllocations::Where::ParallelRegions))
    return omp_get_level() > 0 || ZEBVision::WorkerPool::insideLoop();
  return !tArmingThread;
}

void* allocate(std::size_t size, std::size_t alignment) {
  // fetch_sub returns the value before the subtraction: with a grant of 3, calls see 3, 2, 1 and
  // pass, and the fourth sees 0 and throws. applies comes first so that other allocations use up
  // nothing.
  if (applies() && gGranted.fetch_sub(1) <= 0) {
    gFailed.fetch_add(1);
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which operator new must not.
  if (size == 0) size = 1;
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else {
    // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 become 128.
    const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
    p = std::aligned_alloc(alignment, rounded);
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

FailingAllocations::FailingAllocations(Where where, std::int64_t grant) {
  tArmingThread = true;
  gFailed.store(0);
  gGrant = grant;
  gGranted.store(grant);
  gWhere.store(static_cast<int>(where), std::memory_order_release);
}

// Must run on the arming thread, since tArmingThread is cleared only for the calling one.
FailingAllocations::~FailingAllocations() {
  gWhere.store(-1, std::memory_order_release);
  tArmingThread = false;
}

std::int64_t FailingAllocations::failed() const { return gFailed.load(); }

// Includes the failed ones: a grant of 3 and four matching allocations leave -1, and 3 - (-1) = 4.
std::int64_t FailingAllocations::counted() const { return gGrant - gGranted.load(); }

}  // namespace zebtest

void* operator new(std::size_t size) { return zebtest::allocate(size, 0); }
void* operator new[](std::size_t size) { return zebtest::allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) {
  return zebtest::allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return zebtest::allocate(size, static_cast<std::size_t>(a));
}
// Memory from malloc and from aligned_alloc is released alike with free, so size and alignment can
// be ignored.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
// The no-throw forms too, so that no allocation meets a release of another
// allocator (sanitizers check that).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // The function is noexcept, so an exception leaving it would end the program; failure becomes
  // null instead.
  try {
    return zebtest::allocate(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return zebtest::allocate(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return zebtest::allocate(size, static_cast<std::size_t>(a));
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return zebtest::allocate(size, static_cast<std::size_t>(a));
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
