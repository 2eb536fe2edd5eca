#include "ZEBAPI/Private/Logger.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

namespace ZEBAPI {

namespace {
// Lines that a callback's own calls log go to the history only: a callback
// that reacts to every line by calling the library would otherwise recurse
// until the stack runs out.
thread_local bool tInCallback = false;
}  // namespace

std::string formatMessageRecord(const MessageRecord& record) {
  const char* letter = record.level == 1 ? "I" : record.level == 2 ? "W" : "E";
  return "[" + std::string(letter) + std::to_string(record.code) + "] [" + record.text + "]";
}

Logger& Logger::instance() {
  // Never destroyed: a facade or an image source may report at any point of
  // the process exit.
  static Logger* const logger = new Logger;
  return *logger;
}

Logger::Logger() {
  mSink = std::make_shared<spdlog::sinks::ostream_sink<std::mutex>>(mStream, false);
  // Not registered with spdlog, so global spdlog settings never reach it.
  mLogger = std::make_shared<spdlog::logger>("MORVA", mSink);
  mLogger->set_level(spdlog::level::info);
  mLogger->flush_on(spdlog::level::off);
  mLogger->set_pattern("[%n] [%l] %v");
}

Logger::~Logger() = default;

void Logger::log(const MessageRecord& record) { write(record.level, formatMessageRecord(record)); }

void Logger::registerCallback(QUORVIX::LOG::LogCallback callback) {
  std::lock_guard<std::mutex> lock(mMutex);
  mCallback = callback;
}

void Logger::clearHistory() {
  std::lock_guard<std::mutex> lock(mMutex);
  mHistory.clear();
}

void Logger::write(std::int32_t level, const std::string& message) {
  const spdlog::level::level_enum spdLevel = level == 1   ? spdlog::level::info
                                             : level == 2 ? spdlog::level::warn
                                                          : spdlog::level::err;
  std::string line;
  QUORVIX::LOG::LogCallback callback = nullptr;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    try {
      mLogger->log(spdLevel, spdlog::string_view_t(message));
      line = mStream.str();
    } catch (...) {
      // spdlog reports its own errors; a line must still reach the caller.
    }
    mStream.str(std::string());
    mStream.clear();
    if (line.empty()) return;

    mHistory.push_back(line);
    if (mHistory.size() > mHistoryLimit) mHistory.pop_front();
    callback = mCallback;
  }
  if (callback == nullptr || tInCallback) return;
  tInCallback = true;
  try {
    callback(line, static_cast<QUORVIX::LOG::LogLevel>(level));
  } catch (...) {
    // The caller's callback must not unwind through the library.
  }
  tInCallback = false;
}

std::string Logger::getLastMessage() const {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mHistory.empty()) return formatMessageRecord(MSG_NO_LOG_MESSAGE);
  return mHistory.back();
}

std::vector<std::string> Logger::getAllMessages() const {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mHistory.empty()) return {formatMessageRecord(MSG_NO_LOG_MESSAGE)};
  std::vector<std::string> lines;
  lines.reserve(mHistory.size());
  for (auto it = mHistory.rbegin(); it != mHistory.rend(); ++it) lines.push_back(*it);
  return lines;
}

}  // namespace ZEBAPI

namespace QUORVIX::LOG {

void registerLogCallbackFunction(LogCallback callback) {
  try {
    ZEBAPI::Logger::instance().registerCallback(callback);
  } catch (...) {
    // Only the logger's first construction can fail; there is nowhere to report it.
  }
}

std::string getLastLogMessage() {
  try {
    return ZEBAPI::Logger::instance().getLastMessage();
  } catch (...) {
    return {};
  }
}

std::vector<std::string> getAllLogMessages() {
  try {
    return ZEBAPI::Logger::instance().getAllMessages();
  } catch (...) {
    return {};
  }
}

}  // namespace QUORVIX::LOG
