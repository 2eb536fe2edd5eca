#pragma once
// The gradient-orientation template detector: its option set, the trainer
// that holds the trained templates, and the 256-byte response table; and the
// per-image preparation of matching, the linear memories.
//
// Response table: byte o * 32 + h * 16 + v is the response of label o to a
// spread-orientation byte whose nibble h (0: labels 0..3, 1: labels 4..7)
// equals v: responses[3 - d] for the circular distance d (0..3) of the
// nearest label in the nibble, 0 for d = 4 or an empty nibble.
//
// Linear memories of one (level, cell size T): the level's orientations
// OR-spread over a (2 (T >> 1) + 1) square window clipped at the border,
// turned into eight response maps (one per label) and linearised: row
// (y mod T) T + (x mod T), entry (y div T)(W div T) + (x div T) holds pixel
// (x, y); the last W mod T columns and H mod T rows belong to no memory.
//
// Built once and then only read: the option set, the table and the store
// may be read by several matching tasks at once. computeLinearMemories runs
// as one task per T of a level; it stores its result under the level's
// mutex. Nothing here reports errors; allocation failures throw.

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "ZEBVision/Detection/Linemod/LinemodParameter.h"
#include "ZEBVision/Detection/LinemodTrainer.h"
#include "ZEBVision/Image/Image.h"

namespace ZEBVision::Linemod {

// Eight linear memories, by orientation label.
using LinearMemorySet = std::array<GrayImage, 8>;
// (pyramid level, T) -> memories; one per match call.
using LinearMemoryMap = std::map<std::pair<unsigned int, int>, LinearMemorySet>;

class LinemodDetector {
 public:
  // Copies the option set, makes the trainer with an empty store and builds
  // the response table.
  explicit LinemodDetector(const LinemodParameter& parameter);

  // Logs "Please check response values : r0, r1, r2, r3" as a warning when
  // one of the first three exceeds the last; builds the table regardless.
  void buildResponseTables();

  // The memories of one level and T, stored (replacing an earlier entry)
  // under (level, T) in `memories` while `levelMutex` is held. The buffers of
  // an earlier entry that no other image shares are reused.
  void computeLinearMemories(int T, unsigned int level, const GrayImage& quantized,
                             std::mutex& levelMutex, LinearMemoryMap& memories) const;

  // Per label o, max(table[o * 32 + low nibble], table[o * 32 + 16 + high
  // nibble]) of every byte; the maps are compact images of its shape.
  std::array<GrayImage, 8> buildResponseMaps(const GrayImage& spread) const;

  // T * T rows of (W div T)(H div T) entries; an empty image for T < 1.
  GrayImage linearizeResponseMap(const GrayImage& responseMap, int T) const;

  LinemodParameter parameter;
  std::unique_ptr<LinemodTrainer> trainer;
  std::array<unsigned char, 256> responseTable{};
};

// spread(x, y) = OR of quantized over the window of half-size T >> 1 around
// (x, y), clipped at the border; a new compact image of quantized's size.
GrayImage spreadOrientations(const GrayImage& quantized, int T);

}  // namespace ZEBVision::Linemod
