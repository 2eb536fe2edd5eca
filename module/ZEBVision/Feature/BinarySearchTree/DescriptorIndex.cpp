/*
 * Stores target descriptors in pooled matchables, trains a binary search tree on them and matches
 * each frame's descriptors against it on several threads. Stored and query matchables come from
 * the same stack of free slots; makeQuery takes them and releaseMatchables puts them back once the
 * matches have been used. A stored matchable's object index is its position in pairMatchedIndex,
 * which is how the drawing code gets from a match back to a target and keypoint.
 */
#include "ZEBVision/Feature/BinarySearchTree/DescriptorIndex.h"

#include <omp.h>

#include <algorithm>

#include "ZEBVision/Feature/MatchVisualisation.h"
#include "ZEBVision/Image/Drawing.h"
#include "ZEBVision/Image/ImageOP.h"
#include "config/Logger.h"
#include "config/ParallelFailure.h"
#include "config/Profiler.h"

namespace ZEBVision {

DescriptorIndex::DescriptorIndex() { addBlock(kFirstBlockSlots); }

DescriptorIndex::~DescriptorIndex() {
  // The tree does not own the pooled matchables; it goes before the blocks.
  tree.clear();
}

void DescriptorIndex::addBlock(std::uint64_t slots) {
  // Each block is a separate allocation that never moves, so the raw pointers held by the tree,
  // the free list and callers stay valid when poolChunks grows.
  poolChunks.push_back(std::make_unique<BinaryMatchable[]>(slots));
  BinaryMatchable* block = poolChunks.back().get();
  // Below the free slots there are, the block's first slot taken first.
  std::vector<BinaryMatchable*> fresh(slots);
  // Filled backwards because slots are taken from the back: three slots give {b+2, b+1, b}, and b
  // is handed out first.
  for (std::uint64_t i = 0; i < slots; ++i) fresh[slots - 1 - i] = block + i;
  freeMatchables.insert(freeMatchables.begin(), fresh.begin(), fresh.end());
  poolCapacity += slots;
}

// Hands out the top free slot, growing the pool when none is left, and overwrites whatever its
// previous use left behind. The slot ends up with a single map entry, image 0 to `index`, and the
// plain fields below must agree with that entry.
BinaryMatchable* DescriptorIndex::takeSlot(const BinaryDescriptor& descriptor,
                                           std::uint64_t index) {
  if (freeMatchables.empty()) addBlock(kBlockSlots);
  BinaryMatchable* m = freeMatchables.back();
  freeMatchables.pop_back();
  m->descriptor = descriptor;
  // A released query slot keeps its one map node, rewritten here instead of
  // freed and allocated again for every query of every frame.
  if (m->objects.size() == 1 && m->objects.begin()->first == 0ul) {
    m->objects.begin()->second = index;  // the usual case: the key stays
  } else if (m->objects.size() == 1) {
    // A map key cannot be changed in place; extracting the node allows it and reuses the node's
    // memory.
    auto node = m->objects.extract(m->objects.begin());
    node.key() = 0ul;
    node.mapped() = index;
    m->objects.insert(std::move(node));
  } else {
    m->objects.clear();
    m->objects.emplace(0ul, index);
  }
  m->objectCount = 1;
  m->imageIdentifier = 0;
  m->objectIndex = index;
  // Counterpart of the decrement in releaseMatchables.
  ++matchablesInUse;
  return m;
}

bool DescriptorIndex::addDescriptors(const std::vector<BinaryDescriptor>& descriptors,
                                     int trainId) {
  if (descriptors.empty()) {
    logMessage(4, "input descriptor is empty.");
    return false;
  }
  // The lock covers the pool, the counter and both lists, so concurrent calls cannot interleave
  // and each call's descriptors get consecutive object indices.
  std::lock_guard lock(mutex);
  addedMatchables.reserve(addedMatchables.size() + descriptors.size());
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    // The counter and pairMatchedIndex grow in step. After three descriptors for target 7 and two
    // for target 8, object index 4 leads to {8, 1}.
    addedMatchables.push_back(takeSlot(descriptors[i], addedCount));
    pairMatchedIndex.push_back(
        {static_cast<std::uint32_t>(trainId), static_cast<std::uint32_t>(i)});
    ++addedCount;
  }
  return true;
}

