/*
 * Stores 256-bit binary descriptors in a binary tree whose inner nodes each test one bit, and
 * finds for a query a stored descriptor below a distance limit by scanning the one leaf it
 * reaches. New matchables wait in pending until train places them and splits leaves. After that,
 * two derived copies must be brought up to date: the descriptor array in each leaf and the flat
 * steps array used for descending. Matching reads these copies and falls back to the nodes and
 * matchables where they are absent. write and read store the leaves with the split bits on their
 * paths, from which the inner nodes are rebuilt.
 */
#include "ZEBVision/Feature/BinarySearchTree/types/binary_tree.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <system_error>

#include "config/Profiler.h"

namespace srrg_hbst {

// One engine serves the whole process. It starts from the default seed, so its sequence repeats
// from run to run until train reseeds it in mode 3. Threads that draw from it need their own
// locking.
std::mt19937& randomEngine() {
  static std::mt19937 engine;
  return engine;
}

// XOR leaves a one wherever the descriptors differ, and the four population counts add up to a
// distance from 0 to 256. Copying into 64-bit words avoids any demand on the alignment of the
// arrays.
std::uint32_t descriptorDistance(const BitMask256& a, const BitMask256& b) {
  std::uint64_t wa[4], wb[4];
  std::memcpy(wa, a.data(), 32);
  std::memcpy(wb, b.data(), 32);
  return static_cast<std::uint32_t>(_mm_popcnt_u64(wa[0] ^ wb[0]) + _mm_popcnt_u64(wa[1] ^ wb[1]) +
                                    _mm_popcnt_u64(wa[2] ^ wb[2]) + _mm_popcnt_u64(wa[3] ^ wb[3]));
}

// Adds to the 256 counters in `ones` without clearing them, so a caller wanting fresh counts must
// zero them first.
void addBitCounts(const BitMask256* const* descriptors, std::size_t n, std::uint64_t* ones) {
  // Bit plane k of all 32 bytes at once: byte j of planes[k] counts bit k of
  // byte j, that is bit 8j + k. Byte counters hold up to 255 descriptors.
  const __m256i one = _mm256_set1_epi8(1);
  // A byte counter would wrap to 0 at the 256th descriptor, so the counts are moved to the 64-bit
  // totals after each 255. For n = 600 the rounds take 255, 255 and 90.
  for (std::size_t start = 0; start < n; start += 255) {
    const std::size_t end = std::min(n, start + 255);
    __m256i planes[8];
    for (__m256i& p : planes) p = _mm256_setzero_si256();
    for (std::size_t i = start; i < end; ++i) {
      const __m256i d =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(descriptors[i]->data()));
      // The shift works on 16-bit units and drags bits across byte borders, but the mask keeps
      // just the lowest bit of each byte, which is bit k of that same byte.
      for (int k = 0; k < 8; ++k)
        planes[k] = _mm256_add_epi8(planes[k], _mm256_and_si256(_mm256_srli_epi16(d, k), one));
    }
    alignas(32) std::uint8_t counts[8][32];
    for (int k = 0; k < 8; ++k)
      _mm256_store_si256(reinterpret_cast<__m256i*>(counts[k]), planes[k]);
    // The count for bit 1 of byte 31 goes to ones[249], the same numbering that the split bits
    // use.
    for (int j = 0; j < 32; ++j)
      for (int k = 0; k < 8; ++k) ones[8 * j + k] += counts[k][j];
  }
}

namespace {

// The leaf below `node` that a descriptor reaches through the nodes.
template <typename NodePointer>
NodePointer descend(NodePointer node, const BitMask256& descriptor) {
  // A null result means an empty tree or a missing child, so callers have to test for it. The
  // template serves both train, which changes the leaf, and the const look-up.
  while (node && node->hasChildren)
    node = testBit(descriptor, static_cast<std::uint32_t>(node->splitBit)) ? node->childOne.get()
                                                                           : node->childZero.get();
  return node;
}

}  // namespace

