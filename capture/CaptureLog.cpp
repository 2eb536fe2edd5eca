/*
 * Formats each message into a stack buffer and passes it to the installed function or stderr, with
 * level and function kept in atomics so threads share no lock.
 */
#include "capture/CaptureLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<std::uint32_t> gLogLevel{5};
std::atomic<CaptureLogFunction> gLogFunction{nullptr};

constexpr std::size_t kLineSize = 1024;
constexpr std::size_t kPrefixSize = 7;
// Prefix, text and terminator fill the line exactly: 7 + 1016 + 1 = 1024.
constexpr std::size_t kMaxText = 1016;

const char* prefixFor(std::uint32_t level) {
  switch (level) {
    case 2:
      return "[CRIT] ";
    case 3:
      return "[ERR ] ";
    case 6:
      return "[INFO] ";
    case 7:
      return "[DBG ] ";
    case 8:
      return "[VERB] ";
    // Other levels, such as the warnings at 4, go out without a prefix.
    default:
      return nullptr;
  }
}

}  // namespace

void LOG(std::uint32_t level, const char* format, ...) {
  if (level > gLogLevel.load(std::memory_order_relaxed) || format == nullptr) return;
  char line[kLineSize];
  const char* prefix = prefixFor(level);
  std::size_t offset = 0;
  if (prefix != nullptr) {
    std::memcpy(line, prefix, kPrefixSize);
    offset = kPrefixSize;
  }
  va_list args;
  va_start(args, format);
  std::vsnprintf(line + offset, kMaxText + 1, format, args);
  va_end(args);

  // Loaded once into a local, so a concurrent reset to nullptr cannot slip in between test and
  // call.
  if (CaptureLogFunction function = gLogFunction.load()) {
    function(level, line + offset);
  } else {
    std::fputs(line, stderr);
  }
}

void setLogLevel(std::uint32_t level) { gLogLevel.store(level, std::memory_order_relaxed); }

std::uint32_t getLogLevel() { return gLogLevel.load(std::memory_order_relaxed); }

void installCustomLogFunction(CaptureLogFunction function) { gLogFunction.store(function); }
