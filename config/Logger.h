#pragma once
// Per-thread console loggers of the vision layer.
//
// Each thread gets its own single-threaded stdout spdlog logger on first use;
// lines read "[level][name][message]". Levels: 1 trace, 2 debug, 3 info,
// 4 warning, 5 error; any other value logs nothing and makes no logger.
// Formatting errors are caught by spdlog and never leave the call.

#include <memory>
#include <string>
#include <utility>

#include <spdlog/logger.h>

#include "config/Format.h"

namespace ZEBVision {

using LogLevel = int;

// The calling thread's logger; `name` is used only when the logger is made.
std::shared_ptr<spdlog::logger> threadLogger(const std::string& name);

namespace detail {
// Maps 1..5 onto spdlog levels; false for levels that log nothing.
bool toSpdlogLevel(LogLevel level, spdlog::level::level_enum& out);
}  // namespace detail

template <typename... Args>
void log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
  spdlog::level::level_enum spdLevel;
  if (!detail::toSpdlogLevel(level, spdLevel)) return;
  threadLogger("ZEBVision")->log(spdLevel, format, std::forward<Args>(args)...);
}

// Writes `text` unchanged: no format processing.
void logMessage(LogLevel level, const std::string& text);

}  // namespace ZEBVision