// Returns the position of the first descriptor strictly below the limit, not the nearest one, and
// n if there is none. The order within a leaf therefore decides which match is reported.
std::size_t firstWithin(const BitMask256& query, const BitMask256* descriptors, std::size_t n,
                        std::uint32_t maximumDistance) {
  // Four distances per step in vectors: the bit counts of the differing
  // bytes by nibble look-ups, summed by absolute differences against zero
  // into 64-bit quarters, then the quarters of the four gathered into one
  // vector. Two more per step by scalar bit counts, on a unit the vector
  // work leaves mostly idle (1 % of a detection).
  const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query.data()));
  // The table stands twice because the shuffle looks up within each 128-bit half separately. A
  // differing byte 0xB3 gives 3 for nibble 0xB and 2 for nibble 3, so 5 bits.
  const __m256i nibbleBits = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1,
                                              1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i lowNibble = _mm256_set1_epi8(15);
  auto quarters = [&](const BitMask256& d) {
    const __m256i x =
        _mm256_xor_si256(q, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d.data())));
    const __m256i bits = _mm256_add_epi8(
        _mm256_shuffle_epi8(nibbleBits, _mm256_and_si256(x, lowNibble)),
        _mm256_shuffle_epi8(nibbleBits, _mm256_and_si256(_mm256_srli_epi16(x, 4), lowNibble)));
    return _mm256_sad_epu8(bits, _mm256_setzero_si256());
  };
  auto within = [&](const BitMask256& d) { return descriptorDistance(query, d) < maximumDistance; };
  // Distances are at most 256, so a limit above that passes everything.
  const __m256i limit =
      _mm256_set1_epi32(static_cast<std::int32_t>(std::min<std::uint32_t>(maximumDistance, 257)));
  std::size_t i = 0;
  // Full groups of six only, so that no load reads past the array; up to five left over are
  // handled one by one below.
  for (; i + 6 <= n; i += 6) {
    // Quarter sums fit 32 bits: a's in the low and b's in the high halves.
    const __m256i ab = _mm256_or_si256(quarters(descriptors[i]),
                                       _mm256_slli_epi64(quarters(descriptors[i + 1]), 32));
    const __m256i cd = _mm256_or_si256(quarters(descriptors[i + 2]),
                                       _mm256_slli_epi64(quarters(descriptors[i + 3]), 32));
    // Per 128-bit half: a, b, c, d of that half's quarters; then both halves.
    const __m256i half =
        _mm256_add_epi32(_mm256_unpacklo_epi64(ab, cd), _mm256_unpackhi_epi64(ab, cd));
    // Swapping the halves and adding gives each of the four distances in full, the same values in
    // both halves; the mask of 15 below then needs just the lower one.
    const __m256i total = _mm256_add_epi32(half, _mm256_permute2x128_si256(half, half, 1));
    // Bits 0 to 5 stand for descriptors i to i + 5. The vector compare is signed, so the limit's
    // cap at 257 also keeps a huge unsigned limit from turning negative and matching nothing.
    const unsigned found =
        static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(limit, total))) & 15) |
        (within(descriptors[i + 4]) ? 16u : 0u) | (within(descriptors[i + 5]) ? 32u : 0u);
    // The lowest set bit is the earliest hit: 0b100100 gives i + 2, although i + 5 is also within
    // the limit. The count of trailing zeros is undefined for 0, hence the test.
    if (found) return i + static_cast<std::size_t>(__builtin_ctz(found));
  }
  for (; i < n; ++i)
    if (within(descriptors[i])) return i;
  return n;
}

// Just queues the pointers; matching does not see them until train has run. A repeated identifier
// is stored once in the set but still raises identifierAdditions.
void BinaryTree::add(const MatchableList& list, std::uint64_t identifier) {
  identifiers.insert(identifier);
  ++identifierAdditions;
  pending.insert(pending.end(), list.begin(), list.end());
}

