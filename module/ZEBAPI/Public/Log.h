#pragma once
// Messages of the library.
//
// Every message the library reports is one line
//   "[MORVA] [<info|warning|error>] [<I|W|E><code>] [<text>]\n"
// kept in a history of the last 100 lines and handed, with its level, to the
// registered callback on the thread that made the call, after the line is in
// the history. Lines logged before a callback is registered are not replayed.
// The callback may call the library: the lines those calls log go to the
// history only, not to the callback again, and a TrackingFramework destroyed
// in it resets the state once the call that logged the line has returned.
// None of these functions needs a TrackingFramework, none throws, and the
// library must be driven from one thread at a time.

#include <cstdint>
#include <string>
#include <vector>

#include "Export.h"

namespace QUORVIX {
namespace LOG {

enum LogLevel : std::int32_t { INFO = 1, WARNING = 2, ERROR = 3 };

using LogCallback = void (*)(const std::string& line, LogLevel level);

// Replaces any earlier callback; nullptr switches callbacks off.
QUORVIX_API void registerLogCallbackFunction(LogCallback callback);

// The newest line, or "[I10000] [No log message available yet]" when the
// history is empty.
QUORVIX_API std::string getLastLogMessage();

// All kept lines, newest first; with an empty history the single element
// "[I10000] [No log message available yet]".
QUORVIX_API std::vector<std::string> getAllLogMessages();

}  // namespace LOG
}  // namespace QUORVIX
