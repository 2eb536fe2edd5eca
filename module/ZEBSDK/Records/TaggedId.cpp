/*
 * Turns an id into text: {7, 255} gives 7:255.
 */
#include "ZEBSDK/Records/TaggedId.h"

namespace ZEBSDK {

std::string toString(const TaggedId& id) {
  if (id.isNone()) return "none";
  return std::to_string(id.value) + ":" + std::to_string(static_cast<unsigned>(id.tag));
}

}  // namespace ZEBSDK
