/*
 * Checks DescriptorIndex by calling it and then reading its fields directly: the tree, the pool of
 * matchables and the pairMatchedIndex table. The usual path is addDescriptors, train, makeQuery,
 * match, and at the end releaseMatchables, which gives the query slots back to the pool.
 * Descriptors come from seeded random data, and near copies with a known number of flipped bits
 * give matches whose index and distance can be worked out beforehand. Other cases cover failed
 * allocations, refused calls with their console texts, a round trip through a file, and drawing.
 */
#include "ZEBVision/Feature/BinarySearchTree/DescriptorIndex.h"

#include <gtest/gtest.h>

#include <new>
#include <random>

#include "tests/support/FailingAllocations.h"
#include "tests/support/TestDirectory.h"

namespace ZEBVision {
namespace {

// The same n and seed give the same descriptors. Independent ones differ in about 128 of 256 bits,
// far above the limit of 70 used below, so noise finds no match.
std::vector<BinaryDescriptor> randomDescriptors(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<BinaryDescriptor> out(n);
  for (auto& d : out)
    for (auto& b : d) b = static_cast<std::uint8_t>(byte(rng));
  return out;
}

// Flips `bits` low bits of byte 31.
BinaryDescriptor flipped(BinaryDescriptor d, int bits) {
  // Each bit is flipped once, so the result lies exactly `bits` from the input. For 10, b = 0 to 7
  // invert all of byte 31, and b = 8 and 9 invert the two lowest bits of byte 30.
  for (int b = 0; b < bits; ++b)
    d[static_cast<std::size_t>(31 - b / 8)] ^= static_cast<std::uint8_t>(1u << (b % 8));
  return d;
}

TEST(DescriptorIndex, AddTrainAndMatchInQueryOrder) {
  DescriptorIndex index;
  const auto a = randomDescriptors(500, 1), b = randomDescriptors(500, 2);
  ASSERT_TRUE(index.addDescriptors(a, 0));
  ASSERT_TRUE(index.addDescriptors(b, 1));
  // Entries follow the order of adding across targets: a fills 0 to 499, so b's first descriptor
  // is entry 500 and its last is entry 999.
  EXPECT_EQ(index.pairMatchedIndex[500], (PairMatchedIndex{1, 0}));
  EXPECT_EQ(index.pairMatchedIndex[999], (PairMatchedIndex{1, 499}));
  EXPECT_EQ(index.addedCount, 1000u);
  ASSERT_TRUE(index.train(1));
  // Two targets were added, yet the tree knows the single identifier 0; the target of a match has
  // to come from pairMatchedIndex.
  EXPECT_EQ(index.tree.identifiers, (std::set<std::uint64_t>{0}));

  // Queries: near copies of stored descriptors (10 flipped bits) and noise.
  std::vector<BinaryDescriptor> qd;
  // i = 2, 5 and 8 are noise, which leaves queries 0, 1, 3, 4, 6, 7 and 9 to match. A near copy
  // reaches its source's leaf only if no flipped bit is a split bit on the way down.
  for (int i = 0; i < 10; ++i)
    qd.push_back(i % 3 == 2 ? randomDescriptors(1, 50 + i)[0]
                            : flipped(b[static_cast<std::size_t>(i * 40)], 10));
  // The records are written over: those of an earlier call, longer lists
  // included, leave nothing behind.
  DescriptorMatch stale;
  stale.references.assign(3, nullptr);
  stale.referenceIndices.assign(3, 99);
  // Twelve old records are more than the seven matches expected, so the call has to shrink the
  // list as well as overwrite it.
  std::vector<DescriptorMatch> matches(12, stale);
  // One thread, fewer threads than the ten queries, and more threads than queries must all give
  // the same matches in the same order.
  for (const std::uint8_t threads : {1, 4, 16}) {
    std::vector<BinaryMatchable*> queries;
    ASSERT_TRUE(index.makeQuery(qd, queries));
    ASSERT_TRUE(index.match(queries, matches, 70, threads));
    std::vector<std::uint64_t> got;
    for (const DescriptorMatch& m : matches) {
      got.push_back(m.queryIndex);
      ASSERT_EQ(m.references.size(), 1u);
      ASSERT_EQ(m.referenceIndices.size(), 1u);
      EXPECT_EQ(m.references[0], index.tree.matchables[m.referenceIndices[0]]);
      EXPECT_EQ(m.query, queries[m.queryIndex]);
      // Query 3 was made from b[120], and b starts at 500, so its reference is 500 + 3 * 40 = 620.
      EXPECT_EQ(m.referenceIndices[0], 500 + m.queryIndex * 40);
      EXPECT_EQ(m.distance, 10.0);
    }
    EXPECT_EQ(got, (std::vector<std::uint64_t>{0, 1, 3, 4, 6, 7, 9})) << int(threads);
    index.releaseMatchables(queries);
  }
  // Distance exactly the maximum is no match, one below is.
  std::vector<BinaryMatchable*> queries;
  ASSERT_TRUE(index.makeQuery({flipped(a[7], 70), flipped(a[7], 69)}, queries));
  ASSERT_TRUE(index.match(queries, matches, 70, 4));  // 2 queries, 4 threads: all in the last chunk
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].queryIndex, 1u);
  EXPECT_EQ(matches[0].referenceIndices[0], 7u);
  index.releaseMatchables(queries);
  // The 1000 stored descriptors keep their slots; those of all query rounds have gone back.
  EXPECT_EQ(index.matchablesInUse, 1000u);
}

