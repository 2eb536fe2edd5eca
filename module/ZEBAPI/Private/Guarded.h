#pragma once
// The one guard of every exported call: the call's body runs inside it, and
// an exception from below becomes the call's failure value and one logged
// record, so that nothing thrown crosses the library boundary.
//
// guarded(failure, body, record, args...) logs `record` with `args`;
// guarded(failure, body) and guarded(body) (no result) log an internal error
// naming the exception. Logging never throws out of the guard either.
//
// A log callback runs inside the call that logged, so a call it makes into
// the library nests in that call; LibraryCall counts them per thread, so that
// whatever would pull the state from under the outer call waits for it.

#include <exception>
#include <string>

#include "ZEBAPI/Private/Logger.h"
#include "ZEBAPI/Private/MessageRecord.h"

namespace ZEBAPI {

class LibraryCall {
 public:
  LibraryCall() noexcept { ++tDepth; }
  ~LibraryCall() {
    if (--tDepth > 0 || tDeferred == nullptr) return;
    void (*action)() noexcept = tDeferred;
    tDeferred = nullptr;
    action();
  }
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;

  // Whether an exported call runs on this thread: the caller is a callback.
  static bool running() noexcept { return tDepth > 0; }
  // Runs `action` when the outermost call of this thread returns; a later
  // deferral replaces an earlier one.
  static void deferToOutermost(void (*action)() noexcept) noexcept { tDeferred = action; }
  static void dropDeferred() noexcept { tDeferred = nullptr; }

 private:
  static inline thread_local int tDepth = 0;
  static inline thread_local void (*tDeferred)() noexcept = nullptr;
};

template <typename... Args>
void logFailure(const MessageRecord& record, const Args&... args) noexcept {
  try {
    Logger::instance().log(record, args...);
  } catch (...) {
  }
}

inline void logInternalError(const char* what) noexcept {
  try {
    Logger::instance().log(MSG_INTERNAL_ERROR, std::string(what));
  } catch (...) {
  }
}

template <typename R, typename Body, typename... Args>
R guarded(R failure, Body&& body, const MessageRecord& record, const Args&... args) noexcept {
  const LibraryCall call;
  try {
    return body();
  } catch (...) {
    logFailure(record, args...);
    return failure;
  }
}

template <typename R, typename Body>
R guarded(R failure, Body&& body) noexcept {
  const LibraryCall call;
  try {
    return body();
  } catch (const std::exception& e) {
    logInternalError(e.what());
  } catch (...) {
    logInternalError("unknown exception");
  }
  return failure;
}

template <typename Body>
void guarded(Body&& body) noexcept {
  guarded(false, [&body] {
    body();
    return true;
  });
}

}  // namespace ZEBAPI
