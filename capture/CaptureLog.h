#pragma once
// The USB capture layer's own printf-style log.
//
// LOG drops a message whose level is above the current level (initially 5)
// before formatting it. Levels 2, 3, 6, 7 and 8 carry the 7-character
// prefixes "[CRIT] ", "[ERR ] ", "[INFO] ", "[DBG ] " and "[VERB] "; the text
// is cut to 1016 characters. With a custom function installed, the function
// gets the level and the text without prefix; otherwise the whole line goes to
// stderr as it is (messages carry their own line ends).
// LOG may run on any thread at once, so an installed function must be
// thread-safe; the level and the function are read atomically.

#include <cstdint>

using CaptureLogFunction = void (*)(std::uint32_t level, const char* text);

void LOG(std::uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void setLogLevel(std::uint32_t level);
std::uint32_t getLogLevel();
// nullptr restores the standard error stream.
void installCustomLogFunction(CaptureLogFunction function);