// A worker of the matching loop that cannot store a match makes match throw
// std::bad_alloc to its caller instead of ending the process; the index
// matches as before afterwards.
TEST(DescriptorIndex, AFailedAllocationWhileMatchingReachesTheCaller) {
  DescriptorIndex index;
  const auto stored = randomDescriptors(300, 3);
  ASSERT_TRUE(index.addDescriptors(stored, 0));
  ASSERT_TRUE(index.train(1));
  std::vector<BinaryDescriptor> qd;
  for (std::size_t i = 0; i < 40; ++i) qd.push_back(flipped(stored[i * 7], 5));
  std::vector<BinaryMatchable*> queries;
  ASSERT_TRUE(index.makeQuery(qd, queries));
  std::vector<DescriptorMatch> matches;
  for (const std::uint8_t threads : {1, 4}) {
    zebtest::FailingAllocations failing(zebtest::FailingAllocations::Where::ParallelRegions, 0);
    EXPECT_THROW(index.match(queries, matches, 70, threads), std::bad_alloc) << int(threads);
    // Shows that the exception came from an allocation made to fail.
    EXPECT_GT(failing.failed(), 0);
  }
  // The guard lived for one loop round each time, so this call runs without it, on the same
  // queries that the throwing calls were given.
  ASSERT_TRUE(index.match(queries, matches, 70, 4));
  EXPECT_EQ(matches.size(), 40u);
  index.releaseMatchables(queries);
}

TEST(DescriptorIndex, PoolGrowsByBlocksAndReusesLastReleasedFirst) {
  DescriptorIndex index;
  EXPECT_EQ(index.poolCapacity, 16384u);
  std::vector<BinaryMatchable*> first, second;
  ASSERT_TRUE(index.makeQuery(randomDescriptors(16384, 3), first));
  EXPECT_EQ(index.poolCapacity, 16384u);
  // Filling the first block exactly does not grow the pool; the next request does, by a block of
  // 32768, giving 16384 + 32768 = 49152.
  ASSERT_TRUE(index.makeQuery(randomDescriptors(1, 4), second));  // the 16385th slot in use
  EXPECT_EQ(index.poolCapacity, 49152u);
  EXPECT_EQ(index.poolChunks.size(), 2u);
  EXPECT_EQ(index.matchablesInUse, 16385u);
  // A block's slots are handed out in their order.
  EXPECT_EQ(first[0], index.poolChunks[0].get());
  EXPECT_EQ(first[16383], index.poolChunks[0].get() + 16383);
  EXPECT_EQ(second[0], index.poolChunks[1].get());
  // Slots released in the order 10, 20, 30 come back as 30, 20, 10.
  const std::vector<BinaryMatchable*> released{first[10], first[20], first[30]};
  index.releaseMatchables(released);
  std::vector<BinaryMatchable*> again;
  ASSERT_TRUE(index.makeQuery(randomDescriptors(3, 5), again));
  EXPECT_EQ(again, (std::vector<BinaryMatchable*>{first[30], first[20], first[10]}));
  // The reused slot holds just the entry of its new use, key 0 with position 2 in the new query
  // list; nothing of its former use remains.
  EXPECT_EQ(again[2]->objects, (std::map<unsigned long, unsigned long>{{0ul, 2ul}}));
  EXPECT_EQ(index.matchablesInUse, 16385u);
}

TEST(DescriptorIndex, FailuresAndModes) {
  DescriptorIndex index;
  // One element in each list makes it visible that the refused calls below leave both lists at
  // their size.
  std::vector<BinaryMatchable*> queries{nullptr};
  std::vector<DescriptorMatch> matches(1);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(index.addDescriptors({}, 0));
  EXPECT_FALSE(index.makeQuery({}, queries));
  EXPECT_EQ(queries.size(), 1u);
  EXPECT_FALSE(index.train(1));
  EXPECT_FALSE(index.match({}, matches, 70, 4));
  EXPECT_FALSE(index.assignPairMatchedIndex({}));
  EXPECT_FALSE(index.write("unused.hbst"));
  const std::string out = testing::internal::GetCapturedStdout();
  for (const char* text :
       {"input descriptor is empty.", "there is no data to train a tree.",
        "there is no query data to match with a tree.", "cannot assign pair matched index.",
        "there is no data to write a tree."})
    EXPECT_NE(out.find(text), std::string::npos) << text;
  EXPECT_EQ(matches.size(), 1u);

  ASSERT_TRUE(index.addDescriptors(randomDescriptors(300, 6), 0));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(index.train(7));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Mode 0 succeeds but builds nothing: BinaryTree::train returns at once and keeps its pending
  // list, so there is no root.
  EXPECT_TRUE(index.train(0));
  EXPECT_FALSE(index.tree.root);
  EXPECT_EQ(index.tree.pending.size(), 600u);  // both calls handed all 300 over
  std::vector<BinaryMatchable*> q;
  ASSERT_TRUE(index.makeQuery(randomDescriptors(3, 7), q));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(index.match(q, matches, 70, 0));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("at least one thread"), std::string::npos);
  index.releaseMatchables(q);

  // The given list replaces the entries made by addDescriptors instead of being appended to them.
  EXPECT_TRUE(index.assignPairMatchedIndex({{3, 4}}));
  EXPECT_EQ(index.pairMatchedIndex, (std::vector<PairMatchedIndex>{{3, 4}}));
  index.clear();
  EXPECT_EQ(index.addedCount, 0u);
  EXPECT_TRUE(index.addedMatchables.empty());
  EXPECT_TRUE(index.tree.pending.empty());
}

