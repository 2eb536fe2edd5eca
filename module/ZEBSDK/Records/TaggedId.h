#pragma once
// Identifier of frames, keyframes, map points and observations: a signed
// running number with an 8-bit tag beside it.
//
// Equality compares value and tag; ordering (std::map keys) compares the
// value alone, signed, smallest first, so "oldest" means smallest value.
// The hash is value XOR tag, so ids that differ only in their tag are one key
// of an ordered map but two keys of a hash table. Frame ids always carry tag
// 255. The none id is value INT64_MAX with tag 255 (also the default).
// TaggedId is trivially copyable and 16 bytes, so the frame state keeps its
// current frame id in a std::atomic<TaggedId> (one 16-byte load or store).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace ZEBSDK {

struct TaggedId {
  static constexpr std::uint8_t kFrameTag = 255;

  std::int64_t value = std::numeric_limits<std::int64_t>::max();
  std::uint8_t tag = kFrameTag;

  static constexpr TaggedId none() { return TaggedId{}; }
  constexpr bool isNone() const { return *this == none(); }

  friend constexpr bool operator==(const TaggedId& a, const TaggedId& b) {
    return a.value == b.value && a.tag == b.tag;
  }
  friend constexpr bool operator<(const TaggedId& a, const TaggedId& b) {
    return a.value < b.value;
  }
};

static_assert(sizeof(TaggedId) == 16, "the current frame id is read as one 16-byte value");

std::string toString(const TaggedId& id);

}  // namespace ZEBSDK

template <>
struct std::hash<ZEBSDK::TaggedId> {
  std::size_t operator()(const ZEBSDK::TaggedId& id) const noexcept {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(id.value) ^
                                    static_cast<std::uint64_t>(id.tag));
  }
};
