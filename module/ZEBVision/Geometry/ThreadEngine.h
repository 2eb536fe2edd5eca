#pragma once
// One Mersenne-Twister engine per thread and purpose (any tag type). The
// first call on a thread makes it from `seed` or, without one, from the
// random device, whose drawn value is then handed to `onDrawnSeed` (for the
// caller's log line). Later calls on that thread go on with the same engine
// whatever seed they give; it ends with the thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <random>

namespace ZEBVision {

template <typename Purpose>
std::mt19937& threadEngine(const std::optional<std::uint32_t>& seed,
                           void (*onDrawnSeed)(std::uint32_t) = nullptr) {
  thread_local std::unique_ptr<std::mt19937> engine;
  if (!engine) {
    std::uint32_t value;
    if (seed) {
      value = *seed;
    } else {
      std::random_device device("default");
      value = device();
      if (onDrawnSeed) onDrawnSeed(value);
    }
    engine = std::make_unique<std::mt19937>(value);
  }
  return *engine;
}

}  // namespace ZEBVision
