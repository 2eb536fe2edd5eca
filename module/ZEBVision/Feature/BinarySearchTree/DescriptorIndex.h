#pragma once
// Pooled, multi-threaded index of 256-bit descriptors over one binary search
// tree, for image-target detection.
//
// addDescriptors stores a target's descriptors under a train identifier
// (pairMatchedIndex[object index] = {train identifier, keypoint index});
// train builds the tree once all are added; per frame makeQuery lends query
// matchables, match finds for each query the first stored descriptor of its
// leaf closer than the maximum distance, and releaseMatchables returns them.
// Matchables live in pooled blocks owned by the index (16384 slots, then
// 32768 per further block); released slots are reused most recent first.
//
// Failures are a warning through the "ZEBVision" logger and false. Only
// addDescriptors locks; the caller keeps the other calls from overlapping on
// one index. match runs OpenMP regions of the given thread count, joined
// before it returns.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "ZEBVision/Feature/BinarySearchTree/types/binary_tree.h"
#include "ZEBVision/Feature/FastCornerDetector.h"
#include "ZEBVision/Feature/OrientedDescriptor.h"
#include "ZEBVision/Image/Image.h"

namespace ZEBVision {

using BinaryMatchable = srrg_hbst::Matchable256;

struct DescriptorMatch {
  BinaryMatchable* query = nullptr;
  std::vector<BinaryMatchable*> references;
  std::uint64_t queryIndex = 0;
  std::vector<std::uint64_t> referenceIndices;  // into pairMatchedIndex
  double distance = 0.0;
};

struct PairMatchedIndex {
  std::uint32_t trainId = 0;
  std::uint32_t keypointIndex = 0;
  friend bool operator==(const PairMatchedIndex&, const PairMatchedIndex&) = default;
};
static_assert(sizeof(PairMatchedIndex) == 8);

class DescriptorIndex {
 public:
  static constexpr std::uint64_t kFirstBlockSlots = 16384;
  static constexpr std::uint64_t kBlockSlots = 32768;

  DescriptorIndex();
  DescriptorIndex(const DescriptorIndex&) = delete;
  DescriptorIndex& operator=(const DescriptorIndex&) = delete;
  ~DescriptorIndex();

  bool addDescriptors(const std::vector<BinaryDescriptor>& descriptors, int trainId);
  // Fills `queries` with one matchable per descriptor (object index = position).
  bool makeQuery(const std::vector<BinaryDescriptor>& descriptors,
                 std::vector<BinaryMatchable*>& queries);
  // Returns the slots; the pointers in `queries` must not be used afterwards.
  void releaseMatchables(const std::vector<BinaryMatchable*>& queries);
  // Hands all added descriptors to the tree and trains it with the leaf
  // spawning mode 0..3; false for other modes (they stay pending).
  bool train(unsigned mode);
  // At most one match per query, in query order, written over `matches`
  // (its records' lists are reused). False (matches untouched) for no
  // queries or no threads.
  bool match(const std::vector<BinaryMatchable*>& queries, std::vector<DescriptorMatch>& matches,
             int maximumDistance, std::uint8_t threads);
  bool assignPairMatchedIndex(const std::vector<PairMatchedIndex>& pairs);
  void clear();

  bool write(const std::string& path);
  bool read(const std::string& path);

  // One target's matches: lines from its keypoints (points1) to the query
  // corners (points2) and circles of radius 2, on an RGB copy of image 2 or
  // on both images side by side. False for images of different size; matches
  // whose points lie outside the lists are skipped.
  bool drawMatches(const GrayImage& image1, const GrayImage& image2,
                   std::span<const FastCorner> points1, std::span<const FastCorner> points2,
                   const std::vector<DescriptorMatch>& matches, int trainId,
                   RGBImage& canvas) const;
  bool drawMatchesSideBySide(const GrayImage& image1, const GrayImage& image2,
                             std::span<const FastCorner> points1,
                             std::span<const FastCorner> points2,
                             const std::vector<DescriptorMatch>& matches, int trainId,
                             RGBImage& canvas) const;

  std::mutex mutex;
  srrg_hbst::BinaryTree tree;
  std::vector<BinaryMatchable*> addedMatchables;
  std::uint64_t addedCount = 0;
  std::vector<PairMatchedIndex> pairMatchedIndex;
  std::vector<std::unique_ptr<BinaryMatchable[]>> poolChunks;
  // Free slots as a stack, the next at the back; released query slots are
  // taken again first, in the reverse order of their release.
  std::vector<BinaryMatchable*> freeMatchables;
  std::uint64_t matchablesInUse = 0;
  std::uint64_t poolCapacity = 0;

 private:
  struct Hit {
    BinaryMatchable* query;
    const BinaryMatchable* reference;
    double distance;
  };
  // Each thread block's hits, kept from frame to frame.
  std::vector<std::vector<Hit>> blockHits;
  void addBlock(std::uint64_t slots);
  BinaryMatchable* takeSlot(const BinaryDescriptor& descriptor, std::uint64_t index);
  template <typename Canvas, typename Place>
  bool drawIndexMatches(const GrayImage& image1, const GrayImage& image2,
                        std::span<const FastCorner> points1, std::span<const FastCorner> points2,
                        const std::vector<DescriptorMatch>& matches, int trainId, RGBImage& canvas,
                        Canvas&& makeCanvas, Place&& place) const;
};

}  // namespace ZEBVision