void BinaryTree::train(unsigned mode) {
  // With mode 0 the pending list stays as it is, so a later call with another mode trains on it.
  if (pending.empty() || mode == 0) return;
  integratedCount += pending.size();
  if (!root) {
    BitMask256 all;
    all.fill(0xFF);
    // The first training hands the whole list to the root's constructor with all 256 bits
    // available for splitting.
    root = std::make_unique<Node>(nullptr, 0, pending, mode, all);
    indexLeaves();
  } else {
    if (mode == 3) {
      std::random_device device("default");
      randomEngine().seed(device());
    }
    MatchableList placed;
    placed.reserve(pending.size());
    std::vector<Node*> grown;  // split in ascending address order
    grown.reserve(pending.size());
    // All matchables are placed before any leaf is split, so each leaf is split once, with its new
    // content complete, and descents during this loop see an unchanged tree.
    for (Matchable* m : pending) {
      Node* node = descend(root.get(), m->descriptor);
      // A matchable that reaches no node is dropped here: it was counted in integratedCount but is
      // left out of matchables and matchableCount.
      if (!node) continue;
      node->matchables.push_back(m);
      ++node->matchableCount;
      grown.push_back(node);
      placed.push_back(m);
    }
    // A leaf that received five matchables is listed five times; sorting and unique reduce that to
    // one entry, so it is split once. std::less gives a total order even for pointers into
    // unrelated objects.
    std::sort(grown.begin(), grown.end(), std::less<Node*>());
    grown.erase(std::unique(grown.begin(), grown.end()), grown.end());
    // From here pending holds just the placed matchables, which the lines after the branches
    // append and count.
    pending.swap(placed);
    for (Node* leaf : grown) leaf->split(mode);
    // Only the leaves that grew (or split) need their arrays brought up to date.
    for (Node* leaf : grown) indexLeavesBelow(leaf);
    // Splits have changed the nodes, and steps holds raw pointers and positions, so it is laid out
    // anew as a whole.
    layOutSteps();
  }
  matchables.insert(matchables.end(), pending.begin(), pending.end());
  matchableCount += pending.size();
  pending.clear();
}

void BinaryTree::indexLeaves() {
  if (root) indexLeavesBelow(root.get());
  layOutSteps();
}

// Copies the tree into one array in which children are named by position. The root is step 0 and
// its children are 1 and 2; the one side is taken from the stack first, so its children become 3
// and 4.
void BinaryTree::layOutSteps() {
  steps.clear();
  stepDepth = 0;
  if (!root) return;
  struct Pending {
    const Node* node;
    std::uint32_t at, level;
  };
  std::vector<Pending> stack{{root.get(), 0, 0}};
  steps.emplace_back();
  while (!stack.empty()) {
    const Pending p = stack.back();
    stack.pop_back();
    Step& step = steps[p.at];
    step.node = p.node;
    // Pointing at itself makes a leaf absorb further steps, which the fixed number of levels in
    // the batch matchLazy relies on. A missing child also gets such a step, with a null node.
    step.child[0] = step.child[1] = p.at;
    stepDepth = std::max(stepDepth, p.level);
    if (!p.node || !p.node->hasChildren) continue;
    step.splitBit = p.node->splitBit;
    for (int side = 0; side < 2; ++side) {
      const auto next = static_cast<std::uint32_t>(steps.size());
      // Indexed afresh because emplace_back below may move the array, after which the reference
      // `step` must no longer be used.
      steps[p.at].child[side] = next;
      stack.push_back(
          {side == 0 ? p.node->childZero.get() : p.node->childOne.get(), next, p.level + 1});
      steps.emplace_back();
    }
  }
}

const BinaryTree::Node* BinaryTree::leafOf(const BitMask256& descriptor) const {
  // Without a layout the nodes themselves are followed; with no root either, the result is null.
  if (steps.empty()) return descend(static_cast<const Node*>(root.get()), descriptor);
  std::uint32_t at = 0;
  // A negative splitBit marks the end of the path.
  while (steps[at].splitBit >= 0)
    at = steps[at].child[testBit(descriptor, static_cast<std::uint32_t>(steps[at].splitBit))];
  return steps[at].node;
}

