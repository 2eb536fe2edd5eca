/*
 * Pins down how ids compare, hash, print and pass through an atomic. The pair table runs its cases
 * through the operators and through real ordered and hashed containers, since the two kinds
 * disagree about ids that differ only in their tag.
 */
#include "ZEBSDK/Records/TaggedId.h"

#include <atomic>
#include <map>
#include <unordered_map>

#include <gtest/gtest.h>

namespace ZEBSDK {
namespace {

// `less` stands for a < b only; the two key flags say whether a container treats both ids as one
// key.
struct PairCase {
  TaggedId a, b;
  bool equal, less, sameMapKey, sameHashKey;
};

TEST(TaggedId, EqualityOrderingAndHashing) {
  const PairCase cases[] = {
      {{5, 255}, {5, 255}, true, false, true, true},
      // Same value, other tag: one key of an ordered map, two of a hash table.
      {{5, 1}, {5, 255}, false, false, true, false},
      {{-3, 255}, {2, 255}, false, true, false, false},  // signed comparison
      {{2, 0}, {-3, 9}, false, false, false, false},
      {TaggedId::none(), {0, 255}, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.a) + " vs " + toString(c.b));
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.a < c.b, c.less);
    std::map<TaggedId, int> ordered{{c.a, 1}};
    ordered.emplace(c.b, 2);
    // One entry left means the second emplace found an equivalent key.
    EXPECT_EQ(ordered.size() == 1, c.sameMapKey);
    std::unordered_map<TaggedId, int> hashed{{c.a, 1}};
    hashed.emplace(c.b, 2);
    EXPECT_EQ(hashed.size() == 1, c.sameHashKey);
  }
}

TEST(TaggedId, HashIsValueXorTag) {
  // Only the low byte changes: 0x34 ^ 0xff = 0xcb.
  EXPECT_EQ(std::hash<TaggedId>{}(TaggedId{0x1234, 0xff}), 0x12cbu);
  // -1 converts to all one bits, and tag 0 leaves them as they are.
  EXPECT_EQ(std::hash<TaggedId>{}(TaggedId{-1, 0}), ~std::size_t{0});
}

TEST(TaggedId, NoneIsTheDefault) {
  const TaggedId id;
  EXPECT_TRUE(id.isNone());
  EXPECT_EQ(id.value, INT64_MAX);
  EXPECT_EQ(id.tag, 255);
  EXPECT_EQ(toString(id), "none");
  EXPECT_EQ(toString(TaggedId{7, 255}), "7:255");
}

TEST(TaggedId, WholeValueAtomicRoundTrip) {
  std::atomic<TaggedId> current{TaggedId{-1, 255}};
  TaggedId id = current.load();
  ++id.value;
  current.store(id);
  EXPECT_EQ(current.load(), (TaggedId{0, 255}));
}

}  // namespace
}  // namespace ZEBSDK