TEST(DescriptorIndex, WriteReadRestoresTreeOnly) {
  const auto dir = zebtest::freshTestDirectory("zeb_index_");
  DescriptorIndex index;
  const auto ds = randomDescriptors(700, 9);
  ASSERT_TRUE(index.addDescriptors(ds, 0));
  ASSERT_TRUE(index.train(1));
  const std::string path = (dir / "index.hbst").string();
  ASSERT_TRUE(index.write(path));
  DescriptorIndex back;
  ASSERT_TRUE(back.read(path));
  EXPECT_EQ(back.tree.matchableCount, 700u);
  // The file holds the tree alone, so the target table is empty after reading and a caller has to
  // supply it anew.
  EXPECT_TRUE(back.pairMatchedIndex.empty());
  std::vector<BinaryMatchable*> q;
  ASSERT_TRUE(back.makeQuery({flipped(ds[123], 5)}, q));
  std::vector<DescriptorMatch> m;
  ASSERT_TRUE(back.match(q, m, 70, 2));
  ASSERT_EQ(m.size(), 1u);
  // Reading lists the matchables leaf by leaf, so the order may change; their object entries are
  // stored with them.
  EXPECT_EQ(m[0].referenceIndices[0], 123u);
  testing::internal::CaptureStdout();
  // BinaryTree::read reports on stderr while the index reports on stdout; both are captured, and
  // only the second text is compared.
  testing::internal::CaptureStderr();
  DescriptorIndex missing;
  EXPECT_FALSE(missing.read((dir / "none.hbst").string()));
  testing::internal::GetCapturedStderr();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("can't read a tree file from " +
                                                        (dir / "none.hbst").string() + "."),
            std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(DescriptorIndex, DrawsOneTargetsMatches) {
  DescriptorIndex index;
  const auto a = randomDescriptors(4, 1), b = randomDescriptors(4, 2);
  ASSERT_TRUE(index.addDescriptors(a, 0));
  ASSERT_TRUE(index.addDescriptors(b, 1));
  ASSERT_TRUE(index.train(1));
  std::vector<BinaryMatchable*> q;
  // Exact copies, so a limit of 10 is enough. a[1] is reference 1, and b[2] is reference 4 + 2 =
  // 6, entry 2 of target 1.
  ASSERT_TRUE(index.makeQuery({a[1], b[2]}, q));
  std::vector<DescriptorMatch> matches;
  ASSERT_TRUE(index.match(q, matches, 10, 1));
  ASSERT_EQ(matches.size(), 2u);
  GrayImage img1(60, 40), img2(60, 40);
  const std::vector<FastCorner> keypoints{{5, 5, 0}, {10, 10, 0}, {20, 20, 0}, {30, 30, 0}};
  const std::vector<FastCorner> corners{{40, 10, 0}, {50, 30, 0}};
  RGBImage canvas;
  ASSERT_TRUE(index.drawMatches(img1, img2, keypoints, corners, matches, 1, canvas));
  EXPECT_EQ(canvas.width(), 60);
  const RGBPixel cyan{{0, 255, 255}};
  // Two pixels right of the corner (50, 30) that belongs to query 1.
  EXPECT_EQ(canvas(52, 30), cyan);        // circle around the target-1 corner
  EXPECT_EQ(canvas(42, 10), RGBPixel{});  // target 0 not drawn
  ASSERT_TRUE(index.drawMatchesSideBySide(img1, img2, keypoints, corners, matches, 0, canvas));
  EXPECT_EQ(canvas.width(), 120);
  // The second image starts at x = 60, so corner (40, 10) moves to (100, 10) and its circle passes
  // x = 102. The keypoint (10, 10) stays in the left half, with its circle at x = 12.
  EXPECT_EQ(canvas(102, 10), cyan);
  EXPECT_EQ(canvas(12, 10), cyan);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(index.drawMatches(img1, GrayImage(60, 39), keypoints, corners, matches, 0, canvas));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("input images should be same size."),
            std::string::npos);
  index.releaseMatchables(q);
}

}  // namespace
}  // namespace ZEBVision
