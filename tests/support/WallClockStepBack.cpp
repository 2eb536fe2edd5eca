// Preloaded (LD_PRELOAD) under a program to test: from its second reading on,
// every reading of the wall clock is an hour earlier than the one before, as
// if the clock were set back between any two readings (by hand, or by a time
// service correcting it). Other clocks are left alone. Not linked into
// anything.
#include <dlfcn.h>
#include <time.h>

#include <atomic>

namespace {

using ClockGetTime = int (*)(clockid_t, timespec*);

ClockGetTime realClockGetTime() {
  static const ClockGetTime real =
      reinterpret_cast<ClockGetTime>(dlsym(RTLD_NEXT, "clock_gettime"));
  return real;
}

std::atomic<long> readings{0};

}  // namespace

extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t id, timespec* ts) {
  const ClockGetTime real = realClockGetTime();
  if (real == nullptr) return -1;
  const int result = real(id, ts);
  if (result == 0 && id == CLOCK_REALTIME) ts->tv_sec -= 3600 * readings.fetch_add(1);
  return result;
}
