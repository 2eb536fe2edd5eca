#pragma once
// The library's one logger of caller-facing messages.
//
// Each log call turns one MessageRecord (with its arguments) into the line
// "[MORVA] [info|warning|error] [<I|W|E><code>] [<text>]\n", appends it to a
// history of the last 100 lines and then calls the registered callback with
// the line and the record's level. Nothing is written anywhere else.
// Arguments are formatted by fmt's "{}" rules; a record logged without
// arguments keeps its "{}" marks, and a text that does not format with the
// given arguments is logged unformatted. Logging never throws.
// A mutex guards the history and the line being formatted, because
// getLastProcessedImage may report from another thread than the one driving
// the library; the callback runs on the logging thread with nothing held,
// and lines logged while it runs on that thread are not handed to it again.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "config/Format.h"
#include "ZEBAPI/Private/MessageRecord.h"
#include "ZEBAPI/Public/Log.h"

namespace spdlog {
class logger;
namespace sinks {
class sink;
}  // namespace sinks
}  // namespace spdlog

namespace ZEBAPI {

class Logger {
 public:
  static constexpr std::size_t kHistoryLimit = 100;

  // Made on first use, never destroyed.
  static Logger& instance();

  void log(const MessageRecord& record);

  template <typename... Args>
  void log(const MessageRecord& record, const Args&... args) {
    const std::string text = formatMessageRecord(record);
    std::string message;
    try {
      message = fmt::format(fmt::runtime(text), args...);
    } catch (...) {
      message = text;
    }
    write(record.level, message);
  }

  void registerCallback(QUORVIX::LOG::LogCallback callback);
  void clearHistory();
  std::string getLastMessage() const;
  // Newest first.
  std::vector<std::string> getAllMessages() const;

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  Logger();
  ~Logger();
  void write(std::int32_t level, const std::string& message);

  mutable std::mutex mMutex;
  QUORVIX::LOG::LogCallback mCallback = nullptr;
  std::deque<std::string> mHistory;
  std::size_t mHistoryLimit = kHistoryLimit;
  std::ostringstream mStream;
  std::shared_ptr<spdlog::sinks::sink> mSink;
  std::shared_ptr<spdlog::logger> mLogger;
};

}  // namespace ZEBAPI
