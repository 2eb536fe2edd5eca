#pragma once
// Named profiler blocks. They compile to nothing unless the build defines
// ZEB_WITH_EASY_PROFILER and links easy_profiler.

#if defined(ZEB_WITH_EASY_PROFILER)
#include <easy/profiler.h>
#define ZEB_PROFILE_BLOCK(name) EASY_BLOCK(name)
#define ZEB_PROFILE_FUNCTION() EASY_FUNCTION()
#define ZEB_PROFILE_THREAD(name) EASY_THREAD(name)
#define ZEB_PROFILE_VALUE(name, value) EASY_VALUE(name, value)
#else
#define ZEB_PROFILE_BLOCK(name) \
  do {                          \
  } while (false)
#define ZEB_PROFILE_FUNCTION() \
  do {                         \
  } while (false)
#define ZEB_PROFILE_THREAD(name) \
  do {                           \
  } while (false)
#define ZEB_PROFILE_VALUE(name, value) \
  do {                                 \
  } while (false)
#endif