void BinaryTree::indexLeavesBelow(Node* top) {
  std::vector<Node*> stack{top};
  while (!stack.empty()) {
    Node* node = stack.back();
    stack.pop_back();
    if (node->hasChildren) {
      if (node->childZero) stack.push_back(node->childZero.get());
      if (node->childOne) stack.push_back(node->childOne.get());
      // A leaf that has become an inner node no longer needs its copy, and clear alone would keep
      // the memory.
      node->leafDescriptors.clear();
      node->leafDescriptors.shrink_to_fit();
      continue;
    }
    // Copies just what was appended: with 100 entries present and 103 matchables, the last three.
    // This holds as long as existing entries keep their places; a list that became shorter is
    // copied from the start.
    std::size_t from = node->leafDescriptors.size();
    if (from > node->matchables.size()) from = 0;
    node->leafDescriptors.resize(node->matchables.size());
    for (std::size_t i = from; i < node->matchables.size(); ++i)
      node->leafDescriptors[i] = node->matchables[i]->descriptor;
  }
}

bool BinaryTree::matchLazy(const Matchable& query, std::uint32_t maximumDistance,
                           LazyMatch& match) const {
  return matchInLeaf(leafOf(query.descriptor), query, maximumDistance, match);
}

// Gives the same answers as the single form, in groups of eight: 20 queries run as 8, 8 and 4.
// matched[i] is written only where found[i] is true.
void BinaryTree::matchLazy(const Matchable* const* queries, std::size_t count,
                           std::uint32_t maximumDistance, LazyMatch* matched, bool* found) const {
  constexpr std::size_t kSideBySide = 8;
  for (std::size_t first = 0; first < count; first += kSideBySide) {
    const std::size_t n = std::min(kSideBySide, count - first);
    const Node* leaves[kSideBySide];
    if (steps.empty()) {
      for (std::size_t i = 0; i < n; ++i) leaves[i] = leafOf(queries[first + i]->descriptor);
    } else {
      // Every query takes as many steps as the deepest leaf is down; a leaf
      // leads back to itself, so no step needs a test.
      std::uint32_t at[kSideBySide] = {};
      for (std::uint32_t level = 0; level < stepDepth; ++level)
        for (std::size_t i = 0; i < n; ++i) {
          const Step& step = steps[at[i]];
          // A leaf's negative splitBit would become a huge bit number, so bit 0 is read instead;
          // the outcome does not matter, as both children of a leaf are the leaf itself.
          const auto bit = static_cast<std::uint32_t>(std::max(step.splitBit, 0));
          at[i] = step.child[testBit(queries[first + i]->descriptor, bit)];
        }
      for (std::size_t i = 0; i < n; ++i) leaves[i] = steps[at[i]].node;
    }
    // The leaves' first descriptors are fetched side by side before the
    // scans: each leaf is a cache miss of its own (0.6 % of a detection).
    for (std::size_t i = 0; i < n; ++i)
      if (leaves[i] && !leaves[i]->leafDescriptors.empty()) {
        // Two 64-byte lines cover the first four descriptors. The second address may lie past a
        // short array, which is harmless because a prefetch does not fault.
        const char* front = reinterpret_cast<const char*>(leaves[i]->leafDescriptors.data());
        _mm_prefetch(front, _MM_HINT_T0);
        _mm_prefetch(front + 64, _MM_HINT_T0);
      }
    for (std::size_t i = 0; i < n; ++i)
      found[first + i] =
          matchInLeaf(leaves[i], *queries[first + i], maximumDistance, matched[first + i]);
  }
}

bool BinaryTree::matchInLeaf(const Node* node, const Matchable& query,
                             std::uint32_t maximumDistance, LazyMatch& match) {
  if (!node) return false;
  const std::size_t n = node->matchables.size();
  // Equal sizes are taken as the sign that the copy is current. Otherwise the loop below follows
  // the matchable pointers, slower but with the same result.
  if (node->leafDescriptors.size() == n) {
    const BitMask256* descriptors = node->leafDescriptors.data();
    const std::size_t i = firstWithin(query.descriptor, descriptors, n, maximumDistance);
    if (i == n) return false;
    match.matchable = node->matchables[i];
    // firstWithin returns a position only, so the distance of the one hit is worked out again.
    match.distance = static_cast<double>(descriptorDistance(query.descriptor, descriptors[i]));
    return true;
  }
  for (const Matchable* m : node->matchables) {
    const std::uint32_t d = descriptorDistance(query.descriptor, m->descriptor);
    if (d < maximumDistance) {
      match.matchable = m;
      match.distance = static_cast<double>(d);
      return true;
    }
  }
  return false;
}

