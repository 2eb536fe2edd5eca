/*
 * Keeps one stdout spdlog logger per thread id in a mutex-guarded map, made on first use and
 * reused afterwards. A message's numeric level is translated first, so an unknown level returns
 * before the map is touched; otherwise the calling thread's logger is looked up or built, then
 * written to.
 */
#include "config/Logger.h"

#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace ZEBVision {
namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::thread::id, std::shared_ptr<spdlog::logger>> loggers;
};

Registry& registry() {
  // Never destroyed: threads may still log while statics are torn down.
  static auto* instance = new Registry;
  return *instance;
}

}  // namespace

std::shared_ptr<spdlog::logger> threadLogger(const std::string& name) {
  const auto id = std::this_thread::get_id();
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  if (auto it = reg.loggers.find(id); it != reg.loggers.end()) return it->second;

  std::ostringstream registered;
  registered << name << id;
  // stdout_logger_st throws when its name is already registered, so a logger that spdlog holds
  // under this name and id has to leave its registry first.
  spdlog::drop(registered.str());
  auto logger = spdlog::stdout_logger_st(registered.str());
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "[%l]%$[" + name + "][%v]", spdlog::pattern_time_type::local, "\n"));
  reg.loggers.emplace(id, logger);
  return logger;
}

namespace detail {
bool toSpdlogLevel(LogLevel level, spdlog::level::level_enum& out) {
  switch (level) {
    case 1:
      out = spdlog::level::trace;
      return true;
    case 2:
      out = spdlog::level::debug;
      return true;
    case 3:
      out = spdlog::level::info;
      return true;
    case 4:
      out = spdlog::level::warn;
      return true;
    case 5:
      out = spdlog::level::err;
      return true;
    default:
      return false;
  }
}
}  // namespace detail

void logMessage(LogLevel level, const std::string& text) {
  spdlog::level::level_enum spdLevel;
  if (!detail::toSpdlogLevel(level, spdLevel)) return;
  // The string-view overload takes the text as the finished message, so braces in it need no
  // escaping.
  threadLogger("ZEBVision")->log(spdLevel, spdlog::string_view_t(text));
}

}  // namespace ZEBVision
