#pragma once
// The calling thread's Mersenne-Twister engine of one purpose (Tag): made on
// its first use in the thread, from `seed` when given, else from the random
// device, whose value is passed to `onDrawnSeed` (when set) so that a run
// can be repeated. A seed given later on the same thread has no effect. The
// engine lives as long as its thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <random>

namespace ZEBVision {

template <typename Tag>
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
      if (onDrawnSeed != nullptr) onDrawnSeed(value);
    }
    engine = std::make_unique<std::mt19937>(value);
  }
  return *engine;
}

}  // namespace ZEBVision