// Gives one vote entry per identifier, including those without votes, in ascending order of
// identifier unless sorted. An identifier gets at most one vote per query, however many of its
// matchables lie within the limit.
std::vector<KeyframeVote> BinaryTree::scorePerIdentifier(const MatchableList& queries, bool sort,
                                                         std::uint32_t maximumDistance) const {
  std::vector<KeyframeVote> votes;
  std::map<std::uint64_t, std::size_t> slotOf;
  for (const std::uint64_t identifier : identifiers) {
    slotOf.emplace(identifier, votes.size());
    votes.push_back({0, 0.0, identifier});
  }
  // Query number + 1 of the last vote per identifier: one vote per query.
  std::vector<std::size_t> lastVoter(votes.size(), 0);
  for (std::size_t q = 0; q < queries.size(); ++q) {
    const Node* node = leafOf(queries[q]->descriptor);
    if (!node) continue;
    for (const Matchable* m : node->matchables) {
      if (descriptorDistance(queries[q]->descriptor, m->descriptor) >= maximumDistance) continue;
      // at throws std::out_of_range for a matchable whose imageIdentifier was not given to add or
      // read.
      const std::size_t slot = slotOf.at(m->imageIdentifier);
      if (lastVoter[slot] == q + 1) continue;
      lastVoter[slot] = q + 1;
      ++votes[slot].votes;
    }
  }
  // Skipped for an empty query list, which would divide by zero; scores then stay 0. Three votes
  // from four queries give 0.75.
  if (!queries.empty())
    for (KeyframeVote& vote : votes)
      vote.score = static_cast<double>(vote.votes) / static_cast<double>(queries.size());
  if (sort)
    std::stable_sort(votes.begin(), votes.end(), [](const KeyframeVote& a, const KeyframeVote& b) {
      // Highest score first. As the sort is stable, equal scores stay in ascending order of
      // identifier.
      return a.score > b.score;
    });
  return votes;
}

void BinaryTree::clear() {
  root.reset();
  steps.clear();
  stepDepth = 0;
  identifiers.clear();
  // Matchables are deleted only if read created them; otherwise they belong to whoever called add,
  // and just the pointers are dropped.
  if (ownsMatchables) {
    for (Matchable* m : matchables) delete m;
    for (Matchable* m : pending) delete m;
  }
  matchables.clear();
  pending.clear();
  matchableCount = 0;
  identifierAdditions = 0;
  integratedCount = 0;
  leafCount = 0;
  ownsMatchables = false;
}

// ---- Database file -----------------------------------------------------------

