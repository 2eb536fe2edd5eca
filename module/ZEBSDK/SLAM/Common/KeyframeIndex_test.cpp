/*
 * Checks the keyframe index through its public members: the lookup, the chunk pool, the free list
 * and the tree's own counters. Keyframes are built by hand from lists of descriptors per keypoint,
 * so the expected numbering, slot addresses, split bit and votes can be worked out on paper. The
 * cases run from an index without a tree to votes cast by query descriptors.
 */
#include "ZEBSDK/SLAM/Common/KeyframeIndex.h"

#include <gtest/gtest.h>

namespace ZEBSDK::SLAM {
namespace {

// Each inner list becomes one keypoint and may be empty. No image pyramid is set, so
// addKeyframeToIndex skips its reserve and the batch grows as needed.
Keyframe keyframeWith(std::int64_t id, const std::vector<std::vector<Descriptor>>& perKeypoint) {
  Keyframe keyframe;
  keyframe.mId = TaggedId{id, 0};
  for (const auto& descriptors : perKeypoint) {
    Keyframe::Keypoint keypoint;
    keypoint.mDescriptors = descriptors;
    keyframe.mKeypoints.push_back(keypoint);
  }
  return keyframe;
}

Descriptor filled(std::uint8_t byte) {
  Descriptor d;
  d.fill(byte);
  return d;
}

TEST(KeyframeIndex, EmptyUntilADescriptorIsAdded) {
  KeyframeIndex index;
  EXPECT_FALSE(index.hasTree());
  EXPECT_TRUE(index.isEmpty());
  EXPECT_EQ(index.mPoolCapacity, KeyframeIndex::kFirstChunkSlots);
  EXPECT_EQ(index.mFreeMatchables.size(), KeyframeIndex::kFirstChunkSlots);

  // Keypoints without descriptors: the tree appears, but stays empty.
  index.addKeyframeToIndex(keyframeWith(1, {{}, {}}));
  EXPECT_TRUE(index.hasTree());
  EXPECT_TRUE(index.isEmpty());
  EXPECT_TRUE(index.mTree->identifiers.empty());
  // The entry exists although it maps no descriptor, so a second addition of this keyframe would
  // be refused.
  EXPECT_EQ(index.mKeypointLookup.count(TaggedId{1, 0}), 1u);
  EXPECT_EQ(index.mMatchablesInUse, 0u);
}

TEST(KeyframeIndex, DescriptorNumbersLeadBackToKeypoints) {
  KeyframeIndex index;
  Keyframe keyframe = keyframeWith(4, {{filled(1)}, {}, {filled(2), filled(3)}});
  index.addKeyframeToIndex(keyframe);
  const std::unordered_map<std::uint64_t, std::uint64_t> expected{{0, 0}, {1, 2}, {2, 2}};
  EXPECT_EQ(index.mKeypointLookup.at(TaggedId{4, 0}), expected);
  EXPECT_EQ(index.mMatchablesInUse, 3u);
  ASSERT_EQ(index.mTree->matchables.size(), 3u);
  for (std::uint64_t n = 0; n < 3; ++n) {
    const auto* m = index.mTree->matchables[n];
    EXPECT_EQ(m->objectIndex, n);
    EXPECT_EQ(m->imageIdentifier, 4u);
    EXPECT_EQ(m->objects, (std::map<unsigned long, unsigned long>{{4, n}}));
    EXPECT_EQ(m, index.mPoolChunks[0].get() + n);  // handed out in address order
  }
  EXPECT_EQ(index.mTree->matchables[2]->descriptor, filled(3));
  EXPECT_FALSE(index.isEmpty());
  EXPECT_EQ(index.mTree->identifiers, (std::set<std::uint64_t>{4}));

  // Again, or the same id value from another map: refused, nothing changes.
  index.addKeyframeToIndex(keyframe);
  // The descriptor differs from the stored ones, so the unchanged counts show that the id alone
  // decides and nothing is merged.
  Keyframe otherMap = keyframeWith(4, {{filled(9)}});
  otherMap.mId.tag = 0;
  index.addKeyframeToIndex(otherMap);
  EXPECT_EQ(index.mMatchablesInUse, 3u);
  EXPECT_EQ(index.mTree->matchables.size(), 3u);
  EXPECT_EQ(index.mTree->identifierAdditions, 1u);
  EXPECT_EQ(index.mKeypointLookup.size(), 1u);
}

TEST(KeyframeIndex, PoolGrowsByAChunkAtThe16385thDescriptor) {
  KeyframeIndex index;
  std::vector<std::vector<Descriptor>> descriptors(KeyframeIndex::kFirstChunkSlots, {Descriptor{}});
  // Byte i % 32 takes the low eight bits of i, so the descriptors vary but repeat after every 256.
  for (std::size_t i = 0; i < descriptors.size(); ++i)
    descriptors[i][0][i % 32] = static_cast<std::uint8_t>(i);
  index.addKeyframeToIndex(keyframeWith(1, descriptors));
  EXPECT_EQ(index.mPoolChunks.size(), 1u);
  EXPECT_TRUE(index.mFreeMatchables.empty());

  // One descriptor more than the first chunk holds: 16384 + 32768 = 49152 slots in all, of which
  // 16385 are used and 32767 stay free.
  index.addKeyframeToIndex(keyframeWith(2, {{filled(7)}}));
  ASSERT_EQ(index.mPoolChunks.size(), 2u);
  EXPECT_EQ(index.mPoolCapacity, 49152u);
  EXPECT_EQ(index.mMatchablesInUse, KeyframeIndex::kFirstChunkSlots + 1);
  EXPECT_EQ(index.mTree->matchables.back(), index.mPoolChunks[1].get());
  EXPECT_EQ(index.mFreeMatchables.size(), KeyframeIndex::kChunkSlots - 1);
}

TEST(KeyframeIndex, RootSplitsOnTheEvenBit) {
  // Bit 7 is set in half of the 150 descriptors; bits 0..6 in 30% of them,
  // bits 8.. in 70%, so no other bit qualifies.
  std::vector<std::vector<Descriptor>> descriptors;
  for (int i = 0; i < 150; ++i) {
    Descriptor d;
    d.fill(0xFF);
    // Multiplying by 7 or 3 modulo 10 only reorders the ten remainders, so 45 of the 150
    // descriptors get bits 0 to 6 and 105 get the later bytes, against 75 with bit 7.
    const bool low = (i * 7) % 10 < 3;
    d[0] = static_cast<std::uint8_t>((low ? 0x7F : 0x00) | (i % 2 ? 0x80 : 0x00));
    for (int b = 1; b < 32; ++b) d[b] = (i * 3) % 10 < 7 ? 0xFF : 0x00;
    descriptors.push_back({d});
  }
  KeyframeIndex index;
  index.addKeyframeToIndex(keyframeWith(1, descriptors));
  ASSERT_TRUE(index.mTree->root);
  EXPECT_TRUE(index.mTree->root->hasChildren);
  EXPECT_EQ(index.mTree->root->splitBit, 7);
  EXPECT_EQ(index.mTree->matchableCount, 150u);
}

TEST(KeyframeIndex, ScoringVotesOncePerQueryAndKeyframe) {
  KeyframeIndex index;
  Descriptor a = filled(0x00), nearA = filled(0x00), b = filled(0xFF), atLimit = filled(0x00);
  nearA[31] = 0x0F;                               // 4 bits from a
  for (int i = 0; i < 8; ++i) atLimit[i] = 0xFF;  // 64 bits from a
  atLimit[8] = 0x01;                              // 65
  index.addKeyframeToIndex(keyframeWith(1, {{a, nearA}}));
  index.addKeyframeToIndex(keyframeWith(2, {{b}}));
  index.addKeyframeToIndex(keyframeWith(3, {{}}));

  // atLimit is 65 bits from a, 69 from nearA and 191 from b. The search limit is also 65, and the
  // expected votes leave this query out, so a distance equal to the limit does not match.
  std::vector<KeyframeIndex::Matchable> storage{{a, 0, 0}, {b, 0, 1}, {atLimit, 0, 2}};
  std::vector<KeyframeIndex::Matchable*> queries;
  for (auto& m : storage) queries.push_back(&m);
  const auto votes = index.mTree->scorePerIdentifier(queries, false, 65);
  ASSERT_EQ(votes.size(), 2u);  // keyframe 3 gave no descriptor
  EXPECT_EQ(votes[0].identifier, 1u);
  EXPECT_EQ(votes[0].votes, 1u);  // two close descriptors, one vote
  EXPECT_DOUBLE_EQ(votes[0].score, 1.0 / 3.0);
  EXPECT_EQ(votes[1].votes, 1u);

  // Both queries equal b, so keyframe 2 gets 2 votes of 2 and sorting moves it ahead of keyframe
  // 1, which stays listed with none.
  queries = {&storage[1], &storage[1]};
  const auto sorted = index.mTree->scorePerIdentifier(queries, true, 65);
  EXPECT_EQ(sorted[0].identifier, 2u);
  EXPECT_DOUBLE_EQ(sorted[0].score, 1.0);
  EXPECT_EQ(sorted[1].votes, 0u);
}

}  // namespace
}  // namespace ZEBSDK::SLAM