bool DescriptorIndex::makeQuery(const std::vector<BinaryDescriptor>& descriptors,
                                std::vector<BinaryMatchable*>& queries) {
  if (descriptors.empty()) {
    logMessage(4, "input descriptor is empty.");
    return false;
  }
  // This only forgets the old pointers. Slots from an earlier query have to go through
  // releaseMatchables first, or they stay in use.
  queries.clear();
  queries.reserve(descriptors.size());
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    // The slot eight queries ahead is fetched, and the map node of the one
    // four ahead (its slot fetched four queries ago): each was a cache miss.
    const std::size_t spare = freeMatchables.size();
    if (spare > 8) {
      const char* slot = reinterpret_cast<const char*>(freeMatchables[spare - 9]);
      __builtin_prefetch(slot);
      // Also fetches the part of the slot 64 bytes further on, which lies in the next line where
      // cache lines are 64 bytes.
      __builtin_prefetch(slot + 64);
    }
    // An empty map has no first element to take the address of, hence the check.
    if (spare > 4 && !freeMatchables[spare - 5]->objects.empty())
      __builtin_prefetch(&*freeMatchables[spare - 5]->objects.begin());
    queries.push_back(takeSlot(descriptors[i], i));
  }
  return true;
}

// Each pointer may be returned once only; a second return would put the slot on the stack twice
// and lend it to two queries. The map node is left in place for takeSlot to reuse.
void DescriptorIndex::releaseMatchables(const std::vector<BinaryMatchable*>& queries) {
  for (BinaryMatchable* m : queries) {
    freeMatchables.push_back(m);
    --matchablesInUse;
  }
}

bool DescriptorIndex::train(unsigned mode) {
  if (addedMatchables.empty()) {
    logMessage(4, "there is no data to train a tree.");
    return false;
  }
  // takeSlot gives every matchable image identifier 0, so the first one speaks for all.
  tree.add(addedMatchables, addedMatchables.front()->imageIdentifier);
  if (mode > 3) return false;
  tree.train(mode);
  return true;
}

// Cuts the queries into `threads` consecutive blocks, each with its own hit list, so threads share
// no output and need no lock. Joining the lists in block order afterwards restores query order,
// whichever thread finished first.
bool DescriptorIndex::match(const std::vector<BinaryMatchable*>& queries,
                            std::vector<DescriptorMatch>& matches, int maximumDistance,
                            std::uint8_t threads) {
  if (queries.empty()) {
    logMessage(4, "there is no query data to match with a tree.");
    return false;
  }
  if (threads == 0) {
    logMessage(4, "matching needs at least one thread.");
    return false;
  }
  const std::size_t n = queries.size();
  const int k = threads;
  // Rounded down, with the last block taking the rest: 10 queries in 4 blocks give 2, 2, 2 and 4.
  // With fewer queries than blocks the size is 0 and the last block does all the work.
  const std::size_t size = static_cast<std::size_t>(static_cast<double>(n) / k);
  blockHits.resize(static_cast<std::size_t>(k));
  const std::uint32_t maxDistance = static_cast<std::uint32_t>(maximumDistance);
  ParallelFailure failure;
#pragma omp parallel num_threads(k)
  {
    // OpenMP may grant fewer threads than requested, so the k blocks are dealt out over the T
    // threads that really run. For k = 5 and T = 2, thread 0 takes blocks 0 to 2 and thread 1
    // takes 3 and 4.
    const int T = omp_get_num_threads(), t = omp_get_thread_num();
    const int per = k / T, extra = k % T;
    const int first = t * per + std::min(t, extra);
    const int last = first + per + (t < extra ? 1 : 0);
    // An exception must not leave an OpenMP region, so the work runs inside `failure` and any
    // error is raised after the join.
    failure.run([&] {
      for (int c = first; c < last; ++c) {
        ZEB_PROFILE_BLOCK("matchLazy");
        const std::size_t begin = static_cast<std::size_t>(c) * size;
        const std::size_t end = c == k - 1 ? n : begin + size;
        auto& out = blockHits[static_cast<std::size_t>(c)];
        out.clear();
        constexpr std::size_t kBlock = 64;
        srrg_hbst::BinaryTree::LazyMatch hits[kBlock];
        bool found[kBlock];
        // The tree is asked in batches that fit the two stack arrays: 150 queries go as 64, 64 and
        // 22.
        for (std::size_t q0 = begin; q0 < end; q0 += kBlock) {
          const std::size_t m = std::min(kBlock, end - q0);
          tree.matchLazy(queries.data() + q0, m, maxDistance, hits, found);
          for (std::size_t i = 0; i < m; ++i)
            if (found[i]) out.push_back({queries[q0 + i], hits[i].matchable, hits[i].distance});
        }
      }
    });
  }
  // Comes before `matches` is touched, so an exception here leaves the caller's list as it was.
  failure.rethrow();
  // Written over the records already there: each keeps its two lists, where
  // fresh records cost two allocations a match.
  std::size_t total = 0;
  for (const auto& c : blockHits) total += c.size();
  matches.resize(total);
  std::size_t m = 0;
  for (const auto& c : blockHits)
    for (const Hit& hit : c) {
      DescriptorMatch& out = matches[m++];
      BinaryMatchable* reference = const_cast<BinaryMatchable*>(hit.reference);
      out.query = hit.query;
      out.references.assign(1, reference);
      out.queryIndex = hit.query->objectIndex;
      // For descriptors added here this is the position in pairMatchedIndex that the drawing code
      // looks up.
      out.referenceIndices.assign(1, reference->objectIndex);
      out.distance = hit.distance;
    }
  return true;
}

