/*
 * Checks the descriptor tree with GoogleTest, from counting bits and splitting leaves to lazy
 * matching and the database file. Descriptors come from seeded generators or differ in one chosen
 * bit, a Pool turns them into matchables, and the trees get bare pointers to these. add only
 * queues, so a test has to call train before it looks at nodes or expects matches. The fast paths
 * are compared with plain loops and pointer walks written here. The file tests build records field
 * by field with Bytes, then compare them with what write produced or hand them to read.
 */
#include "ZEBVision/Feature/BinarySearchTree/types/binary_tree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

#include "tests/support/TestDirectory.h"

namespace srrg_hbst {
namespace {

using Descriptor = Matchable256::Descriptor;

// Fills the 32 bytes in order from the caller's engine, so a result depends on the seed and on
// every draw made before it. The distribution runs over int because the standard does not define
// it for 8-bit types.
Descriptor randomDescriptor(std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  Descriptor d;
  for (auto& b : d) b = static_cast<std::uint8_t>(byte(rng));
  return d;
}

// Uses the same bit layout as testBit: bit 9 is mask 0x02 of byte 1. The other seven bits of the
// byte keep their values.
void setBit(Descriptor& d, int b, bool on) {
  if (on)
    d[static_cast<std::size_t>(b / 8)] |= static_cast<std::uint8_t>(1u << (b % 8));
  else
    d[static_cast<std::size_t>(b / 8)] &= static_cast<std::uint8_t>(~(1u << (b % 8)));
}

// Owns matchables for trees that only point at them.
struct Pool {
  // Each matchable has its own allocation, so the pointers already given to trees stay valid when
  // this vector grows.
  std::vector<std::unique_ptr<Matchable256>> items;
  BinaryTree::MatchableList list(const std::vector<Descriptor>& ds) {
    BinaryTree::MatchableList out;
    for (const Descriptor& d : ds) {
      // The object index is the position in the pool and runs on across calls: after a list of
      // 120, the next list starts at index 120. The image identifier is 0 throughout.
      items.push_back(std::make_unique<Matchable256>(d, 0ul, items.size()));
      out.push_back(items.back().get());
    }
    return out;
  }
};

// n descriptors, the first `ones` of them with bit `bit` set, others random
// except that bit.
std::vector<Descriptor> withBit(int n, int bit, int ones, unsigned seed, bool randomRest = true) {
  // With randomRest false every other bit is 0 in all descriptors. Such a bit lies 0.5 away from
  // an even division, so only `bit` can ever qualify for a split.
  std::mt19937 rng(seed);
  std::vector<Descriptor> out;
  for (int i = 0; i < n; ++i) {
    Descriptor d = randomRest ? randomDescriptor(rng) : Descriptor{};
    // Runs after the random fill, which may have set the bit either way. This makes the number of
    // ones exact.
    setBit(d, bit, i < ones);
    out.push_back(d);
  }
  return out;
}

// Counts per bit against a bit-by-bit count, around the batches of 255 that
// the vector counters hold, with every bit set (counters at their limit).
TEST(BinaryTree, BitCountsMatchBitByBitCount) {
  std::mt19937 rng(11);
  // 254, 255 and 256 lie around one full batch; 600 makes two full batches and a rest of 90.
  for (const std::size_t n : {0u, 1u, 254u, 255u, 256u, 600u}) {
    for (const bool full : {false, true}) {
      std::vector<Descriptor> ds;
      for (std::size_t i = 0; i < n; ++i) {
        Descriptor d = randomDescriptor(rng);
        if (full) d.fill(0xFF);
        ds.push_back(d);
      }
      std::vector<const BitMask256*> pointers;
      for (const Descriptor& d : ds) pointers.push_back(&d);
      std::uint64_t ones[256], expected[256];
      for (int b = 0; b < 256; ++b) ones[b] = expected[b] = 7;  // counts add to what is there
      addBitCounts(pointers.data(), n, ones);
      for (const Descriptor& d : ds)
        for (std::uint32_t b = 0; b < 256; ++b) expected[b] += testBit(d, b);
      for (int b = 0; b < 256; ++b)
        ASSERT_EQ(ones[b], expected[b]) << "n " << n << " full " << full << " bit " << b;
    }
  }
}

TEST(BinaryTree, LeafSplitsFromOneHundredOnBalancedBit) {
  struct Case {
    const char* name;
    int n;
    bool split;
  };
  // With 99 descriptors bit 9 has 49 ones, a fraction of about 0.495 that would qualify, so only
  // the size test keeps the leaf whole. With 100 it has exactly 50.
  for (const Case c : {Case{"99 stay a leaf", 99, false}, Case{"100 split", 100, true}}) {
    Pool pool;
    BinaryTree tree;
    // Only bit 9 varies: half the descriptors have it.
    tree.add(pool.list(withBit(c.n, 9, c.n / 2, 1, false)), 0);
    tree.train(1);
    ASSERT_TRUE(tree.root) << c.name;
    EXPECT_EQ(tree.root->hasChildren, c.split) << c.name;
    if (c.split) {
      // The split moves the list into the children and takes bit 9 out of their available bits.
      // With 50 matchables each they are too small to split again.
      EXPECT_EQ(tree.root->splitBit, 9);
      EXPECT_EQ(tree.root->childOne->matchables.size(), 50u);
      EXPECT_FALSE(testBit(tree.root->childOne->availableBits, 9));
      EXPECT_TRUE(tree.root->matchables.empty());
    }
  }
  // Depth 256 never splits.
  Pool pool;
  BitMask256 all;
  all.fill(0xFF);
  // The constructor itself calls split. Bit 3 divides these 200 evenly and the size is sufficient,
  // so the depth of 256 is the only thing that stops it.
  Node256 deep(nullptr, 256, pool.list(withBit(200, 3, 100, 2)), 1, all);
  EXPECT_FALSE(deep.hasChildren);
}

TEST(BinaryTree, EvenModeChoosesLowestBestBitOrStaysLeaf) {
  {  // no bit between 0.4 and 0.6: a leaf that keeps growing
    Pool pool;
    BinaryTree tree;
    // All 150 descriptors are equal: bit 4 has a ones fraction of 1 and the other bits have 0,
    // each 0.5 away from even where less than 0.1 is needed. The second round brings more of the
    // same, so the count carried over from the first must not make a bit qualify either.
    tree.add(pool.list(withBit(150, 4, 150, 0, false)), 0);
    tree.train(1);
    tree.add(pool.list(withBit(150, 4, 150, 0, false)), 0);
    tree.train(1);
    EXPECT_FALSE(tree.root->hasChildren);
    EXPECT_EQ(tree.root->matchables.size(), 300u);
    EXPECT_EQ(tree.matchableCount, 300u);
    EXPECT_EQ(tree.root->splitBit, -1);
  }
  {  // bits 3 and 7 equally good (45 of 100): the lower wins
    std::vector<Descriptor> ds = withBit(100, 3, 45, 0, false);
    // Gives bit 7 to the same 45 descriptors as bit 3. Both are 0.05 away from even, and since the
    // search runs upwards and replaces its choice only for a strictly smaller value, bit 3 stays.
    for (int i = 0; i < 100; ++i) setBit(ds[static_cast<std::size_t>(i)], 7, i < 45);
    Pool pool;
    BinaryTree tree;
    tree.add(pool.list(ds), 0);
    tree.train(1);
    EXPECT_EQ(tree.root->splitBit, 3);
    EXPECT_DOUBLE_EQ(tree.root->partitioning, 0.05);
  }
}

TEST(BinaryTree, LeafThatCouldNotSplitSplitsOnceItsGrowthBalancesABit) {
  // Bit 5 in a leaf trained in three batches; only the third makes its ones
  // fraction fall within 0.4 to 0.6, and that needs every earlier matchable
  // counted exactly once.
  struct Batch {
    int n;
    bool bit;
  };
  struct Case {
    const char* name;
    std::vector<Batch> batches;
    std::uint64_t ones;
  };
  // Ones first: 100 of 100, 100 of 160 (0.625), then 100 of 170 (0.588), the first within the
  // limits. Ones later: 0 of 100, 50 of 150 (0.333), then 70 of 170 (0.412). Counting a batch
  // twice or leaving one out would change onesCount.
  const Case cases[] = {
      {"ones first", {{100, true}, {60, false}, {10, false}}, 100},
      {"ones later", {{100, false}, {50, true}, {20, true}}, 70},
  };
  for (const Case& c : cases) {
    Pool pool;
    BinaryTree tree;
    int total = 0;
    for (std::size_t b = 0; b < c.batches.size(); ++b) {
      const Batch batch = c.batches[b];
      tree.add(pool.list(withBit(batch.n, 5, batch.bit ? batch.n : 0, 0, false)), 0);
      tree.train(1);
      total += batch.n;
      const bool last = b + 1 == c.batches.size();
      ASSERT_EQ(tree.root->hasChildren, last) << c.name << " batch " << b;
      if (!last) {
        EXPECT_EQ(tree.root->matchables.size(), static_cast<std::size_t>(total));
      }
    }
    // One child gets exactly 100 matchables and tries to split as well. It stays a leaf, because
    // bit 5 is no longer available to it and its other bits are all 0, so the sizes below hold for
    // whole leaves.
    EXPECT_EQ(tree.root->splitBit, 5) << c.name;
    EXPECT_EQ(tree.root->onesCount, c.ones) << c.name;
    EXPECT_EQ(tree.root->childOne->matchables.size(), c.ones) << c.name;
    EXPECT_EQ(tree.root->childZero->matchables.size(), total - c.ones) << c.name;
    // The children's descriptor arrays serve lazy matching at once.
    BinaryTree::LazyMatch hit;
    // With a limit of 1 only distance 0 counts. The leaf of the last matchable holds identical
    // descriptors, so its first entry already matches.
    ASSERT_TRUE(tree.matchLazy(*pool.items.back(), 1, hit)) << c.name;
    EXPECT_EQ(hit.distance, 0.0);
  }
}

TEST(BinaryTree, TrainingModesAndCounters) {
  Pool pool;
  BinaryTree tree;
  // Both calls use identifier 7: the additions count calls, while the set keeps the identifier
  // once.
  tree.add(pool.list(withBit(120, 1, 60, 3)), 7);
  tree.add(pool.list(withBit(10, 1, 5, 4)), 7);
  EXPECT_EQ(tree.identifierAdditions, 2u);
  EXPECT_EQ(tree.identifiers.size(), 1u);
  tree.train(0);  // mode 0: nothing happens
  EXPECT_EQ(tree.pending.size(), 130u);
  EXPECT_FALSE(tree.root);
  // The 130 pending matchables pass the size test, so split gets as far as looking at the mode and
  // throws. This tree is not used again afterwards.
  EXPECT_THROW(tree.train(9), std::runtime_error);
  BinaryTree small;
  small.add(pool.list(withBit(50, 1, 25, 5)), 0);
  EXPECT_NO_THROW(small.train(9));  // below the leaf size no mode is looked at

  BinaryTree grown;
  // 80 matchables are below the leaf size. The second batch brings the leaf to 160 with bit 1 set
  // in exactly 80 of them, so at least one bit is sure to qualify.
  grown.add(pool.list(withBit(80, 1, 40, 6)), 0);
  grown.train(1);
  EXPECT_FALSE(grown.root->hasChildren);
  grown.add(pool.list(withBit(80, 1, 40, 7)), 0);
  grown.train(1);  // the leaf reaches 160 and splits
  EXPECT_TRUE(grown.root->hasChildren);
  EXPECT_EQ(grown.matchableCount, 160u);
  EXPECT_EQ(grown.integratedCount, 160u);
  grown.train(1);  // nothing pending
  EXPECT_EQ(grown.matchableCount, 160u);

  // Only the total is checked for these modes. Mode 2 takes the most uneven bit and splits only if
  // that one is still within the limit, and mode 3 draws from the process-wide engine, so the
  // shape may depend on earlier draws.
  for (unsigned mode : {2u, 3u}) {
    BinaryTree t;
    t.add(pool.list(withBit(400, 2, 200, 8)), 0);
    t.train(mode);
    t.add(pool.list(withBit(400, 2, 200, 9)), 0);
    t.train(mode);
    EXPECT_EQ(t.matchableCount, 800u) << mode;
  }
}

TEST(BinaryTree, LazyMatchTakesFirstBelowMaximum) {
  Pool pool;
  BinaryTree empty;
  BinaryTree::LazyMatch m;
  // The query has no bit set, so its distance to a descriptor is simply the number of ones in it.
  const Matchable256 q(Descriptor{}, 0ul, 0ul);
  EXPECT_FALSE(empty.matchLazy(q, 256, m));

  Descriptor far{}, near{};
  far.fill(0);
  far[0] = 0x0F;   // distance 4
  near[0] = 0x01;  // distance 1
  BinaryTree tree;
  // The farther descriptor goes in first, which lets the result tell the first hit from the
  // nearest one.
  tree.add(pool.list({far, near}), 0);
  tree.train(1);
  ASSERT_TRUE(tree.matchLazy(q, 10, m));
  EXPECT_EQ(m.matchable->objectIndex, 0u);  // first in the leaf, not the closest
  EXPECT_EQ(m.distance, 4.0);
  // The limit is exclusive: distance 4 no longer passes at 4, so the scan goes on to the second
  // descriptor. For the same reason a limit of 0 rejects even an identical descriptor below.
  ASSERT_TRUE(tree.matchLazy(q, 4, m));
  EXPECT_EQ(m.matchable->objectIndex, 1u);
  EXPECT_FALSE(tree.matchLazy(q, 1, m));
  EXPECT_FALSE(tree.matchLazy(Matchable256(near, 0ul, 0ul), 0, m));
}

// The vector leaf scan against a plain loop: every leaf size around the
// six-at-a-time steps, the first of several hits wherever it lies, and
// distances just under, at and over the limit.
TEST(BinaryTree, LeafScanFindsTheFirstDescriptorWithinTheLimit) {
  std::mt19937 rng(8);
  // Flips the lowest `bits` bits, each once, so the distance to d is exactly `bits`.
  auto flipped = [&](const Descriptor& d, int bits) {
    Descriptor out = d;
    for (int b = 0; b < bits; ++b) out[static_cast<std::size_t>(b / 8)] ^= 1u << (b % 8);
    return out;
  };
  for (std::size_t n = 0; n <= 13; ++n)
    for (const std::uint32_t limit : {0u, 1u, 40u, 128u, 256u, 300u}) {
      const Descriptor q = randomDescriptor(rng);
      std::vector<BitMask256> leaf;
      for (std::size_t i = 0; i < n; ++i) {
        // Far ones, with distances limit - 1, limit and limit + 1 mixed in.
        const int kind = static_cast<int>(rng() % 4);
        // Kinds 0 to 2 give limit - 1, limit and limit + 1. The clamp keeps this a possible
        // distance: limit 0 with kind 0 would give -1 and becomes 0, and limit 300 always ends at
        // 256, which makes every such descriptor a hit.
        const int bits = std::clamp(static_cast<int>(limit) + kind - 1, 0, 256);
        leaf.push_back(kind == 3 ? flipped(q, 200) : flipped(q, bits));
      }
      std::size_t expected = n;
      // Stops at the first hit; without one, expected stays n, the value firstWithin returns for
      // none.
      for (std::size_t i = 0; i < n && expected == n; ++i)
        if (descriptorDistance(q, leaf[i]) < limit) expected = i;
      EXPECT_EQ(firstWithin(q, leaf.data(), n, limit), expected) << n << " " << limit;
    }
}

// The leaves' contiguous descriptor copies must follow every training round:
// matching equals a walk over the leaves' matchable pointers.
TEST(BinaryTree, LazyMatchFollowsIncrementalTraining) {
  // The reference descends through the child pointers and scans the matchables through theirs. It
  // uses neither the laid-out steps nor the copied leaf descriptors, so a copy left stale by a
  // training round shows up as a difference.
  auto pointerMatch = [](const BinaryTree& tree, const Matchable256& q, std::uint32_t maximum) {
    const BinaryTree::Node* node = tree.root.get();
    while (node && node->hasChildren)
      node = testBit(q.descriptor, static_cast<std::uint32_t>(node->splitBit))
                 ? node->childOne.get()
                 : node->childZero.get();
    if (node)
      for (const Matchable256* m : node->matchables)
        if (descriptorDistance(q.descriptor, m->descriptor) < maximum) return m;
    return static_cast<const Matchable256*>(nullptr);
  };
  Pool pool;
  for (const unsigned mode : {1u, 3u}) {
    BinaryTree tree;
    std::mt19937 rng(21);
    for (int round = 0; round < 4; ++round) {
      // The batches hold 70, 160, 250 and 340 matchables, each with bit `round` set in exactly
      // half. The first round leaves a single leaf, and the later ones add to a tree that already
      // exists.
      tree.add(pool.list(withBit(70 + 90 * round, round, 35 + 45 * round, 30 + round)), 0);
      tree.train(mode);
      // One by one, and side by side in a run that is not a whole number of
      // the tree's batches.
      std::vector<Matchable256> queries;
      for (int n = 0; n < 299; ++n) {
        Descriptor d =
            n % 2 ? pool.items[rng() % pool.items.size()]->descriptor : randomDescriptor(rng);
        // Flips bits 40 and 45, so a stored descriptor becomes a query at distance 2 from its
        // source and may descend differently if one of these bits is tested.
        if (n % 3 == 1) d[5] ^= 0x21;
        queries.emplace_back(d, 0ul, 0ul);
      }
      // Collected only once queries is complete, since its growth would move the elements.
      std::vector<const Matchable256*> pointers;
      for (const Matchable256& q : queries) pointers.push_back(&q);
      std::vector<BinaryTree::LazyMatch> hits(queries.size());
      // A plain bool array, because std::vector<bool> packs its values and cannot supply the bool*
      // that matchLazy writes to.
      std::unique_ptr<bool[]> found(new bool[queries.size()]);
      tree.matchLazy(pointers.data(), pointers.size(), 90, hits.data(), found.get());
      for (std::size_t n = 0; n < queries.size(); ++n) {
        const Matchable256& q = queries[n];
        BinaryTree::LazyMatch hit;
        const Matchable256* expected = pointerMatch(tree, q, 90);
        ASSERT_EQ(tree.matchLazy(q, 90, hit), expected != nullptr) << mode << " " << round;
        ASSERT_EQ(found[n], expected != nullptr) << mode << " " << round << " " << n;
        if (expected) {
          // Compares addresses, not contents: among equal descriptors it still has to be the first
          // one of the leaf.
          EXPECT_EQ(hit.matchable, expected);
          EXPECT_EQ(hit.distance, descriptorDistance(q.descriptor, expected->descriptor));
          EXPECT_EQ(hits[n].matchable, expected);
          EXPECT_EQ(hits[n].distance, hit.distance);
        }
      }
    }
  }
}

// ---- Database file -----------------------------------------------------------

class TreeFile : public ::testing::Test {
 protected:
  // GoogleTest calls this before each test of the fixture and TearDown after it, even when an
  // assertion has ended the test early, so the files written under dir are removed either way.
  void SetUp() override { dir = zebtest::freshTestDirectory("zeb_tree_"); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  std::filesystem::path dir;
};

// Stream buffer iterators take the bytes raw, without skipping whitespace. A file that cannot be
// opened gives an empty vector.
std::vector<std::uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds the expected or faulty contents of a database file; the calls return the object itself so
// that fields can be chained in file order.
struct Bytes {
  std::vector<std::uint8_t> data;
  // Appends the value's bytes as they lie in memory, in the byte order of the machine. Callers
  // name T explicitly because it fixes the field width: a bare 0 would be an int and add four
  // bytes instead of eight.
  template <typename T>
  Bytes& put(T v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    data.insert(data.end(), p, p + sizeof(T));
    return *this;
  }
  Bytes& descriptor(const Descriptor& d) {
    data.insert(data.end(), d.begin(), d.end());
    return *this;
  }
  void save(const std::string& path) const {
    // The temporary stream is closed at the end of the statement, so the data is in the file
    // before anything reads it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
  }
};

TEST_F(TreeFile, GoldenBytesOfSmallTree) {
  Pool pool;
  std::mt19937 rng(1);
  std::vector<Descriptor> ds{randomDescriptor(rng), randomDescriptor(rng), randomDescriptor(rng)};
  BinaryTree tree;
  tree.add(pool.list(ds), 0);
  tree.train(1);
  ASSERT_TRUE(tree.write(path("small.hbst")));
  Bytes expected;
  // The header is a byte and five 64-bit values, 41 bytes, followed by 8 for the one identifier.
  // The leaf record takes 28 and each matchable 32 + 3 * 8 = 56, so the whole is 41 + 8 + 28 + 168
  // = 245.
  expected.put<std::uint8_t>(0)
      .put<std::uint64_t>(0)
      .put<std::uint64_t>(3)
      .put<std::uint64_t>(1)
      .put<std::uint64_t>(3)
      .put<std::uint64_t>(1);
  expected.put<std::uint64_t>(0);  // identifier
  // A leaf record starts with its depth and two counts, then holds depth + 1 split bits from the
  // root down, closed by the leaf's own -1. For a root leaf that is the -1 alone.
  expected.put<std::uint64_t>(0).put<std::uint64_t>(3).put<std::uint64_t>(3).put<std::int32_t>(-1);
  for (std::uint64_t i = 0; i < 3; ++i)
    expected.descriptor(ds[i]).put<std::uint64_t>(1).put<std::uint64_t>(0).put<std::uint64_t>(i);
  EXPECT_EQ(fileBytes(path("small.hbst")), expected.data);
  EXPECT_EQ(expected.data.size(), 245u);
  EXPECT_EQ(tree.leafCount, 1u);
  EXPECT_FALSE(std::filesystem::exists(path("small.hbst.part")));
}

TEST_F(TreeFile, SplitTreeWritesZeroSideFirstAndReadsBackIdentically) {
  Pool pool;
  BinaryTree tree;
  // Bit 0 is the first one examined and divides the 150 exactly, which ends the search at once.
  // Both children have 75 matchables and stay leaves.
  tree.add(pool.list(withBit(150, 0, 75, 11)), 0);
  tree.train(1);
  ASSERT_EQ(tree.root->splitBit, 0);
  ASSERT_TRUE(tree.write(path("split.hbst")));
  const auto bytes = fileBytes(path("split.hbst"));
  // First leaf record right after the header and the one identifier.
  std::uint64_t depth;
  std::int32_t bits[2];
  // The first leaf record begins at 41 + 8 = 49, and its bit order follows three 64-bit fields.
  // The values are copied out because these offsets are not aligned for their types.
  std::memcpy(&depth, bytes.data() + 49, 8);
  std::memcpy(bits, bytes.data() + 49 + 24, 8);
  EXPECT_EQ(depth, 1u);
  EXPECT_EQ(bits[0], 0);
  EXPECT_EQ(bits[1], -1);
  // The zero side: its first matchable has bit 0 clear.
  EXPECT_EQ(bytes[49 + 24 + 8] & 1u, 0u);

  BinaryTree big;
  big.add(pool.list(withBit(3000, 5, 1500, 12)), 0);
  big.train(1);
  ASSERT_TRUE(big.write(path("big.hbst")));
  BinaryTree back;
  ASSERT_TRUE(back.read(path("big.hbst")));
  EXPECT_TRUE(back.ownsMatchables);
  EXPECT_EQ(back.matchableCount, 3000u);
  EXPECT_EQ(back.leafCount, big.leafCount);
  std::mt19937 rng(13);
  for (int n = 0; n < 400; ++n) {
    // Queries near stored descriptors and random ones.
    Descriptor d = n % 2 ? pool.items[static_cast<std::size_t>(150 + n * 7)]->descriptor
                         : randomDescriptor(rng);
    // These n are all odd, so the two flipped bits always alter a stored descriptor and never a
    // random one.
    if (n % 4 == 1) d[3] ^= 0x11;
    const Matchable256 q(d, 0ul, 0ul);
    BinaryTree::LazyMatch a, b;
    const bool ha = big.matchLazy(q, 90, a), hb = back.matchLazy(q, 90, b);
    ASSERT_EQ(ha, hb);
    if (ha) {
      EXPECT_EQ(a.distance, b.distance);
      // Compared by value, since the tree that was read has matchables of its own at other
      // addresses.
      EXPECT_EQ(a.matchable->descriptor, b.matchable->descriptor);
      EXPECT_EQ(a.matchable->objects, b.matchable->objects);
    }
  }
  BinaryTree notEmpty;
  // No training follows: matchables that are merely queued are enough for read to refuse.
  notEmpty.add(pool.list(withBit(3, 0, 1, 1)), 0);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(notEmpty.read(path("big.hbst")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "BinaryTree::read|ERROR: tree is not empty\n");
}

TEST_F(TreeFile, EmptyTreeFileReadsAsEmptyLeafRoot) {
  Bytes b;
  b.put<std::uint8_t>(0);
  for (int i = 0; i < 5; ++i) b.put<std::uint64_t>(0);
  b.save(path("empty.hbst"));
  BinaryTree tree;
  ASSERT_TRUE(tree.read(path("empty.hbst")));
  ASSERT_TRUE(tree.root);
  EXPECT_FALSE(tree.root->hasChildren);
  EXPECT_TRUE(tree.root->matchables.empty());
  // An empty leaf below the root (a read tree's empty sibling) is skipped.
  Bytes sibling;
  // The header announces one matchable, no identifiers and two leaves, so the leaf records follow
  // it directly.
  sibling.put<std::uint8_t>(0)
      .put<std::uint64_t>(0)
      .put<std::uint64_t>(1)
      .put<std::uint64_t>(0)
      .put<std::uint64_t>(1)
      .put<std::uint64_t>(2);
  // The zero side of a root that splits on bit 3: depth 1, no matchables, bit order 3 and -1.
  sibling.put<std::uint64_t>(1)
      .put<std::uint64_t>(0)
      .put<std::uint64_t>(0)
      .put<std::int32_t>(3)
      .put<std::int32_t>(-1);
  Descriptor one{};
  one[0] = 0x08;  // bit 3
  sibling.put<std::uint64_t>(1)
      .put<std::uint64_t>(1)
      .put<std::uint64_t>(1)
      .put<std::int32_t>(3)
      .put<std::int32_t>(-1)
      .descriptor(one)
      .put<std::uint64_t>(1)
      .put<std::uint64_t>(0)
      .put<std::uint64_t>(9);
  sibling.save(path("sibling.hbst"));
  BinaryTree withSibling;
  ASSERT_TRUE(withSibling.read(path("sibling.hbst")));
  ASSERT_TRUE(withSibling.root->hasChildren);
  EXPECT_TRUE(withSibling.root->childZero->matchables.empty());
  ASSERT_EQ(withSibling.root->childOne->matchables.size(), 1u);
  EXPECT_EQ(withSibling.root->childOne->matchables[0]->objectIndex, 9u);
  // Writing the tree again must give the same bytes, so the empty leaf keeps its record and is not
  // dropped.
  ASSERT_TRUE(withSibling.write(path("sibling2.hbst")));
  EXPECT_EQ(fileBytes(path("sibling2.hbst")), sibling.data);
  BinaryTree none;
  ASSERT_TRUE(none.write(path("none.hbst")));
  EXPECT_EQ(fileBytes(path("none.hbst")).size(), 41u);
}

TEST_F(TreeFile, EveryErrorLeavesTreeEmpty) {
  Descriptor d{};
  // The matchable count goes into two header fields. No identifiers are appended, so a case with a
  // nonzero `ids` lacks their bytes.
  auto header = [](std::uint64_t matchables, std::uint64_t ids, std::uint64_t leaves) {
    Bytes b;
    b.put<std::uint8_t>(0)
        .put<std::uint64_t>(0)
        .put<std::uint64_t>(matchables)
        .put<std::uint64_t>(ids)
        .put<std::uint64_t>(matchables)
        .put<std::uint64_t>(leaves);
    return b;
  };
  // Extra zero bytes lengthen the file, so that these cases get past the size check and reach the
  // error they are meant for.
  auto pad = [](Bytes b, std::size_t n) {
    b.data.resize(b.data.size() + n, 0);
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"empty file", Bytes{}, "unable to read endian byte"});
  cases.push_back({"other endianness", Bytes{}.put<std::uint8_t>(1),
                   "invalid endianness, database saved on different arch"});
  cases.push_back({"short header", Bytes{}.put<std::uint8_t>(0).put<std::uint64_t>(0),
                   "unable to read database header"});
  cases.push_back({"header promises more", header(1000, 1, 1),
                   "header promises more data than the file holds"});
  cases.push_back(
      {"leaf too deep",
       pad(header(0, 0, 1).put<std::uint64_t>(300).put<std::uint64_t>(0).put<std::uint64_t>(0), 8),
       "unable to read Node header"});
  // A depth of 5 calls for six bit entries, but only one follows.
  cases.push_back({"short bit order",
                   header(0, 0, 1)
                       .put<std::uint64_t>(5)
                       .put<std::uint64_t>(0)
                       .put<std::uint64_t>(0)
                       .put<std::int32_t>(3),
                   "unable to read bit index order"});
  cases.push_back({"short matchable",
                   header(0, 0, 1)
                       .put<std::uint64_t>(0)
                       .put<std::uint64_t>(1)
                       .put<std::uint64_t>(1)
                       .put<std::int32_t>(-1)
                       .descriptor(d),
                   "unable to read Matchable data"});
  cases.push_back({"missing object key",
                   header(1, 0, 1)
                       .put<std::uint64_t>(0)
                       .put<std::uint64_t>(1)
                       .put<std::uint64_t>(1)
                       .put<std::int32_t>(-1)
                       .descriptor(d)
                       .put<std::uint64_t>(1),
                   "unable to read object key"});
  cases.push_back({"missing object value",
                   header(1, 0, 1)
                       .put<std::uint64_t>(0)
                       .put<std::uint64_t>(1)
                       .put<std::uint64_t>(1)
                       .put<std::int32_t>(-1)
                       .descriptor(d)
                       .put<std::uint64_t>(1)
                       .put<std::uint64_t>(0),
                   "unable to read object"});
  // The header announces two matchables and the only leaf brings one. It reads without error, so
  // the mismatch shows only when the totals are compared.
  cases.push_back({"count differs from header",
                   pad(header(2, 0, 1)
                           .put<std::uint64_t>(0)
                           .put<std::uint64_t>(1)
                           .put<std::uint64_t>(1)
                           .put<std::int32_t>(-1)
                           .descriptor(d)
                           .put<std::uint64_t>(0),
                       64),
                   "number of loaded matchables inconsistent with header"});
  // The record is complete and its counts agree with the header. Bit 300 lies outside 0 to 255, so
  // the failure comes when the nodes are rebuilt.
  cases.push_back({"split bit out of range",
                   header(1, 0, 1)
                       .put<std::uint64_t>(1)
                       .put<std::uint64_t>(1)
                       .put<std::uint64_t>(1)
                       .put<std::int32_t>(300)
                       .put<std::int32_t>(-1)
                       .descriptor(d)
                       .put<std::uint64_t>(0),
                   "unable to reconstruct tree with read matchables (check HBST version used to "
                   "generate database)"});
  for (Case& c : cases) {
    // Every case overwrites the same file; opening it for output discards the previous contents.
    const std::string p = path("bad.hbst");
    c.bytes.save(p);
    BinaryTree tree;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tree.read(p)) << c.name;
    // The whole captured text is compared, so a second message would fail the case too.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "BinaryTree::read|ERROR: " + c.message + "\n")
        << c.name;
    EXPECT_FALSE(tree.root) << c.name;
    EXPECT_EQ(tree.matchableCount, 0u) << c.name;
    EXPECT_EQ(tree.identifierAdditions, 0u) << c.name;
    EXPECT_TRUE(tree.identifiers.empty()) << c.name;
  }
  BinaryTree tree;
  testing::internal::CaptureStderr();
  // One capture covers all three calls, so the order of the lines matters. A directory exists but
  // is no valid file, which gives a different message from a missing path, and write does not
  // create missing folders.
  EXPECT_FALSE(tree.read(path("missing.hbst")));
  EXPECT_FALSE(tree.read(dir.string()));
  EXPECT_FALSE(tree.write(path("no/such/folder.hbst")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "BinaryTree::read|ERROR: unable to open file: " + path("missing.hbst") + "\n" +
                "BinaryTree::read|ERROR: file is not valid: " + dir.string() + "\n" +
                "BinaryTree::write|ERROR: unable to open file: " + path("no/such/folder.hbst") +
                "\n");
}

}  // namespace
}  // namespace srrg_hbst