namespace {

void reportError(const std::string& text) { std::cerr << text << std::endl; }

// Appends the value's bytes as they lie in memory, so T must be trivially copyable and the file
// carries the byte order of the machine that wrote it.
template <typename T>
void put(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Leaves in depth-first order, the zero side first.
void collectLeaves(const Node256* node, std::vector<const Node256*>& leaves) {
  if (!node) return;
  if (!node->hasChildren) {
    leaves.push_back(node);
    return;
  }
  collectLeaves(node->childZero.get(), leaves);
  collectLeaves(node->childOne.get(), leaves);
}

// Keeps count of the bytes left in the file, so that a length found in the data can be compared
// with what is really there before memory is set aside. The stream must outlive the reader.
class Reader {
 public:
  explicit Reader(std::ifstream& in, std::uint64_t size) : mIn(in), mLeft(size) {}
  template <typename T>
  bool get(T& value) {
    if (mLeft < sizeof(T)) return false;
    if (!mIn.read(reinterpret_cast<char*>(&value), sizeof(T))) return false;
    mLeft -= sizeof(T);
    return true;
  }
  std::uint64_t left() const { return mLeft; }

 private:
  std::ifstream& mIn;
  std::uint64_t mLeft;
};

// One leaf as stored: bits holds depth + 1 entries from the root down to the leaf itself, and
// listSize says how many matchables follow.
struct LeafRecord {
  std::uint64_t depth = 0, matchableCount = 0, listSize = 0;
  std::vector<std::int32_t> bits;
  std::vector<std::unique_ptr<Matchable256>> matchables;
};

// The smallest possible records: 40 bytes for a descriptor with an object count of 0, and 28 bytes
// for a leaf at depth 0 with no matchables.
constexpr std::uint64_t kMatchableRecordMin = 32 + 8;
constexpr std::uint64_t kLeafRecordMin = 3 * 8 + 4;

}  // namespace

// Stores the leaves only; read derives the inner nodes from the bit paths. Matchables still in
// pending are not written, so train has to come first. Not const, since it refreshes leafCount.
bool BinaryTree::write(const std::string& path) {
  std::vector<const Node*> leaves;
  collectLeaves(root.get(), leaves);
  leafCount = leaves.size();
  // Written beside the target and renamed when complete, so a failed write
  // leaves no half-written database.
  const std::string partial = path + ".part";
  std::ofstream out(partial, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    reportError("BinaryTree::write|ERROR: unable to open file: " + path);
    return false;
  }
  if (!out.good()) {
    reportError("BinaryTree::write|ERROR: file is not valid: " + path);
    return false;
  }
  std::string section;
  // Called after each small piece so that the message names the part that failed. On failure it
  // also removes the partial file, so callers just return false.
  auto flushSection = [&](const char* message) {
    out.write(section.data(), static_cast<std::streamsize>(section.size()));
    section.clear();
    if (out.good()) return true;
    out.close();
    std::error_code ec;
    std::filesystem::remove(partial, ec);
    reportError(std::string("BinaryTree::write|ERROR: ") + message);
    return false;
  };
  put(section, std::uint8_t{0});
  if (!flushSection("unable to write")) return false;
  // The identifier count in the header is the number of identifiers that
  // follow, so that a reader knows how many to take.
  put(section, reserved);
  put(section, matchableCount);
  put(section, static_cast<std::uint64_t>(identifiers.size()));
  put(section, integratedCount);
  put(section, leafCount);
  if (!flushSection("unable to write database header")) return false;
  for (const std::uint64_t id : identifiers) put(section, id);
  if (!flushSection("unable to write identifiers train")) return false;
  std::vector<std::int32_t> bits;
  for (const Node* leaf : leaves) {
    put(section, leaf->depth);
    put(section, leaf->matchableCount);
    put(section, static_cast<std::uint64_t>(leaf->matchables.size()));
    if (!flushSection("unable to write leaf header")) return false;
    bits.clear();
    // The walk goes from leaf to root, and writing it backwards puts the root's bit first. With
    // the leaf's own splitBit that makes depth + 1 values, the number read expects.
    for (const Node* n = leaf; n; n = n->parent) bits.push_back(n->splitBit);
    for (auto it = bits.rbegin(); it != bits.rend(); ++it) put(section, *it);
    if (!flushSection("unable to write bit index order")) return false;
    for (const Matchable* m : leaf->matchables) {
      section.append(reinterpret_cast<const char*>(m->descriptor.data()), 32);
      if (!flushSection("unable to write descriptor data")) return false;
      put(section, static_cast<std::uint64_t>(m->objects.size()));
      if (!flushSection("unable to write number of objects")) return false;
      for (const auto& [key, value] : m->objects) {
        put(section, static_cast<std::uint64_t>(key));
        if (!flushSection("unable to write object key")) return false;
        put(section, static_cast<std::uint64_t>(value));
        if (!flushSection("unable to write object data")) return false;
      }
    }
  }
  // Buffered data may fail only now.
  out.flush();
  // The section is empty here; the call serves to check the stream after the flush.
  if (!flushSection("unable to write")) return false;
  out.close();
  std::error_code ec;
  if (out.fail()) {
    std::filesystem::remove(partial, ec);
    reportError("BinaryTree::write|ERROR: unable to write");
    return false;
  }
  // The rename replaces an existing file at the target in one step, so the old database stays
  // until the new one is complete.
  std::filesystem::rename(partial, path, ec);
  if (ec) {
    std::filesystem::remove(partial, ec);
    reportError("BinaryTree::write|ERROR: unable to open file: " + path);
    return false;
  }
  return true;
}

bool BinaryTree::read(const std::string& path) {
  // Loading into a tree with content would mix matchables with different owners, as ownsMatchables
  // is one flag for the whole tree.
  if (root || !matchables.empty() || !pending.empty() || !identifiers.empty()) {
    reportError("BinaryTree::read|ERROR: tree is not empty");
    return false;
  }
  std::error_code ec;
  // Tested first because opening a directory for reading can succeed on some systems.
  if (std::filesystem::is_directory(path, ec)) {
    reportError("BinaryTree::read|ERROR: file is not valid: " + path);
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    reportError("BinaryTree::read|ERROR: unable to open file: " + path);
    return false;
  }
  const std::uintmax_t fileSize = std::filesystem::file_size(path, ec);
  if (ec || !in.good()) {
    reportError("BinaryTree::read|ERROR: file is not valid: " + path);
    return false;
  }
  Reader r(in, static_cast<std::uint64_t>(fileSize));
  auto fail = [&](const std::string& text) {
    reportError("BinaryTree::read|ERROR: " + text);
    return false;
  };
  std::uint8_t flag = 0;
  if (!r.get(flag)) return fail("unable to read endian byte");
  if (flag != 0) return fail("invalid endianness, database saved on different arch");
  std::uint64_t header[5];
  for (auto& w : header)
    if (!r.get(w)) return fail("unable to read database header");
  const std::uint64_t headerMatchables = header[1], headerIdentifiers = header[2],
                      headerLeaves = header[4];
  // Refuse counts the file cannot hold before anything is allocated for them.
  const std::uint64_t rest = r.left();
  // The divisions come first so that the products and their sum cannot overflow. With 100 bytes
  // left, 2 identifiers, 1 leaf and 1 matchable need 16 + 28 + 40 = 84 and pass; a second
  // matchable makes 124 and is refused.
  if (headerIdentifiers > rest / 8 || headerLeaves > rest / kLeafRecordMin ||
      headerMatchables > rest / kMatchableRecordMin ||
      headerIdentifiers * 8 + headerLeaves * kLeafRecordMin +
              headerMatchables * kMatchableRecordMin >
          rest)
    return fail("header promises more data than the file holds");
  std::set<std::uint64_t> ids;
  for (std::uint64_t i = 0; i < headerIdentifiers; ++i) {
    std::uint64_t id;
    if (!r.get(id)) return fail("unable to read identifiers train");
    ids.insert(id);
  }
  std::vector<LeafRecord> records;
  std::uint64_t total = 0;
  for (std::uint64_t l = 0; l < headerLeaves; ++l) {
    LeafRecord rec;
    if (!r.get(rec.depth) || !r.get(rec.matchableCount) || !r.get(rec.listSize))
      return fail("unable to read Node header");
    // Checked before the resize, so a damaged depth cannot ask for a huge array.
    if (rec.depth > maximumDepth) return fail("unable to read Node header");
    rec.bits.resize(rec.depth + 1);
    for (auto& b : rec.bits)
      if (!r.get(b)) return fail("unable to read bit index order");
    if (rec.listSize > r.left() / kMatchableRecordMin) return fail("unable to read Matchable data");
    for (std::uint64_t k = 0; k < rec.listSize; ++k) {
      auto m = std::make_unique<Matchable256>();
      if (!r.get(m->descriptor)) return fail("unable to read Matchable data");
      std::uint64_t objects;
      if (!r.get(objects)) return fail("unable to read number of objects");
      for (std::uint64_t o = 0; o < objects; ++o) {
        std::uint64_t key, value;
        if (!r.get(key)) return fail("unable to read object key");
        if (!r.get(value)) return fail("unable to read object");
        m->objects.emplace(key, value);
      }
      // Taken from the map and not from the stored number, since emplace drops repeated keys.
      m->objectCount = m->objects.size();
      if (!m->objects.empty()) {
        // The entry with the smallest key supplies both fields.
        m->imageIdentifier = m->objects.begin()->first;
        m->objectIndex = m->objects.begin()->second;
      }
      rec.matchables.push_back(std::move(m));
    }
    total += rec.listSize;
    records.push_back(std::move(rec));
  }
  in.close();
  if (total != headerMatchables)
    return fail("number of loaded matchables inconsistent with header");

  const std::string rebuildError =
      "unable to reconstruct tree with read matchables (check HBST version used to generate "
      "database)";
  BitMask256 all;
  all.fill(0xFF);
  // The tree is rebuilt in locals, and members are assigned only after the last check, so a failed
  // read leaves this tree empty as it was.
  auto newRoot = std::make_unique<Node>(nullptr, 0, all);
  MatchableList placed;
  std::vector<std::unique_ptr<Matchable256>> owned;
  for (LeafRecord& rec : records) {
    // An empty leaf below the root gives no direction and holds nothing; the
    // path of its sibling recreates it (a tree read back has such leaves).
    if (rec.matchables.empty() && rec.depth > 0) continue;
    Node* node = newRoot.get();
    for (;;) {
      // In range, as bits has depth + 1 entries and the walk stops at the record's depth.
      const std::int32_t w = rec.bits[node->depth];
      if (node->depth == rec.depth) {
        // The record's leaf; a bit still stored there is not followed.
        if (node->hasChildren || !node->matchables.empty()) return fail(rebuildError);
        break;
      }
      // Refuses a bit outside 0 to 255, one that disagrees with an earlier record's split of the
      // same node, a split of a leaf already filled, and a bit already used higher up on the path.
      if (w < 0 || w > 255 || (node->hasChildren && node->splitBit != w) ||
          (!node->hasChildren && !node->matchables.empty()) ||
          !testBit(node->availableBits, static_cast<std::uint32_t>(w)))
        return fail(rebuildError);
      if (!node->hasChildren) {
        node->hasChildren = true;
        node->splitBit = w;
        // The children may not split on w again. For w = 13 this clears bit 5 of byte 1.
        BitMask256 childBits = node->availableBits;
        childBits[static_cast<std::size_t>(w >> 3)] &= static_cast<std::uint8_t>(~(1u << (w & 7)));
        // Both children are made at once; one for which no record with matchables follows stays as
        // an empty leaf.
        node->childZero = std::make_unique<Node>(node, node->depth + 1, childBits);
        node->childOne = std::make_unique<Node>(node, node->depth + 1, childBits);
      }
      // The file stores no directions, so the descriptor of the record's last matchable picks the
      // side. There is one: records without matchables are skipped above the loop or end at the
      // root.
      node = testBit(rec.matchables.back()->descriptor, static_cast<std::uint32_t>(w))
                 ? node->childOne.get()
                 : node->childZero.get();
    }
    node->matchableCount = rec.matchableCount;
    node->splitAttemptSize = rec.listSize;
    // Nodes and placed get plain pointers while owned keeps the matchables, so that an error in a
    // later record still frees them.
    for (auto& m : rec.matchables) {
      node->matchables.push_back(m.get());
      placed.push_back(m.get());
      owned.push_back(std::move(m));
    }
  }
  if (placed.size() != headerMatchables) return fail(rebuildError);
  // Ownership passes to the matchables list; ownsMatchables, set below, makes clear delete them.
  for (auto& m : owned) m.release();
  reserved = header[0];
  matchableCount = headerMatchables;
  identifierAdditions = headerIdentifiers;
  integratedCount = header[3];
  leafCount = headerLeaves;
  identifiers = std::move(ids);
  root = std::move(newRoot);
  matchables = std::move(placed);
  ownsMatchables = true;
  // Has to follow the assignment of root, from which the leaf arrays and steps are built.
  indexLeaves();
  return true;
}

}  // namespace srrg_hbst