// Replaces the whole table. Entry i must describe the stored descriptor with object index i, which
// matters for a tree loaded by read, since read does not fill this table.
bool DescriptorIndex::assignPairMatchedIndex(const std::vector<PairMatchedIndex>& pairs) {
  if (pairs.empty()) {
    logMessage(4, "cannot assign pair matched index.");
    return false;
  }
  pairMatchedIndex = pairs;
  return true;
}

void DescriptorIndex::clear() {
  tree.clear();
  addedMatchables.clear();
  pairMatchedIndex.clear();
  // Numbering restarts at 0 together with the emptied table, keeping object index and table
  // position equal.
  addedCount = 0;
}

bool DescriptorIndex::write(const std::string& path) {
  if (tree.identifierAdditions == 0) {
    logMessage(4, "there is no data to write a tree.");
    return false;
  }
  return tree.write(path);
}

bool DescriptorIndex::read(const std::string& path) {
  if (tree.read(path)) return true;
  log(5, "can't read a tree file from {}.", path);
  return false;
}

// Shared drawing loop: `makeCanvas` supplies the background and `place` maps a point of image 2 to
// its position on it. Points of image 1 are drawn at their own coordinates.
template <typename Canvas, typename Place>
bool DescriptorIndex::drawIndexMatches(const GrayImage& image1, const GrayImage& image2,
                                       std::span<const FastCorner> points1,
                                       std::span<const FastCorner> points2,
                                       const std::vector<DescriptorMatch>& matches, int trainId,
                                       RGBImage& canvas, Canvas&& makeCanvas, Place&& place) const {
  if (image1.width() != image2.width() || image1.height() != image2.height()) {
    logMessage(5, "input images should be same size.");
    return false;
  }
  // Drawn on a local image and assigned at the end, so a failed call leaves the caller's canvas
  // unchanged.
  RGBImage out = makeCanvas();
  for (const DescriptorMatch& m : matches) {
    // The table can be shorter than the tree's object indices, for example when a tree was read
    // but no table assigned.
    if (m.referenceIndices.empty() || m.referenceIndices.front() >= pairMatchedIndex.size())
      continue;
    const PairMatchedIndex pair = pairMatchedIndex[m.referenceIndices.front()];
    // addDescriptors stored the identifier through the same cast, so negative identifiers still
    // compare equal.
    if (pair.trainId != static_cast<std::uint32_t>(trainId)) continue;
    if (pair.keypointIndex >= points1.size() || m.queryIndex >= points2.size()) continue;
    const FastCorner& a = points1[pair.keypointIndex];
    const FastCorner& b = points2[m.queryIndex];
    const ImagePoint p{a.x, a.y};
    const ImagePoint q = place(ImagePoint{b.x, b.y});
    drawLine(out, p, q, Colors::Cyan, 1, false);
    drawCircle(out, p, Colors::Cyan, 2, 1);
    drawCircle(out, q, Colors::Cyan, 2, 1);
  }
  canvas = out;
  return true;
}

bool DescriptorIndex::drawMatches(const GrayImage& image1, const GrayImage& image2,
                                  std::span<const FastCorner> points1,
                                  std::span<const FastCorner> points2,
                                  const std::vector<DescriptorMatch>& matches, int trainId,
                                  RGBImage& canvas) const {
  // Only image 2 is visible; the target's keypoints keep their image 1 coordinates, so each line
  // shows how far a point has moved.
  return drawIndexMatches(
      image1, image2, points1, points2, matches, trainId, canvas,
      [&] { return convertGrayToRGB(image2); }, [](ImagePoint q) { return q; });
}

bool DescriptorIndex::drawMatchesSideBySide(const GrayImage& image1, const GrayImage& image2,
                                            std::span<const FastCorner> points1,
                                            std::span<const FastCorner> points2,
                                            const std::vector<DescriptorMatch>& matches,
                                            int trainId, RGBImage& canvas) const {
  // Image 2 starts one image width to the right: with w = 640, its point (10, 20) is drawn at
  // (650, 20).
  const std::int32_t w = image1.width();
  return drawIndexMatches(
      image1, image2, points1, points2, matches, trainId, canvas,
      [&] { return sideBySideCanvas(image1, image2); },
      [w](ImagePoint q) {
        return ImagePoint{w + q.x, q.y};
      });
}

}  // namespace ZEBVision
