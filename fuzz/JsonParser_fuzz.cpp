// libFuzzer target for the JSON parser. Besides crashes and sanitizer reports
// it checks that compact output parses back to the same compact output.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "config/Json.h"

namespace {

void checkRoundTrip(const JsonValue& value) {
  const std::string first = toCompactJson(value);
  if (first.empty()) {
    if (!value.isNull()) std::abort();
    return;
  }
  JsonValue again;
  // NUL bytes are written as \u0000, so the text has none to stop the parser.
  if (!parseJsonValue(first, again)) std::abort();
  if (toCompactJson(again) != first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    JsonValue value;
    if (parseJsonValue(text, value)) checkRoundTrip(value);
  } catch (const std::overflow_error&) {
  }
  try {
    JsonDocument document;
    if (parseJson(text, document)) {
      checkRoundTrip(document.root);
      // Every indexed key is reachable through the lookup.
      for (const auto& entry : document.index) {
        if (document.find(entry.first) == nullptr) std::abort();
      }
    }
  } catch (const std::overflow_error&) {
  }
  return 0;
}
