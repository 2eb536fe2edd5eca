// Preloaded (LD_PRELOAD) under zeb_result_trace: the random device gives the
// same numbers in every run, so that two builds of the library can be
// compared frame by frame although their random sampling seeds itself from
// the device. Not linked into anything.
#include <cstdint>
#include <random>

namespace std {

unsigned int random_device::_M_getval() {
  // Per thread, so that threads drawing in varying order still get fixed values.
  thread_local std::uint64_t counter = 0;
  // splitmix64 of a counter: distinct, well-mixed values.
  std::uint64_t z = (++counter) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<unsigned int>(z ^ (z >> 31));
}

}  // namespace std
