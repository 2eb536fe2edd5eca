#pragma once
// Binary search tree over 256-bit descriptors.
//
// Inner nodes test one descriptor bit, chosen when the node splits so that it
// divides the node's descriptors as evenly as possible; leaves hold the
// descriptors. A leaf of 100 or more is split once one of its still available
// bits has a ones fraction strictly between 0.4 and 0.6. A lazy query descends
// by its own bits to one leaf and takes the first descriptor there that is
// closer than the given Hamming distance.
//
// Bit b of a descriptor is bit b % 8 (least significant first) of byte b / 8.
// Leaf spawning modes: 0 none, 1 even, 2 uneven, 3 random.
// The tree only keeps pointers to the matchables of their owners, except after
// read(), which makes its own and owns them. No lock: matchLazy may run on
// many threads over a trained tree; add, train, read and clear must not
// overlap with anything on the same tree. Mode 3 draws from one process-wide
// unguarded random engine, so mode-3 trainings must not run concurrently.

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace srrg_hbst {

using BitMask256 = std::array<std::uint8_t, 32>;

inline bool testBit(const std::array<std::uint8_t, 32>& bits, std::uint32_t b) {
  return (bits[b >> 3] >> (b & 7u)) & 1u;
}

// Hamming distance of two 256-bit descriptors.
std::uint32_t descriptorDistance(const BitMask256& a, const BitMask256& b);
// Adds, for every bit b, how many of the n descriptors have it set to ones[b].
void addBitCounts(const BitMask256* const* descriptors, std::size_t n, std::uint64_t* ones);
// Index of the first of the n descriptors closer to `query` than
// maximumDistance (AVX2, four at a time), or n when there is none.
std::size_t firstWithin(const BitMask256& query, const BitMask256* descriptors, std::size_t n,
                        std::uint32_t maximumDistance);

template <typename IndexT, std::uint32_t BitsN>
class BinaryMatchable {
 public:
  static_assert(BitsN == 256, "descriptors have 256 bits");
  using Descriptor = std::array<std::uint8_t, BitsN / 8>;

  BinaryMatchable() = default;
  BinaryMatchable(const Descriptor& d, IndexT image, IndexT index)
      : descriptor(d),
        objects{{image, index}},
        objectCount(1),
        imageIdentifier(image),
        objectIndex(index) {}
  BinaryMatchable(const BinaryMatchable&) = default;
  BinaryMatchable& operator=(const BinaryMatchable&) = default;
  virtual ~BinaryMatchable() = default;

  Descriptor descriptor{};
  std::map<IndexT, IndexT> objects;  // image identifier -> object index
  std::uint64_t objectCount = 0;
  IndexT imageIdentifier = 0;
  IndexT objectIndex = 0;
};

using Matchable256 = BinaryMatchable<unsigned long, 256u>;

inline constexpr std::uint32_t maximumDepth = 256;
inline constexpr std::uint64_t maximumLeafSize = 100;
inline constexpr double maximumPartitioning = 0.1;

// The process-wide engine of mode 3 (default seed 5489).
std::mt19937& randomEngine();

template <typename MatchableT, typename RealT>
class BinaryNode {
 public:
  using MatchableList = std::vector<MatchableT*>;

  // Takes a copy of the list and splits itself (recursively) with `mode`.
  BinaryNode(BinaryNode* parentNode, std::uint64_t nodeDepth, const MatchableList& list,
             unsigned mode, const BitMask256& bits)
      : parent(parentNode),
        depth(nodeDepth),
        matchableCount(list.size()),
        matchables(list),
        availableBits(bits) {
    split(mode);
  }
  // An empty leaf that does not split (for rebuilding a stored tree).
  BinaryNode(BinaryNode* parentNode, std::uint64_t nodeDepth, const BitMask256& bits)
      : parent(parentNode), depth(nodeDepth), availableBits(bits) {}
  BinaryNode(const BinaryNode&) = delete;
  BinaryNode& operator=(const BinaryNode&) = delete;
  virtual ~BinaryNode() = default;

  // Splits this leaf when it is large enough and a bit qualifies; true when
  // split. Throws std::runtime_error for a mode above 3 once the size and
  // depth tests pass.
  virtual bool split(unsigned mode) {
    splitAttemptSize = matchables.size();
    if (depth == maximumDepth || matchableCount < maximumLeafSize) return false;
    splitBit = -1;
    onesCount = 0;
    partitioning = maximumPartitioning;
    std::uint64_t ones[256] = {};
    bool counted = false;
    auto countOnes = [&] {
      counted = true;
      std::size_t from = 0;
      if (onesCounted > 0 && onesCounted <= matchables.size()) {
        std::copy(onesOfFirst.begin(), onesOfFirst.end(), ones);
        from = onesCounted;
      }
      const BitMask256* batch[255];
      std::size_t batchSize = 0;
      for (std::size_t i = from; i < matchables.size(); ++i) {
        batch[batchSize++] = &matchables[i]->descriptor;
        if (batchSize == 255 || i + 1 == matchables.size()) {
          addBitCounts(batch, batchSize, ones);
          batchSize = 0;
        }
      }
    };
    const double count = static_cast<double>(matchableCount);
    auto fraction = [&](std::uint32_t b) {
      const double f = 0.5 - static_cast<double>(ones[b]) / count;
      return f < 0 ? -f : f;
    };
    if (mode == 1) {
      countOnes();
      for (std::uint32_t b = 0; b < 256; ++b) {
        if (!testBit(availableBits, b)) continue;
        const double f = fraction(b);
        if (f < partitioning) {
          splitBit = static_cast<std::int32_t>(b);
          onesCount = ones[b];
          partitioning = static_cast<RealT>(f);
          if (f == 0.0) break;
        }
      }
    } else if (mode == 2) {
      countOnes();
      partitioning = 0;
      for (std::uint32_t b = 0; b < 256; ++b) {
        if (!testBit(availableBits, b)) continue;
        const double f = fraction(b);
        if (f > partitioning) {
          splitBit = static_cast<std::int32_t>(b);
          onesCount = ones[b];
          partitioning = static_cast<RealT>(f);
          if (f == 0.5) break;
        }
      }
    } else if (mode == 3) {
      std::vector<std::uint32_t> bits;
      for (std::uint32_t b = 0; b < 256; ++b)
        if (testBit(availableBits, b)) bits.push_back(b);
      if (!bits.empty()) {
        std::uniform_int_distribution<unsigned> pick(0, static_cast<unsigned>(bits.size() - 1));
        const std::uint32_t b = bits[pick(randomEngine())];
        countOnes();
        splitBit = static_cast<std::int32_t>(b);
        onesCount = ones[b];
        partitioning = static_cast<RealT>(fraction(b));
      }
    } else {
      throw std::runtime_error("invalid leaf spawning mode");
    }
    if (splitBit < 0 || !(partitioning < maximumPartitioning)) {
      // A leaf keeps no examined bit, so that stored trees mark it by -1.
      splitBit = -1;
      if (counted) {
        onesOfFirst.resize(256);
        for (std::size_t b = 0; b < 256; ++b) onesOfFirst[b] = static_cast<std::uint32_t>(ones[b]);
        onesCounted = matchables.size();
      }
      return false;
    }
    BitMask256 childBits = availableBits;
    childBits[static_cast<std::size_t>(splitBit >> 3)] &=
        static_cast<std::uint8_t>(~(1u << (splitBit & 7)));
    MatchableList withOne, withZero;
    for (MatchableT* m : matchables)
      (testBit(m->descriptor, static_cast<std::uint32_t>(splitBit)) ? withOne : withZero)
          .push_back(m);
    hasChildren = true;
    matchables.clear();
    matchables.shrink_to_fit();
    onesOfFirst = {};
    onesCounted = 0;
    splitAttemptSize = 0;
    childOne = std::make_unique<BinaryNode>(this, depth + 1, withOne, mode, childBits);
    childZero = std::make_unique<BinaryNode>(this, depth + 1, withZero, mode, childBits);
    return true;
  }

  std::unique_ptr<BinaryNode> childZero;
  std::unique_ptr<BinaryNode> childOne;
  BinaryNode* parent = nullptr;
  std::uint64_t depth = 0;
  std::uint64_t matchableCount = 0;
  std::uint64_t splitAttemptSize = 0;
  MatchableList matchables;
  // The leaf's descriptors side by side (BinaryTree::indexLeaves): a scan
  // that follows the pointers misses the cache on almost every matchable.
  std::vector<BitMask256> leafDescriptors;
  // Ones per bit over the first onesCounted matchables of a leaf that could
  // not split: leaves only grow at their end, so the next attempt counts only
  // the new ones. Without it a leaf of repeated views (no bit divides it) is
  // recounted whole on every training that reaches it.
  std::vector<std::uint32_t> onesOfFirst;
  std::size_t onesCounted = 0;
  std::int32_t splitBit = -1;
  std::uint64_t onesCount = 0;
  bool hasChildren = false;
  RealT partitioning = 1.0;
  BitMask256 availableBits{};
};

using Node256 = BinaryNode<Matchable256, double>;

// Votes of one identifier in a scoring query; score = votes / queries.
struct KeyframeVote {
  std::uint64_t votes = 0;
  double score = 0.0;
  std::uint64_t identifier = 0;
};

class BinaryTree {
 public:
  using Matchable = Matchable256;
  using Node = Node256;
  using MatchableList = std::vector<Matchable*>;

  struct LazyMatch {
    const Matchable* matchable = nullptr;
    double distance = 0.0;
  };

  BinaryTree() = default;
  BinaryTree(const BinaryTree&) = delete;
  BinaryTree& operator=(const BinaryTree&) = delete;
  ~BinaryTree() { clear(); }

  // Registers the identifier (counting every call) and queues the matchables.
  void add(const MatchableList& list, std::uint64_t identifier);
  // Places every pending matchable and splits the leaves that grew; nothing
  // happens with mode 0 or nothing pending. Throws std::runtime_error for a
  // mode above 3 (see BinaryNode::split).
  void train(unsigned mode);
  // The first matchable of the query's leaf with distance < maximumDistance.
  bool matchLazy(const Matchable& query, std::uint32_t maximumDistance, LazyMatch& match) const;
  // matchLazy of each query, queries[i] into matched[i] and found[i]; the
  // queries descend side by side, which hides the latency of each level.
  void matchLazy(const Matchable* const* queries, std::size_t count, std::uint32_t maximumDistance,
                 LazyMatch* matched, bool* found) const;
  // One vote record per identifier of the tree (also those without votes):
  // each query descends to its leaf and votes once for every identifier with
  // a leaf matchable closer than maximumDistance. Sorted by score, highest
  // first, when `sort` is set. No queries: every score is 0. Throws
  // std::out_of_range for a leaf matchable whose identifier was never added.
  std::vector<KeyframeVote> scorePerIdentifier(const MatchableList& queries, bool sort,
                                               std::uint32_t maximumDistance) const;
  // Empties the tree; deletes the matchables only when it owns them.
  void clear();
  // Copies every leaf's descriptors into its contiguous array; train and read
  // call it. A leaf whose array does not match its matchables in size is
  // scanned through the pointers.
  void indexLeaves();
  // The same below one node. A leaf's list only grows at its end, so only
  // the descriptors added since its last indexing are copied.
  static void indexLeavesBelow(Node* top);
  // The leaf a descriptor descends to (null without a tree).
  const Node* leafOf(const BitMask256& descriptor) const;

  // Database file. Errors go to the standard error stream as one line
  // "BinaryTree::write|ERROR: ..." / "BinaryTree::read|ERROR: ..." and give
  // false. write fills leafCount and replaces the file only when complete.
  // read needs an empty tree; a failed read leaves it empty.
  bool write(const std::string& path);
  bool read(const std::string& path);

  std::uint64_t reserved = 0;
  std::uint64_t matchableCount = 0;
  std::uint64_t identifierAdditions = 0;
  std::uint64_t integratedCount = 0;
  std::uint64_t leafCount = 0;
  std::unique_ptr<Node> root;
  MatchableList matchables;
  MatchableList pending;
  std::set<std::uint64_t> identifiers;
  bool ownsMatchables = false;

 private:
  // The nodes' split bits and children side by side, root first, remade
  // whenever the shape changes (train, read): a descent through the nodes
  // misses the cache at every level.
  struct Step {
    std::int32_t splitBit = -1;       // -1 for a leaf
    std::uint32_t child[2] = {0, 0};  // a leaf's both lead back to it
    const Node* node = nullptr;
  };
  std::vector<Step> steps;
  std::uint32_t stepDepth = 0;  // the deepest leaf's level
  void layOutSteps();
  static bool matchInLeaf(const Node* leaf, const Matchable& query, std::uint32_t maximumDistance,
                          LazyMatch& match);
};

}  // namespace srrg_hbst
