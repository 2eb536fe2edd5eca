#pragma once
// The one guard of every exported call: the call's body runs inside it, and
// an exception from below becomes the call's failure value and one logged
// record, so that nothing thrown crosses the library boundary.
//
// guarded(failure, body, record, args...) logs `record` with `args`;
// guarded(failure, body) and guarded(body) (no result) log an internal error
// naming the exception. Logging never throws out of the guard either.

#include <exception>
#include <string>

#include "ZEBAPI/Private/Logger.h"
#include "ZEBAPI/Private/MessageRecord.h"

namespace ZEBAPI {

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
  try {
    return body();
  } catch (...) {
    logFailure(record, args...);
    return failure;
  }
}

template <typename R, typename Body>
R guarded(R failure, Body&& body) noexcept {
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
